# Writes the module WASM as base64 into the classic script OUT, which defines
# DOVRIN_WASM_BASE64, for a page that must work opened from a folder: a page
# from file:// may fetch no .wasm. cmake -DWASM=... -DOUT=... -P this file.
find_program(BASE64 base64 REQUIRED)
execute_process(COMMAND ${BASE64} -w0 ${WASM} OUTPUT_VARIABLE encoded RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "base64 of ${WASM} failed")
endif()
file(WRITE ${OUT}.part "// dovrin.wasm, embedded: written by the build, do not edit.\n"
                       "var DOVRIN_WASM_BASE64 = \"${encoded}\";\n")
file(RENAME ${OUT}.part ${OUT})
