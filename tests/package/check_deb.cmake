# Checks the Debian package DEB: its control fields, its exact list of files
# with their owners and modes, and, unpacked with dpkg -x into a scratch root,
# that its program converts the shipped example and its man pages are the
# sources gzipped without a time stamp.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
if(NOT EXISTS ${DEB})
  message(FATAL_ERROR "cpack did not make ${DEB}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/deb_checks.cmake)

execute_process(COMMAND dpkg-deb --field ${DEB} Package Version Section Priority
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
expect_equal("control fields" "${fields}"
             "Package: dovrin\nVersion: ${VERSION}\nSection: utils\nPriority: optional\n")

set(expected "")
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected "-rwxr-xr-x root/root ./usr/bin/${program}"
                       "-rw-r--r-- root/root ./usr/share/man/man1/${program}.1.gz")
endforeach()
expect_files(${DEB} ${expected}
  "-rw-r--r-- root/root ./usr/share/doc/dovrin/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/dovrin/copyright"
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/dovrin")

set(root ${OUT}/root)
file(REMOVE_RECURSE ${root})
execute_process(COMMAND dpkg -x ${DEB} ${root} COMMAND_ERROR_IS_FATAL ANY)

# A cross build's package runs under the build's emulator (EMULATOR, commas
# for semicolons).
string(REPLACE "," ";" EMULATOR "${EMULATOR}")
execute_process(COMMAND ${EMULATOR} ${root}/usr/bin/dovrin ${SOURCE}/examples/example.reg
                OUTPUT_VARIABLE ini ERROR_VARIABLE messages RESULT_VARIABLE status)
file(READ ${SOURCE}/examples/example.ini expected_ini)
expect_equal("exit status of the installed dovrin" "${status}" "0")
expect_equal("INI text of the installed dovrin" "${ini}" "${expected_ini}")
expect_equal("messages of the installed dovrin" "${messages}" "found 3 section(s)\nsuccess\n")

foreach(program IN LISTS PROGRAMS)
  expect_man_page(${root}/usr/share/man/man1/${program}.1.gz doc/${program}.1)
endforeach()

file(STRINGS ${root}/usr/share/doc/dovrin/copyright format LIMIT_COUNT 1)
expect_equal("first line of the copyright file" "${format}"
             "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
