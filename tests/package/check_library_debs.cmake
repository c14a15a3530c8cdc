# Checks the library's Debian packages LIB_DEB (libdovrin1) and DEV_DEB
# (libdovrin-dev): their control fields and control files, their exact lists
# of files with owners and modes, and, both unpacked with dpkg -x into one
# scratch root, that examples/embed built there with the unpacked pkg-config
# file, shared and static, converts the shipped example as dovrin does, and
# that dovrin.3.gz is doc/dovrin.3 gzipped without a time stamp.
cmake_minimum_required(VERSION 3.25)
foreach(deb ${LIB_DEB} ${DEV_DEB})
  if(NOT EXISTS ${deb})
    message(FATAL_ERROR "cpack did not make ${deb}")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/deb_checks.cmake)

execute_process(COMMAND dpkg-deb --field ${LIB_DEB} Package Version Section
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
expect_equal("control fields of libdovrin1" "${fields}"
             "Package: libdovrin1\nVersion: ${VERSION}\nSection: libs\n")
execute_process(COMMAND dpkg-deb --field ${LIB_DEB} Depends OUTPUT_VARIABLE depends
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT depends MATCHES "libc6( |,)" OR NOT depends MATCHES "libstdc\\+\\+6( |,|\n)")
  message(FATAL_ERROR "libdovrin1 depends on: ${depends}")
endif()
execute_process(COMMAND dpkg-deb --field ${DEV_DEB} Package Version Section Depends
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
string(CONCAT expected "Package: libdovrin-dev\nVersion: ${VERSION}\nSection: libdevel\n"
       "Depends: libdovrin1 (= ${VERSION})\n")
expect_equal("control fields of libdovrin-dev" "${fields}" "${expected}")

set(control ${OUT}/libdovrin1-control)
file(REMOVE_RECURSE ${control})
execute_process(COMMAND dpkg-deb --control ${LIB_DEB} ${control} COMMAND_ERROR_IS_FATAL ANY)
file(READ ${control}/shlibs shlibs)
expect_equal("shlibs of libdovrin1" "${shlibs}" "libdovrin 1 libdovrin1 (>= ${VERSION})\n")
file(READ ${control}/triggers triggers)
expect_equal("triggers of libdovrin1" "${triggers}" "activate-noawait ldconfig\n")

set(lib ./usr/${LIBDIR})
expect_files(${LIB_DEB}
  "lrwxrwxrwx root/root ${lib}/libdovrin.so.1 -> libdovrin.so.${VERSION}"
  "-rw-r--r-- root/root ${lib}/libdovrin.so.${VERSION}"
  "-rw-r--r-- root/root ./usr/share/doc/libdovrin1/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/libdovrin1/copyright")
expect_files(${DEV_DEB}
  "-rw-r--r-- root/root ./usr/include/dovrin.h"
  "-rw-r--r-- root/root ${lib}/libdovrin.a"
  "lrwxrwxrwx root/root ${lib}/libdovrin.so -> libdovrin.so.1"
  "-rw-r--r-- root/root ${lib}/pkgconfig/dovrin.pc"
  "-rw-r--r-- root/root ${lib}/cmake/dovrin/dovrin-config.cmake"
  "-rw-r--r-- root/root ${lib}/cmake/dovrin/dovrin-config-version.cmake"
  "-rw-r--r-- root/root ${lib}/cmake/dovrin/dovrin-targets.cmake"
  "-rw-r--r-- root/root ${lib}/cmake/dovrin/dovrin-targets-release.cmake"
  "-rw-r--r-- root/root ./usr/share/man/man3/dovrin.3.gz"
  "-rw-r--r-- root/root ./usr/share/doc/libdovrin-dev/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/libdovrin-dev/copyright")

set(root ${OUT}/library-root)
file(REMOVE_RECURSE ${root})
foreach(deb ${LIB_DEB} ${DEV_DEB})
  execute_process(COMMAND dpkg -x ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

expect_man_page(${root}/usr/share/man/man3/dovrin.3.gz doc/dovrin.3)

# The unpacked dovrin.pc names the unpacked root, as it finds its prefix
# from where it lies. A cross build's program runs under the emulator.
if(NOT CC)
  return()
endif()
string(REPLACE "," ";" EMULATOR "${EMULATOR}")
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/${LIBDIR}/pkgconfig)
file(READ ${SOURCE}/examples/example.ini expected_ini)
foreach(kind shared static)
  set(static)
  set(link_static)
  set(link_dynamic)
  if(kind STREQUAL "static")
    set(static --static)
    set(link_static -Wl,-Bstatic)
    set(link_dynamic -Wl,-Bdynamic)
  endif()
  execute_process(COMMAND pkg-config ${static} --cflags --libs dovrin OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-l")
  execute_process(COMMAND pkg-config ${static} --libs-only-l dovrin OUTPUT_VARIABLE libraries
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(libraries UNIX_COMMAND "${libraries}")
  set(program ${OUT}/embed-${kind})
  execute_process(COMMAND ${CC} ${SOURCE}/examples/embed/embed.c ${flags} ${link_static}
                          ${libraries} ${link_dynamic} -o ${program} COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{LD_LIBRARY_PATH} ${root}/usr/${LIBDIR})
  execute_process(COMMAND ${EMULATOR} ${program} ${SOURCE}/examples/example.reg
                  OUTPUT_VARIABLE ini RESULT_VARIABLE status)
  unset(ENV{LD_LIBRARY_PATH})
  expect_equal("status of embed (${kind}) with the unpacked library" "${status}" "0")
  expect_equal("INI text of embed (${kind}) with the unpacked library" "${ini}" "${expected_ini}")
endforeach()
