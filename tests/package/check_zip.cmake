# Checks the Windows zip: it unpacks into one folder dovrin-<version>-win64
# that holds exactly the programs, README.md and LICENSE, the text files as
# committed and each program a Windows executable; with EMULATOR (the cross
# build's, commas for semicolons), the unpacked dovrin.exe converts the shipped
# example, every line ending in CR LF, and the unpacked dovrin-pack.exe packs
# that text back into a file that converts to it again.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
set(top dovrin-${VERSION}-win64)
set(zip ${OUT}/${top}.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack did not make ${zip}")
endif()

set(expected ${top}/README.md ${top}/LICENSE)
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected ${top}/${program}${SUFFIX})
endforeach()
list(SORT expected)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "${zip}:\n${listing}")
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "(^$|/$)")
list(SORT entries)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the zip holds\n  ${entries}\nexpected\n  ${expected}")
endif()

set(unpacked ${OUT}/unpacked)
file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpacked}
                COMMAND_ERROR_IS_FATAL ANY)
foreach(text README.md LICENSE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked}/${top}/${text}
                          ${SOURCE}/${text} RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${text} in the zip differs from the committed one")
  endif()
endforeach()
foreach(program IN LISTS PROGRAMS)
  # A PE file starts with "MZ".
  file(READ ${unpacked}/${top}/${program}${SUFFIX} magic LIMIT 2 HEX)
  if(NOT magic STREQUAL "4d5a")
    message(FATAL_ERROR "${program}${SUFFIX} in the zip is not a Windows executable")
  endif()
endforeach()

# execute_process would turn CR LF into LF in its variables: the streams go to
# files, compared byte for byte.
if(EMULATOR)
  string(REPLACE "," ";" EMULATOR "${EMULATOR}")
  execute_process(COMMAND ${EMULATOR} ${unpacked}/${top}/dovrin${SUFFIX}
                          ${SOURCE}/examples/example.reg
                  OUTPUT_FILE ${OUT}/example.ini ERROR_FILE ${OUT}/example.err
                  RESULT_VARIABLE status)
  file(READ ${SOURCE}/examples/example.ini expected_ini)
  string(REPLACE "\n" "\r\n" expected_ini "${expected_ini}")
  file(WRITE ${OUT}/expected.ini "${expected_ini}")
  file(WRITE ${OUT}/expected.err "found 3 section(s)\r\nsuccess\r\n")
  foreach(stream ini err)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/example.${stream}
                            ${OUT}/expected.${stream} RESULT_VARIABLE differs_${stream})
  endforeach()
  if(NOT status EQUAL 0 OR NOT differs_ini EQUAL 0 OR NOT differs_err EQUAL 0)
    message(FATAL_ERROR "dovrin${SUFFIX} from the zip on the example: status ${status}; "
                        "compare ${OUT}/example.ini and .err with expected.ini and .err")
  endif()
  # And back: the unpacked dovrin-pack.exe packs that CR LF text with the
  # example as its template, and the file it makes converts to the same text.
  if("dovrin-pack" IN_LIST PROGRAMS)
    execute_process(COMMAND ${EMULATOR} ${unpacked}/${top}/dovrin-pack${SUFFIX}
                            ${SOURCE}/examples/example.reg ${OUT}/example.ini
                            -o ${OUT}/packed.reg
                    ERROR_VARIABLE pack_messages RESULT_VARIABLE pack_status)
    execute_process(COMMAND ${EMULATOR} ${unpacked}/${top}/dovrin${SUFFIX} ${OUT}/packed.reg
                    OUTPUT_FILE ${OUT}/packed.ini ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/packed.ini
                            ${OUT}/expected.ini RESULT_VARIABLE differs_packed)
    # Its one line on standard error is the summary: the text is the
    # example's own, so nothing changed.
    if(NOT pack_status EQUAL 0 OR NOT pack_messages MATCHES "^changed: nothing\r?\n$"
       OR NOT differs_packed EQUAL 0)
      message(FATAL_ERROR "dovrin-pack${SUFFIX} from the zip on the example: status "
                          "${pack_status}, messages '${pack_messages}'; compare "
                          "${OUT}/packed.ini with expected.ini")
    endif()
  endif()
endif()
