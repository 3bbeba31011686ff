# The game's identity: what the player sees and what the system keeps apart from other games
# built from this launcher. A studio sets these options when it configures; a build without them
# is the sample game. Every value the programs use comes from the header generated here
# (platform/identity.hpp); the desktop entry, the metainfo, the manual pages and the packages are
# generated from the same values.

set(VANTORIX_GAME_NAME "Vantorix" CACHE STRING
    "The game's name as players see it; the window title and the update screen show it in upper case")
set(VANTORIX_APP_ID "io.vantorix.Launcher" CACHE STRING
    "Reverse-DNS application id: the desktop entry's and the icon's name, the application's bus name")
set(VANTORIX_FOLDER_NAME "Vantorix" CACHE STRING
    "Folder name of the game's data (under ~/.local/share) and settings (under ~/.config)")
set(VANTORIX_ICON "${PROJECT_SOURCE_DIR}/data/icons/vantorix.svg" CACHE FILEPATH
    "The application icon, an SVG; the PNG sizes are rendered from it at build time")
# Saves belong to the page's origin, which includes the port, so each game needs a port of its
# own.
set(VANTORIX_PORT 47319 CACHE STRING "The port the launcher serves its game on when it is free")
# Empty: the launcher looks for no update unless the player's settings or the environment name
# a server.
set(VANTORIX_DEFAULT_UPDATE_URL "" CACHE STRING
    "Base URL of the update server used when neither VANTORIX_UPDATE_URL nor the player's UpdateURL is set (no trailing slash); empty for none")
set(VANTORIX_PACKAGE_NAME "vantorix" CACHE STRING
    "Debian package name; also the launcher's program name and its folder under share/")
set(VANTORIX_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING
    "Package version, which is the version of the game the package ships")
set(VANTORIX_PACKAGE_MAINTAINER "Vantorix <launcher@vantorix.invalid>" CACHE STRING
    "Package maintainer, \"Name <address>\"")
set(VANTORIX_PACKAGE_SUMMARY "arcade game: catch the gold orbs and dodge the shards"
    CACHE STRING "One line that says what the game is; must not begin with the package name")
set(VANTORIX_PACKAGE_DESCRIPTION
    "Catch the gold orbs and dodge the shards, wave after wave. The game runs in a window of its own and keeps itself up to date: at each start it fetches what changed since the installed version, and a failed or skipped update leaves the game and its saves as they were."
    CACHE STRING "A paragraph or two about the game, for the package and the software centre")
set(VANTORIX_PACKAGE_COPYRIGHT "${PROJECT_SOURCE_DIR}/data/copyright" CACHE FILEPATH
    "The package's copyright file, in the machine-readable Debian format")

# Builds configured before the default update URL became empty still hold the old default, a
# name that never resolves; it is no studio's choice, so it goes.
if(VANTORIX_DEFAULT_UPDATE_URL STREQUAL "https://updates.vantorix.invalid")
  set_property(CACHE VANTORIX_DEFAULT_UPDATE_URL PROPERTY VALUE "")
endif()

# ---- Checks: a bad value stops the configure step with the option's name ------------------------
function(vantorix_require option regex what)
  if(NOT "${${option}}" MATCHES "${regex}")
    message(FATAL_ERROR "${option} must be ${what}, not \"${${option}}\"")
  endif()
endfunction()

# Printable text without the characters that would need escaping in the files made from it.
vantorix_require(VANTORIX_GAME_NAME "^[^\"\\\\<>&\n\r\t]+$"
                 "a name without quotes, backslashes, <, > or &")
vantorix_require(VANTORIX_APP_ID "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$"
                 "a reverse-DNS id such as com.example.Game")
vantorix_require(VANTORIX_FOLDER_NAME "^[A-Za-z0-9_][A-Za-z0-9 ._-]*$"
                 "one folder name (letters, digits, space, . _ -; not starting with . or -)")
vantorix_require(VANTORIX_PORT "^[0-9]+$" "a port number from 1 to 65535")
if(VANTORIX_PORT LESS 1 OR VANTORIX_PORT GREATER 65535)
  message(FATAL_ERROR "VANTORIX_PORT must be a port number from 1 to 65535, not ${VANTORIX_PORT}")
endif()
vantorix_require(VANTORIX_DEFAULT_UPDATE_URL "^(https?://[^\" \\\\]*[^/\" \\\\])?$"
                 "empty or an http(s) URL without a trailing slash")
vantorix_require(VANTORIX_PACKAGE_NAME "^[a-z0-9][a-z0-9+.-]+$"
                 "a Debian package name (lower case letters, digits, + - .)")
vantorix_require(VANTORIX_PACKAGE_VERSION "^[0-9][A-Za-z0-9.+~-]*$"
                 "a Debian version starting with a digit")
vantorix_require(VANTORIX_PACKAGE_MAINTAINER "^[^<>&\"\n]+ <[^<> \n]+@[^<> \n]+>$"
                 "\"Name <address>\"")
vantorix_require(VANTORIX_PACKAGE_SUMMARY "^[^<>&\n]+$" "one line without <, > or &")
vantorix_require(VANTORIX_PACKAGE_DESCRIPTION "^[^<>&\n]+$" "one paragraph without <, > or &")
string(TOLOWER "${VANTORIX_PACKAGE_SUMMARY}" summary_lower)
string(LENGTH "${VANTORIX_PACKAGE_NAME}" name_length)
string(SUBSTRING "${summary_lower}" 0 ${name_length} summary_head)
if(summary_head STREQUAL VANTORIX_PACKAGE_NAME)
  message(FATAL_ERROR "VANTORIX_PACKAGE_SUMMARY must not begin with the package name: it follows "
                      "the name wherever packages are listed")
endif()
foreach(file VANTORIX_ICON VANTORIX_PACKAGE_COPYRIGHT)
  if(NOT EXISTS "${${file}}")
    message(FATAL_ERROR "${file}: no such file: ${${file}}")
  endif()
endforeach()

# ---- Derived values --------------------------------------------------------------------------
# The launcher's program name and its folder under share/ follow the package, so that two games'
# packages install side by side.
set(VANTORIX_PROGRAM ${VANTORIX_PACKAGE_NAME})
set(VANTORIX_SHARE_DIR ${PROJECT_BINARY_DIR}/share/${VANTORIX_PROGRAM})
# The name the web view adds to its user-agent string: the game's name as one token.
string(REGEX REPLACE "[^A-Za-z0-9]" "" agent_name "${VANTORIX_GAME_NAME}")
if(agent_name STREQUAL "")
  set(agent_name "Game")
endif()
set(VANTORIX_USER_AGENT_NAME "${agent_name}App")

# The header every program reads its identity from.
set(VANTORIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/platform/identity.hpp.in
               ${VANTORIX_GENERATED_DIR}/platform/identity.hpp @ONLY)
add_library(identity INTERFACE)
target_include_directories(identity INTERFACE ${VANTORIX_GENERATED_DIR})
