# The installed library from an outside project: `cmake --install` of the
# build into a scratch prefix, then examples/embed built against it with
# find_package(dovrin) (gcc and clang) and with pkg-config (gcc and clang as
# C, g++ and clang++ as C++), each shared and static. Every build converts
# the shipped example and a damaged file, with dovrin's standard output, exit
# status and last message; a shared build needs libdovrin.so.1, a static one
# does not.
#
#   -DBUILD=<build tree> -DSOURCE=<source tree> -DWORK=<scratch folder>
#   -DDOVRIN=<the dovrin program> -DLIBDIR=<CMAKE_INSTALL_LIBDIR>
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

# The inputs, and what dovrin does with them.
# The example cut to its first 60 bytes: a damaged file.
set(damaged ${WORK}/damaged.reg)
execute_process(COMMAND dd if=${SOURCE}/examples/example.reg of=${damaged} bs=60 count=1
                ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(inputs ${SOURCE}/examples/example.reg ${damaged})
foreach(input IN LISTS inputs)
  get_filename_component(stem ${input} NAME_WE)
  execute_process(COMMAND ${DOVRIN} ${input} OUTPUT_FILE ${WORK}/dovrin_${stem}.out
                  ERROR_VARIABLE err RESULT_VARIABLE status_${stem})
  string(REGEX REPLACE "\n$" "" err "${err}")
  string(REGEX REPLACE "^.*\n" "" last_${stem} "${err}")
endforeach()
if(NOT status_example EQUAL 0 OR NOT status_damaged EQUAL 1)
  message(FATAL_ERROR "dovrin gave status ${status_example} and ${status_damaged}")
endif()

function(check_embed program how)
  foreach(input IN LISTS inputs)
    get_filename_component(stem ${input} NAME_WE)
    execute_process(COMMAND ${program} ${input} OUTPUT_FILE ${WORK}/embed.out
                    ERROR_VARIABLE err RESULT_VARIABLE status)
    string(REGEX REPLACE "\n$" "" err "${err}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/embed.out
                            ${WORK}/dovrin_${stem}.out RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0 OR NOT status EQUAL status_${stem}
       OR (status EQUAL 1 AND NOT err STREQUAL last_${stem}))
      message(FATAL_ERROR "${how} on ${stem}: status ${status} (dovrin ${status_${stem}}), "
                          "text differs: ${differs}, message '${err}' (dovrin '${last_${stem}}')")
    endif()
  endforeach()
  execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${dynamic}" "[libdovrin.so.1]" needs_library)
  if(how MATCHES "shared" AND needs_library EQUAL -1)
    message(FATAL_ERROR "${how}: does not need libdovrin.so.1")
  elseif(how MATCHES "static" AND NOT needs_library EQUAL -1)
    message(FATAL_ERROR "${how}: needs libdovrin.so.1")
  endif()
  message(STATUS "${how}: the same as dovrin")
endfunction()

# find_package(dovrin 1.1 CONFIG).
foreach(compiler gcc clang)
  foreach(kind shared static)
    set(build ${WORK}/cmake-${compiler}-${kind})
    set(static OFF)
    if(kind STREQUAL "static")
      set(static ON)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/examples/embed -B ${build} -G Ninja
                            -DCMAKE_C_COMPILER=${compiler} -DCMAKE_PREFIX_PATH=${prefix}
                            -DEMBED_STATIC=${static}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
    check_embed(${build}/embed "find_package, ${compiler}, ${kind}")
  endforeach()
endforeach()

# pkg-config, as a Makefile would: the shared library found at run time
# through the rpath; the static one taken with -Bstatic, with what
# pkg-config --static adds (DOVRIN_STATIC, the C++ runtime, libm).
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
function(pkg_config out)
  execute_process(COMMAND pkg-config ${ARGN} dovrin OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
pkg_config(version --modversion)
pkg_config(libdir --variable=libdir)
pkg_config(cflags --cflags)
pkg_config(libs --libs)
pkg_config(static_cflags --static --cflags)
pkg_config(static_libs --static --libs)
if(NOT version STREQUAL "1.1.0" OR NOT "-DDOVRIN_STATIC" IN_LIST static_cflags
   OR NOT "-lstdc++" IN_LIST static_libs)
  message(FATAL_ERROR "pkg-config: version ${version}, --static: ${static_cflags} ${static_libs}")
endif()
foreach(compiler gcc clang g++ clang++)
  set(language)
  if(compiler MATCHES "\\+\\+$")
    set(language -x c++)
  endif()
  set(source ${language} ${SOURCE}/examples/embed/embed.c)
  set(program ${WORK}/pkg-config-${compiler}-shared)
  execute_process(COMMAND ${compiler} ${source} ${cflags} -x none ${libs} -Wl,-rpath,${libdir}
                          -o ${program} COMMAND_ERROR_IS_FATAL ANY)
  check_embed(${program} "pkg-config, ${compiler}, shared")
  set(program ${WORK}/pkg-config-${compiler}-static)
  execute_process(COMMAND ${compiler} ${source} ${static_cflags} -x none -Wl,-Bstatic
                          ${static_libs} -Wl,-Bdynamic -o ${program} COMMAND_ERROR_IS_FATAL ANY)
  check_embed(${program} "pkg-config --static, ${compiler}, static")
endforeach()
