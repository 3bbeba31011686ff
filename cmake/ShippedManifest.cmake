# Run as a script at build time: writes GAME/.manifest, the manifest of the shipped copy, which
# `vantorix --verify` checks the shipped files against while no update is installed.
#   GAME  the built game folder (share/vantorix/game)
#   LIST  a file naming the shipped files, one relative path a line
file(STRINGS ${LIST} files)
list(SORT files)
set(entries)
foreach(rel IN LISTS files)
  # The launcher's entry rules: a name it refuses could not be listed in any manifest, so it is
  # left out here too (such a file can never be updated either).
  if(NOT rel MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_./-]*$" OR rel MATCHES "\\.\\." OR rel MATCHES "/\\.")
    message(WARNING "game/${rel}: a name the updater refuses; it cannot be verified or updated")
    continue()
  endif()
  file(SHA256 ${GAME}/${rel} digest)
  list(APPEND entries "    \"/${rel}\": \"${digest}\"")
endforeach()
list(JOIN entries ",\n" body)
if(body)
  set(body "\n${body}\n  ")
endif()
# Written beside and renamed, so that a build cut short leaves no half-written manifest.
file(WRITE ${GAME}/.manifest.tmp "{\n  \"version\": \"shipped\",\n  \"files\": {${body}}\n}\n")
file(RENAME ${GAME}/.manifest.tmp ${GAME}/.manifest)
