# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The posix thread model: GoogleTest needs std::mutex, which GCC 12 has only
# there; linked statically, dovrin.exe needs no DLL for it. The programs it
# builds run on this machine under wine (Debian's wine; its 64-bit half is
# enough): CTest and the build's test discovery start them through the
# emulator below, quietly (WINEDEBUG=-all) and in the wine prefix named by
# DOVRIN_WINEPREFIX, so that the tests never touch ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOVRIN_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${DOVRIN_MINGW_TRIPLET}-gcc-posix ${DOVRIN_MINGW_TRIPLET}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${DOVRIN_MINGW_TRIPLET}-g++-posix ${DOVRIN_MINGW_TRIPLET}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${DOVRIN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DOVRIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(DOVRIN_WINEPREFIX "$ENV{HOME}/.wine-dovrin" CACHE PATH "wine prefix the tests run in")
find_program(DOVRIN_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all WINEPREFIX=${DOVRIN_WINEPREFIX}
    ${DOVRIN_WINE})

# Every program of the build, tests included, is linked statically: wine then
# needs no copy of the compiler's runtime DLLs on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
