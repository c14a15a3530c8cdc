# SPDX-License-Identifier: MIT
#
# libdovrin, the core behind include/dovrin.h:
#
#   dovrin_static   libdovrin.a
#   dovrin_shared   libdovrin.so.1 (SONAME from the major version), or
#                   dovrin.dll with its import library libdovrin.dll.a
#
# Both are built from DOVRIN_CORE_SOURCES and lib/, compiled apart from the
# programs' core: position-independent, with every symbol hidden but the
# API's (-fvisibility=hidden, and the version script cmake/dovrin.map, which
# also keeps the C++ library's template instances out of the dynamic symbol
# table). The programs keep linking dovrin_core statically, compiled as
# before. Included from the top-level CMakeLists.txt once DOVRIN_CORE_SOURCES
# is set; install() rules for the library, its header, dovrin.pc and the
# CMake package are here, the packages in cmake/packaging.cmake.

# The libraries go in the multiarch folder where the system has one (Debian's
# lib/x86_64-linux-gnu, say) whatever the prefix, so that the package's
# pkg-config file is found in a cross build too.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macros are the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/dovrin.h version_lines
     REGEX "^#define DOVRIN_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  if(NOT version_lines MATCHES "DOVRIN_VERSION_${part} ([0-9]+)"
     OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/dovrin.h: DOVRIN_VERSION_${part} is not "
                        "${PROJECT_VERSION_${part}}, the project's version ${PROJECT_VERSION}")
  endif()
endforeach()

set(DOVRIN_LIBRARY_SOURCES ${DOVRIN_CORE_SOURCES}
  include/dovrin.h
  lib/dovrin.cpp
  lib/error_text.cpp
  lib/error_text.h)

# The library's objects; extra arguments are compile definitions.
function(dovrin_library_objects name)
  add_library(${name} OBJECT ${DOVRIN_LIBRARY_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE DOVRIN_BUILDING ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE dovrin_warnings)
endfunction()

# On Windows the header marks the API dllexport unless DOVRIN_STATIC is
# defined, so the static library has objects of its own there; elsewhere
# both libraries take the same objects.
dovrin_library_objects(dovrin_library_objects)
if(WIN32)
  dovrin_library_objects(dovrin_static_objects DOVRIN_STATIC)
  set(static_objects dovrin_static_objects)
else()
  set(static_objects dovrin_library_objects)
endif()

set(public_include $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                   $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(dovrin_static STATIC $<TARGET_OBJECTS:${static_objects}>)
add_library(dovrin::dovrin_static ALIAS dovrin_static)
set_target_properties(dovrin_static PROPERTIES OUTPUT_NAME dovrin EXPORT_NAME dovrin_static)
target_include_directories(dovrin_static INTERFACE ${public_include})
target_compile_definitions(dovrin_static INTERFACE DOVRIN_STATIC)
# A C program that links the static library links the C++ runtime and libm
# that the core needs.
target_link_libraries(dovrin_static INTERFACE stdc++ m)

add_library(dovrin_shared SHARED $<TARGET_OBJECTS:dovrin_library_objects>)
add_library(dovrin::dovrin ALIAS dovrin_shared)
set_target_properties(dovrin_shared PROPERTIES OUTPUT_NAME dovrin EXPORT_NAME dovrin
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(dovrin_shared INTERFACE ${public_include})
if(WIN32)
  # dovrin.dll beside dovrin.exe, exporting only what the header marks
  # dllexport, with the C++, GCC and thread runtimes linked in so that it
  # needs only the DLLs that Windows ships.
  set_target_properties(dovrin_shared PROPERTIES PREFIX "")
  target_link_options(dovrin_shared PRIVATE -static)
else()
  target_link_options(dovrin_shared PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/dovrin.map)
  set_property(TARGET dovrin_shared APPEND PROPERTY LINK_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/dovrin.map)
  # Every symbol resolved at link time, except under a sanitizer, whose
  # runtime the program brings.
  if(NOT DOVRIN_SANITIZE AND NOT DOVRIN_SANITIZE_THREAD)
    target_link_options(dovrin_shared PRIVATE -Wl,--no-undefined)
  endif()
endif()

# ---- install: the libraries, the header, dovrin.pc and the CMake package.
# Components: libdovrin (the shared library a program runs with) and
# libdovrin-dev (what a program is built with). The Windows zip holds
# dovrin.dll beside the programs, its import library in lib/ and the header
# in include/.
if(WIN32)
  install(TARGETS dovrin_shared RUNTIME DESTINATION . COMPONENT libdovrin
          ARCHIVE DESTINATION lib COMPONENT libdovrin-dev)
  install(FILES include/dovrin.h DESTINATION include COMPONENT libdovrin-dev)
  return()
endif()

install(TARGETS dovrin_shared dovrin_static EXPORT dovrin-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libdovrin
          NAMELINK_COMPONENT libdovrin-dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libdovrin-dev)
install(FILES include/dovrin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libdovrin-dev)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dovrin)
install(EXPORT dovrin-targets NAMESPACE dovrin:: DESTINATION ${cmake_dir}
        COMPONENT libdovrin-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dovrin-config.cmake.in
  ${PROJECT_BINARY_DIR}/dovrin-config.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dovrin-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dovrin-config.cmake
              ${PROJECT_BINARY_DIR}/dovrin-config-version.cmake
        DESTINATION ${cmake_dir} COMPONENT libdovrin-dev)

# dovrin.pc finds its prefix from where it lies, so the one file serves the
# package's /usr and any prefix `cmake --install --prefix` is given.
file(RELATIVE_PATH DOVRIN_PC_PREFIX_FROM_PCFILEDIR
     /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" DOVRIN_PC_PREFIX_FROM_PCFILEDIR "${DOVRIN_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dovrin.pc.in ${PROJECT_BINARY_DIR}/dovrin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dovrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT libdovrin-dev)
