# Checks the Debian package DEB: its control fields, its exact list of files
# with their owners and modes, and, unpacked with dpkg -x into a scratch root,
# that its program converts the shipped example and its man pages are the
# sources gzipped without a time stamp.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
if(NOT EXISTS ${DEB})
  message(FATAL_ERROR "cpack did not make ${DEB}")
endif()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}:\n${actual}\nexpected:\n${expected}")
  endif()
endfunction()

execute_process(COMMAND dpkg-deb --field ${DEB} Package Version Section Priority
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
expect_equal("control fields" "${fields}"
             "Package: dovrin\nVersion: ${VERSION}\nSection: utils\nPriority: optional\n")

# Every regular file, as "mode owner path"; directories are left to lintian.
set(expected "")
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected "-rwxr-xr-x root/root ./usr/bin/${program}"
                       "-rw-r--r-- root/root ./usr/share/man/man1/${program}.1.gz")
endforeach()
list(APPEND expected "-rw-r--r-- root/root ./usr/share/doc/dovrin/changelog.gz"
                     "-rw-r--r-- root/root ./usr/share/doc/dovrin/copyright"
                     "-rw-r--r-- root/root ./usr/share/lintian/overrides/dovrin")
list(SORT expected)
execute_process(COMMAND dpkg-deb --contents ${DEB} OUTPUT_VARIABLE listing
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
list(FILTER lines INCLUDE REGEX "^-")
set(files "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([^ ]+) +([^ ]+) +[0-9]+ [^ ]+ [^ ]+ " "\\1 \\2 " line "${line}")
  list(APPEND files "${line}")
endforeach()
list(SORT files)
string(REPLACE ";" "\n" files "${files}")
string(REPLACE ";" "\n" expected "${expected}")
expect_equal("files in the package" "${files}" "${expected}")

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
  set(page ${root}/usr/share/man/man1/${program}.1.gz)
  # Bytes 4 to 7 of a gzip header are its time stamp.
  file(READ ${page} header LIMIT 8 HEX)
  expect_equal("gzip header of ${program}.1.gz" "${header}" "1f8b080000000000")
  execute_process(COMMAND gzip -dc ${page} OUTPUT_FILE ${OUT}/${program}.1
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${program}.1
                          ${SOURCE}/doc/${program}.1 RESULT_VARIABLE differs)
  expect_equal("${program}.1.gz unpacked against doc/${program}.1" "${differs}" "0")
endforeach()

file(STRINGS ${root}/usr/share/doc/dovrin/copyright format LIMIT_COUNT 1)
expect_equal("first line of the copyright file" "${format}"
             "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
