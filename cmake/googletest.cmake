# GoogleTest for the test suite: the targets GTest::gtest and GTest::gtest_main.
#
# A native build uses the installed package (find_package(GTest)). A cross
# build cannot link the host's libraries, so it compiles GoogleTest from the
# sources of Debian's googletest package (/usr/src/googletest, or
# DOVRIN_GOOGLETEST_SOURCE_DIR) with the cross compiler, under GoogleTest's own
# options and flags: this project's warnings are not applied to it. Its CMake
# project enables C as well as C++, so a cross toolchain file must name both
# compilers.
set(DOVRIN_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources compiled by a cross build")

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

if(NOT EXISTS ${DOVRIN_GOOGLETEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "a cross build compiles GoogleTest from its sources, not found in "
                      "${DOVRIN_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
endif()
# GoogleTest only, not installed with this project; both are options of its
# top-level CMakeLists.txt, which honours these normal variables.
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
add_subdirectory(${DOVRIN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
