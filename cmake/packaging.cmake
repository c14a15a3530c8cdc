# SPDX-License-Identifier: MIT
#
# What `cmake --install` puts where, and the packages that cpack makes from it:
#
#   dovrin_<version>_<arch>.deb   the programs in /usr/bin, their man pages
#                                 gzipped in /usr/share/man/man1, the copyright
#                                 and changelog in /usr/share/doc/dovrin
#   libdovrin1_<version>_<arch>.deb
#                                 libdovrin.so.1 (component libdovrin)
#   libdovrin-dev_<version>_<arch>.deb
#                                 dovrin.h, libdovrin.a, the libdovrin.so link,
#                                 dovrin.pc, the CMake package and dovrin.3
#                                 (component libdovrin-dev); each library
#                                 package has its copyright and changelog in
#                                 /usr/share/doc/<package>
#   dovrin-<version>-win64.zip    when the build targets Windows: the programs
#                                 (.exe), dovrin.dll, README.md and LICENSE,
#                                 lib/libdovrin.dll.a and include/dovrin.h
#   dovrin-web-<version>.zip      in the web build (DOVRIN_WEB_BUILD): the
#                                 finished page of build/web/site/ (index.html
#                                 and what it loads), README.md and LICENSE
#
# The library's install rules are in cmake/library.cmake.
# Included once every program's target exists. DOVRIN_PROGRAMS names the
# programs to install; each has its man page in doc/<program>.1.

