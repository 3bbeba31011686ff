# The public keys that the launcher trusts to sign releases: the files listed in
# VANTORIX_SIGNING_KEYS, copied at build time into share/<program>/keys. With none, releases are
# not signed. List the new key beside the old one while moving to it.
set(VANTORIX_SIGNING_KEYS "" CACHE STRING
    "Public key files (PEM, from vantorix-publish --new-key) that signed releases must carry a signature from; a list separated by semicolons. Empty: releases are not signed")

set(keys_out ${VANTORIX_SHARE_DIR}/keys)
set(key_copies)
set(key_inputs)
set(index 0)
foreach(key IN LISTS VANTORIX_SIGNING_KEYS)
  get_filename_component(key ${key} ABSOLUTE)
  if(NOT EXISTS ${key})
    message(FATAL_ERROR "VANTORIX_SIGNING_KEYS: no such file: ${key}")
  endif()
  file(READ ${key} key_text)
  if(key_text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "VANTORIX_SIGNING_KEYS: ${key} is a private key; list the public key "
                        "(public-key.pem), and never ship the private one")
  endif()
  math(EXPR index "${index} + 1")
  # Numbered, so that two keys both called public-key.pem do not collide.
  get_filename_component(name ${key} NAME)
  set(out ${keys_out}/${index}-${name})
  list(APPEND key_copies COMMAND ${CMAKE_COMMAND} -E copy ${key} ${out})
  list(APPEND key_inputs ${key})
  install(FILES ${key} DESTINATION ${CMAKE_INSTALL_DATADIR}/${VANTORIX_PROGRAM}/keys
          RENAME ${index}-${name} COMPONENT player)
endforeach()

# The folder is made afresh whenever the list or a key changes, so that a key taken off the
# list is no longer trusted by the next build.
set(keys_stamp ${CMAKE_CURRENT_BINARY_DIR}/signing-keys.stamp)
add_custom_command(
  OUTPUT ${keys_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${keys_out}
  ${key_copies}
  COMMAND ${CMAKE_COMMAND} -E touch ${keys_stamp}
  DEPENDS ${key_inputs}
  COMMENT "Copying the trusted signing keys"
  VERBATIM)
add_custom_target(signing_keys ALL DEPENDS ${keys_stamp})
