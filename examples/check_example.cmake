# Converts the shipped example and compares standard output, standard error
# and the exit status with the committed expectations; with PYTHON set, also
# checks that the generator still writes the shipped bytes.
#
# EMULATOR (its words joined by "|"), if set, runs the program in a cross
# build. For a Windows build, CRLF=ON expects both streams with CR LF line
# ends, and the program is run from the source folder as `dovrin.exe
# examples\example.reg`. The streams go to files and are compared byte for
# byte: CMake's own capture of a program's output would turn CR LF back into
# LF.
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(command ${emulator} ${DOVRIN} ${EXAMPLES}/example.reg)
file(READ ${EXAMPLES}/example.ini expected)
set(expected_messages "found 3 section(s)\nsuccess\n")
if(CRLF)
  set(command ${emulator} ${DOVRIN} "examples\\example.reg")
  string(REPLACE "\n" "\r\n" expected "${expected}")
  string(REPLACE "\n" "\r\n" expected_messages "${expected_messages}")
endif()
file(WRITE ${WORK}/expected.ini "${expected}")
file(WRITE ${WORK}/expected.err "${expected_messages}")
execute_process(COMMAND ${command} WORKING_DIRECTORY ${EXAMPLES}/..
                OUTPUT_FILE ${WORK}/example.ini ERROR_FILE ${WORK}/example.err
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}, expected 0")
endif()
foreach(stream ini err)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/expected.${stream}
                          ${WORK}/example.${stream} RESULT_VARIABLE differs)
  if(differs)
    file(READ ${WORK}/example.${stream} got)
    message(FATAL_ERROR "example.${stream} differs from ${WORK}/expected.${stream}:\n${got}")
  endif()
endforeach()
if(PYTHON)
  execute_process(COMMAND ${PYTHON} ${EXAMPLES}/make_example.py ${WORK}/regenerated.reg
                  RESULT_VARIABLE generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/regenerated.reg
                          ${EXAMPLES}/example.reg RESULT_VARIABLE same)
  if(NOT generated EQUAL 0 OR NOT same EQUAL 0)
    message(FATAL_ERROR "make_example.py no longer writes the shipped example.reg")
  endif()
endif()
