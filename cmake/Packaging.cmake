# Packages for players: a .deb with its Debian dependencies declared, and a .tar.gz of the
# installed tree (bin/, share/vantorix/game, share/applications, share/icons).
set(CPACK_PACKAGE_NAME ${VANTORIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "${VANTORIX_GAME_NAME}")
set(CPACK_PACKAGE_CONTACT "${VANTORIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VANTORIX_PACKAGE_SUMMARY}")
set(CPACK_PACKAGE_VERSION ${VANTORIX_PACKAGE_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${VANTORIX_PACKAGE_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
# No CPACK_PACKAGING_INSTALL_PREFIX: the DEB generator's own is /usr, and the archive's is none,
# so the .tar.gz holds bin/ and share/ at its top and runs from wherever it is unpacked (the
# launcher finds its game beside its own path).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The libraries come from dpkg-shlibdeps; the MIME database is read at run time, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "shared-mime-info, ca-certificates")

include(CPack)
