# Installation of the program with its desktop entry, icon, manual page and license files, and the
# Debian package that CPack makes of them (`cpack -G DEB` in the build folder, or the `package`
# target). Every file installed here belongs to the component "norvante" and the package holds
# that component alone, so tests, benchmarks, libraries and headers never end up in it, even if
# some later install() rule forgets its component.

include(GNUInstallDirs)

set(NORVANTE_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")

# The manual page goes in gzipped, without the file's name and time in the header, so that two
# builds of the package give the same bytes.
find_program(NORVANTE_GZIP gzip REQUIRED)
set(NORVANTE_MANPAGE_DIR "${PROJECT_BINARY_DIR}/man")
set(NORVANTE_MANPAGE "${NORVANTE_MANPAGE_DIR}/norvante.1.gz")
add_custom_command(
  OUTPUT "${NORVANTE_MANPAGE}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${NORVANTE_MANPAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${NORVANTE_PACKAGING_DIR}/norvante.1"
          "${NORVANTE_MANPAGE_DIR}/norvante.1"
  COMMAND "${NORVANTE_GZIP}" -9nf "${NORVANTE_MANPAGE_DIR}/norvante.1"
  DEPENDS "${NORVANTE_PACKAGING_DIR}/norvante.1"
  COMMENT "Compressing the manual page norvante.1"
  VERBATIM)
add_custom_target(norvante_manpage ALL DEPENDS "${NORVANTE_MANPAGE}")

install(TARGETS norvante RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT norvante)
if(NORVANTE_BUILD_GUI)
  # bin/norvante starts the window from ../libexec/norvante.
  install(TARGETS norvante-window RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/norvante"
          COMPONENT norvante)
endif()
install(FILES "${NORVANTE_PACKAGING_DIR}/norvante.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT norvante)
install(FILES "${NORVANTE_PACKAGING_DIR}/norvante.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT norvante)
install(FILES "${NORVANTE_MANPAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT norvante)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${NORVANTE_PACKAGING_DIR}/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT norvante)

# The Debian package: norvante_<version>_<arch>.deb in the build folder.
set(NORVANTE_PACKAGE_MAINTAINER "Norvante developers <dev@norvante.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvante)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Norvante)
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.norvante.com")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair damaged MP4 and QuickTime MOV video files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Norvante Video Repair repairs damaged MP4 and QuickTime MOV files with the
help of a healthy reference file recorded by the same camera, phone or
software. It tries three methods in turn: restoring the movie header,
rebuilding the index from the reference, and scanning the media data for
H.264 and H.265 frames. An optional deep repair rebuilds recordings cut off
while they were being written, with their video and sound.

It runs as a command-line tool and as a desktop window with Spanish texts.
The input files are only read; the repaired video is always a new file.]])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NORVANTE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (package dpkg-dev) names the libraries the program links: Qt 6, libfaad2, ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ... and CPack adds to them what the window loads at run time, which the scan cannot see: Qt's
# SVG image plugin (the window icon, the check box's tick) and Qt's Spanish translation.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the "norvante" component of this build goes into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};norvante;/")
include(CPack)

# The package test makes the package of this build and checks it (tests/package/check_package.sh).
# Only the build with the window makes the package that ships; the sanitizer and fuzz builds would
# package an instrumented program.
if(NORVANTE_BUILD_TESTS AND NORVANTE_BUILD_GUI AND NOT NORVANTE_SANITIZE AND NOT NORVANTE_FUZZ)
  find_program(NORVANTE_DPKG_DEB dpkg-deb)
  if(NORVANTE_DPKG_DEB AND EXISTS "${CMAKE_CPACK_COMMAND}")
    add_test(NAME package
             COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/check_package.sh" "${PROJECT_BINARY_DIR}")
    set_tests_properties(package PROPERTIES
      LABELS package
      TIMEOUT 600
      ENVIRONMENT "CPACK=${CMAKE_CPACK_COMMAND};QT_QPA_PLATFORM=offscreen")
  else()
    message(STATUS "dpkg-deb or cpack not found: the package test is left out")
  endif()
endif()
