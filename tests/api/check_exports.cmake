# The shared library's dynamic symbol table holds the functions that
# dovrin.h declares and defines, and nothing else; its SONAME is
# libdovrin.so.MAJOR.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "nm -D --defined-only ${LIBRARY}:\n${table}")
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(exported)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]+ T dovrin_[a-z_]+$")
    message(FATAL_ERROR "exported beside the API: ${line}")
  endif()
  string(REGEX REPLACE "^.* T " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
# Every function the header declares that the library defines: a declared
# function left undefined is one still to come, not exported by mistake.
file(STRINGS ${HEADER} declarations REGEX "^DOVRIN_API ")
foreach(required dovrin_version dovrin_convert dovrin_pack dovrin_bytes_free)
  if(NOT required IN_LIST exported)
    message(FATAL_ERROR "${required} is not exported")
  endif()
endforeach()
foreach(name IN LISTS exported)
  string(FIND "${declarations}" " ${name}(" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} is exported but dovrin.h does not declare it")
  endif()
endforeach()
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]" OR NOT SONAME MATCHES "^libdovrin\\.so\\.1$")
  message(FATAL_ERROR "the SONAME is not libdovrin.so.1:\n${dynamic}")
endif()
