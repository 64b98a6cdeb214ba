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
set(seriellogg_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The copyright file in Debian's machine-readable format, made from LICENSE so
# the two cannot drift apart: its text indented by a space, blank lines as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE seriellogg_license)
if(NOT seriellogg_license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no copyright line followed by the licence")
endif()
set(SERIELLOGG_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n+" "\n.\n" SERIELLOGG_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " SERIELLOGG_LICENSE_TEXT " ${SERIELLOGG_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${seriellogg_packaging}/copyright @ONLY)

# The changelog is signed by the maintainer the package names.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${seriellogg_packaging}/changelog @ONLY)

# Debian wants the changelog and the manual page compressed, with no name or
# time in the gzip header, so that the same sources give the same package.
find_program(SERIELLOGG_GZIP gzip REQUIRED)
set(seriellogg_compressed)
foreach(source ${seriellogg_packaging}/changelog ${CMAKE_CURRENT_LIST_DIR}/seriellogg.1)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${seriellogg_packaging}/${name}.gz
    COMMAND ${SERIELLOGG_GZIP} -9nc ${source} > ${seriellogg_packaging}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
  list(APPEND seriellogg_compressed ${seriellogg_packaging}/${name}.gz)
endforeach()
add_custom_target(seriellogg_docs ALL DEPENDS ${seriellogg_compressed})
# Building the program alone must still leave everything installable.
add_dependencies(seriellogg seriellogg_docs)

install(FILES ${seriellogg_packaging}/seriellogg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${seriellogg_packaging}/copyright ${seriellogg_packaging}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Lintian rejects a placeholder address; accepted only while it is one.
string(REGEX MATCH "[^<> ]+@[^<> ]+" SERIELLOGG_MAINTAINER_MAIL "${SERIELLOGG_MAINTAINER}")
if(SERIELLOGG_MAINTAINER_MAIL MATCHES "[@.]invalid$")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lintian-overrides.in
                 ${seriellogg_packaging}/lintian-overrides/seriellogg @ONLY)
  install(FILES ${seriellogg_packaging}/lintian-overrides/seriellogg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
endif()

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
# Qt's Wayland plugin, so the window runs natively on Debian's Wayland desktops;
# without it Qt falls back to XWayland, where there is one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-wayland)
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