# The web build: a zip of the page, ready to open from its folder or to put
# on any static host.
if(DOVRIN_WEB_BUILD)
  install(FILES ${DOVRIN_SITE_FILES} README.md LICENSE DESTINATION .)
  set(CPACK_PACKAGE_NAME ${PROJECT_NAME}-web)
  set(CPACK_PACKAGE_VENDOR "the dovrin developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dovrin and dovrin-pack on a static web page")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-web-${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

set(DOVRIN_LICENSE MIT)
set(DOVRIN_COPYRIGHT "2026 the dovrin developers")
set(DOVRIN_MAINTAINER "the dovrin developers <dovrin@example.org>"
    CACHE STRING "The Debian package's Maintainer field")

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # The zip unpacks into one folder that holds everything side by side.
  install(TARGETS ${DOVRIN_PROGRAMS} RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  # Man pages and the changelog are gzipped with -9n: the most compression
  # and no name or time stamp in the header, so the bytes depend on the text
  # alone.
  find_program(DOVRIN_GZIP gzip REQUIRED)
  set(doc_out ${PROJECT_BINARY_DIR}/doc)
  function(dovrin_gzipped source name)
    add_custom_command(OUTPUT ${doc_out}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${doc_out}/${name}
      COMMAND ${DOVRIN_GZIP} -9nf ${doc_out}/${name}
      DEPENDS ${source} VERBATIM)
    set_property(GLOBAL APPEND PROPERTY DOVRIN_GZIPPED ${doc_out}/${name}.gz)
  endfunction()

  set(man_pages)
  foreach(program IN LISTS DOVRIN_PROGRAMS)
    dovrin_gzipped(${PROJECT_SOURCE_DIR}/doc/${program}.1 ${program}.1)
    list(APPEND man_pages ${doc_out}/${program}.1.gz)
  endforeach()
  dovrin_gzipped(${PROJECT_SOURCE_DIR}/doc/dovrin.3 dovrin.3)
  dovrin_gzipped(${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog)
  get_property(gzipped GLOBAL PROPERTY DOVRIN_GZIPPED)
  add_custom_target(dovrin_docs ALL DEPENDS ${gzipped})

  # The copyright file in Debian's machine-readable format, its license text
  # taken from LICENSE after the title and the copyright line: blank lines
  # become " ." and every line is indented.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" license_text "${license_text}")
  string(REGEX REPLACE "\n$" "" license_text "${license_text}")
  string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
  file(WRITE ${doc_out}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${DOVRIN_COPYRIGHT}\n"
    "License: ${DOVRIN_LICENSE}\n"
    " ${license_text}\n")

  install(TARGETS ${DOVRIN_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${doc_out}/dovrin.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT libdovrin-dev)
  # Debian wants the copyright and changelog in every package's own folder.
  install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdovrin1 COMPONENT libdovrin)
  install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdovrin-dev COMPONENT libdovrin-dev)
  # A program linked statically on purpose (without the dynamic loader it
  # starts in half the time, and start-up is most of a small conversion) is
  # an error to lintian unless the package says so. Only the Debian package
  # carries this file; a plain `cmake --install` leaves it out.
  set(overrides "")
  foreach(program IN LISTS DOVRIN_PROGRAMS)
    get_target_property(link_options ${program} LINK_OPTIONS)
    if("-static" IN_LIST link_options)
      string(APPEND overrides
        "${PROJECT_NAME}: statically-linked-binary [usr/${CMAKE_INSTALL_BINDIR}/${program}]\n")
    endif()
  endforeach()
  file(WRITE ${doc_out}/lintian-overrides "${overrides}")
  install(FILES ${doc_out}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME}
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# The changelog's newest entry must be this version: the package takes its
# version from the project and lintian from the changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "the newest entry of cmake/debian/changelog is not version "
                      "${PROJECT_VERSION}: add one above it")
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the dovrin developers")
set(CPACK_PACKAGE_CONTACT "${DOVRIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert binary REG files into INI text")
# cpack indents the lines; lintian wants them under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "dovrin reads a REG file, a little-endian binary container of named\n"
  "sections whose named keys hold 32-bit integers, floats or strings, and\n"
  "writes its content as INI text on standard output: one [section] line per\n"
  "section and one name=value line per value, byte for byte, so that the text\n"
  "can be diffed, grepped and fed to scripts. A damaged file stops the\n"
  "conversion with one error message and exit status 1.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Static programs: nothing to depend on.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # cpack asks dpkg for the machine it runs on; a cross build names its target.
  if(CMAKE_CROSSCOMPILING)
    set(debian_arch_x86_64 amd64)
    set(debian_arch_aarch64 arm64)
    set(debian_arch_i686 i386)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_arch_${CMAKE_SYSTEM_PROCESSOR}})
  endif()
  # Three packages: dovrin (the programs, with the Debian-only files),
  # libdovrin1 and libdovrin-dev.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL Unspecified debian libdovrin libdovrin-dev)
  set(CPACK_DEBIAN_DOVRIN_PACKAGE_NAME dovrin)
  set(CPACK_DEBIAN_LIBDOVRIN1_PACKAGE_NAME libdovrin1)
  set(CPACK_DEBIAN_LIBDOVRIN-DEV_PACKAGE_NAME libdovrin-dev)
  set(CPACK_DEBIAN_LIBDOVRIN1_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBDOVRIN-DEV_PACKAGE_SECTION libdevel)
  # The shared library's package depends on the C and C++ runtimes it
  # needs (dpkg-shlibdeps), and gives a shlibs file for programs linked with
  # it; it asks ldconfig to run through a trigger, with maintainer scripts
  # that do nothing, which is what lintian asks for a shared library (CPack's
  # own scripts call ldconfig, which it warns about).
  # dpkg-shlibdeps reads the libraries of the machine it runs on: a cross
  # build names the runtimes itself.
  if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_LIBDOVRIN1_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  else()
    set(CPACK_DEBIAN_LIBDOVRIN1_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_LIBDOVRIN-DEV_PACKAGE_DEPENDS "libdovrin1 (= ${PROJECT_VERSION})")
  set(control ${PROJECT_BINARY_DIR}/debian-control)
  file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
  foreach(script postinst postrm)
    file(WRITE ${control}/${script} "#!/bin/sh\n"
         "# ldconfig runs through the package's trigger; this script only keeps\n"
         "# cpack from writing one that calls it directly.\n"
         "set -e\ntrue\n")
    file(CHMOD ${control}/${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_LIBDOVRIN1_PACKAGE_CONTROL_EXTRA
      ${control}/triggers ${control}/postinst ${control}/postrm)
  # cpack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY first, as the synopsis.
  set(CPACK_DEBIAN_DOVRIN_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  string(CONCAT CPACK_DEBIAN_LIBDOVRIN1_DESCRIPTION
    "libdovrin converts a REG file, a little-endian binary container of named\n"
    "sections whose named keys hold 32-bit integers, floats or strings, into\n"
    "INI text, and packs edited INI text back into a REG file, on bytes in\n"
    "memory, through a small C API. This package holds the shared library.")
  string(CONCAT CPACK_DEBIAN_LIBDOVRIN-DEV_DESCRIPTION
    "libdovrin converts a REG file, a little-endian binary container of named\n"
    "sections whose named keys hold 32-bit integers, floats or strings, into\n"
    "INI text, and packs edited INI text back into a REG file, on bytes in\n"
    "memory, through a small C API. This package holds the header dovrin.h,\n"
    "the static library, the pkg-config and CMake files and the manual page\n"
    "dovrin(3).")
endif()

include(CPack)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  cpack_add_component_group(dovrin)
  cpack_add_component_group(libdovrin1)
  cpack_add_component_group(libdovrin-dev)
  cpack_add_component(Unspecified GROUP dovrin)
  cpack_add_component(debian GROUP dovrin)
  cpack_add_component(libdovrin GROUP libdovrin1)
  cpack_add_component(libdovrin-dev GROUP libdovrin-dev)
endif()
