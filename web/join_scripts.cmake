# Joins the classic scripts PARTS, in order, into OUT: the page opened from
# file:// loads one classic script. cmake "-DPARTS=a.js;b.js" -DOUT=... -P
# this file.
set(joined "")
foreach(part IN LISTS PARTS)
  file(READ ${part} text)
  get_filename_component(name ${part} NAME)
  string(APPEND joined "// ---- ${name}\n${text}\n")
endforeach()
file(WRITE ${OUT}.part "${joined}")
file(RENAME ${OUT}.part ${OUT})
