# Packages, named and described by the game's identity (cmake/Identity.cmake):
# - the player's .deb (component "player"): the launcher, the game, the desktop entry, the
#   icons, the metainfo, the manual page, the copyright file and the changelog;
# - the tools .deb (component "tools"): vantorix-serve and vantorix-publish, for the studio;
# - one .tar.gz of the whole installed tree, which runs from wherever it is unpacked (the
#   launcher finds its game beside its own path).
set(CPACK_PACKAGE_NAME ${VANTORIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "${VANTORIX_GAME_NAME}")
set(CPACK_PACKAGE_CONTACT "${VANTORIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${VANTORIX_PACKAGE_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${VANTORIX_PACKAGE_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
# No CPACK_PACKAGING_INSTALL_PREFIX: the DEB generator's own is /usr, and the archive's is none,
# so the .tar.gz holds games/, bin/ and share/ at its top.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL player tools)

# A Debian description: the summary, then the paragraph wrapped at 72 columns. Each package has
# its own summary, so CPACK_PACKAGE_DESCRIPTION_SUMMARY stays unset: CPack would put it before
# both.
function(vantorix_wrap text out)
  string(REGEX REPLACE "[ ]+" ";" words "${text}")
  set(result "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 72)
      string(APPEND result "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${result}${line}" PARENT_SCOPE)
endfunction()
vantorix_wrap("${VANTORIX_PACKAGE_DESCRIPTION}" player_text)
vantorix_wrap("The tools a studio uses around the ${VANTORIX_GAME_NAME} launcher: vantorix-serve serves the game's folder to a browser exactly as the launcher does, and vantorix-publish turns a game folder into the static files of an update server and checks a published one." tools_text)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME ${VANTORIX_PACKAGE_NAME})
set(CPACK_DEBIAN_PLAYER_PACKAGE_SECTION games)
# The MIME database is read at run time, not linked; the update check needs the CA list.
set(CPACK_DEBIAN_PLAYER_PACKAGE_DEPENDS "shared-mime-info, ca-certificates")
# WebKit's media player decodes through GStreamer: Ogg, Opus, WebM (VP8, VP9), MP3 and WAV come
# with the plugins WebKit itself pulls in; AAC audio and H.264 video need Debian's libav plugins.
set(CPACK_DEBIAN_PLAYER_PACKAGE_RECOMMENDS "gstreamer1.0-libav")
set(CPACK_DEBIAN_PLAYER_DESCRIPTION "${VANTORIX_PACKAGE_SUMMARY}\n${player_text}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VANTORIX_PACKAGE_NAME}-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "shared-mime-info, ca-certificates")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "serve and publish the ${VANTORIX_GAME_NAME} game for its launcher\n${tools_text}")

include(CPack)
