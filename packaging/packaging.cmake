# What `cmake --install` puts in place, and the Debian package cpack makes of it.
include(GNUInstallDirs)

install(TARGETS seriellogg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/seriellogg.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/seriellogg.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/io.github.seriellogg.Seriellogg.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(SERIELLOGG_MAINTAINER "The seriellogg developers <seriellogg@invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME seriellogg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SERIELLOGG_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records the text lines from a serial port into a file")
set(CPACK_PACKAGE_DESCRIPTION
    "A small Qt 6 desktop program that records every text line arriving on a\n"
    "serial port, such as the sentences of a GPS receiver or the readings of an\n"
    "instrument, into a text file, while its window shows the first and the\n"
    "latest lines.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# dpkg-shlibdeps (dpkg-dev) names exactly the libraries the binary links;
# without it the Qt packages are named by hand.
find_program(SERIELLOGG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SERIELLOGG_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4), libc6, libstdc++6")
endif()

include(CPack)
