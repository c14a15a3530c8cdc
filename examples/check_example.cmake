# Converts the shipped example and compares standard output, standard error
# and the exit status with the committed expectations; with PYTHON set, also
# checks that the generator still writes the shipped bytes. EMULATOR, if not
# empty, is the command line that runs the program in a cross build.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${DOVRIN} ${EXAMPLES}/example.reg
                OUTPUT_VARIABLE ini ERROR_VARIABLE messages RESULT_VARIABLE status)
file(READ ${EXAMPLES}/example.ini expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}, expected 0")
endif()
if(NOT ini STREQUAL expected)
  message(FATAL_ERROR "output differs from example.ini:\n${ini}")
endif()
if(NOT messages STREQUAL "found 3 section(s)\nsuccess\n")
  message(FATAL_ERROR "unexpected standard error:\n${messages}")
endif()
if(PYTHON)
  execute_process(COMMAND ${PYTHON} ${EXAMPLES}/make_example.py ${WORK}/regenerated.reg
                  RESULT_VARIABLE generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/regenerated.reg
                          ${EXAMPLES}/example.reg RESULT_VARIABLE same)
  if(NOT generated EQUAL 0 OR NOT same EQUAL 0)
    message(FATAL_ERROR "make_example.py no longer writes the shipped example.reg")
  endif()
endif()
