# `cpack -G DEB` in the build folder: a Debian package of what `cmake --install`
# installs, under /usr, stripped, its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME komri)
set(CPACK_PACKAGE_VENDOR "KOMRI developers")
set(CPACK_PACKAGE_CONTACT "${KOMRI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media converter into AVI files through reader plug-ins")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Turns media files of many kinds into AVI files (uncompressed 24-bit video or
small reference frames, PCM audio), so that any program that reads AVI can use
inputs it does not understand itself. Every input is read through one plug-in
interface, served by built-in readers and by reader libraries (*.kmp).
.
This package holds komri-convert (command line), komri-gui (desktop program),
the example reader testpattern.kmp and the interface for writing readers.")

# What the libraries do not say: the platform plug-ins the window needs, a
# Japanese font for the program's texts, and fusermount3 for komri-mount.
set(_depends)
set(_recommends)
if(TARGET komri-gui)
  list(APPEND _depends qt6-qpa-plugins)
  list(APPEND _recommends fonts-noto-cjk)
endif()
if(TARGET komri-mount)
  list(APPEND _depends fuse3)
endif()
list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN _recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
