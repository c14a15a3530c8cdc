# What the checks of the Debian packages share, included by check_deb.cmake
# and check_library_debs.cmake: a comparison that fails with both texts, the
# exact list of a package's files, and a man page that must be its source
# gzipped without a time stamp. SOURCE and OUT are the scripts' own.

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}:\n${actual}\nexpected:\n${expected}")
  endif()
endfunction()

# Every regular file and link of DEB, as "mode owner path", against those
# given after it in any order; directories are left to lintian.
function(expect_files deb)
  set(expected ${ARGN})
  list(SORT expected)
  execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE listing
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${listing}")
  list(FILTER lines INCLUDE REGEX "^[-l]")
  set(files "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([^ ]+) +([^ ]+) +[0-9]+ [^ ]+ [^ ]+ " "\\1 \\2 " line "${line}")
    list(APPEND files "${line}")
  endforeach()
  list(SORT files)
  string(REPLACE ";" "\n" files "${files}")
  string(REPLACE ";" "\n" expected "${expected}")
  expect_equal("files in ${deb}" "${files}" "${expected}")
endfunction()

# The unpacked PAGE (NAME.gz) is SOURCE/DOC gzipped without a time stamp.
function(expect_man_page page doc)
  get_filename_component(name ${page} NAME)
  # Bytes 4 to 7 of a gzip header are its time stamp.
  file(READ ${page} header LIMIT 8 HEX)
  expect_equal("gzip header of ${name}" "${header}" "1f8b080000000000")
  get_filename_component(unpacked ${page} NAME_WLE)
  execute_process(COMMAND gzip -dc ${page} OUTPUT_FILE ${OUT}/${unpacked}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${unpacked} ${SOURCE}/${doc}
                  RESULT_VARIABLE differs)
  expect_equal("${name} unpacked against ${doc}" "${differs}" "0")
endfunction()
