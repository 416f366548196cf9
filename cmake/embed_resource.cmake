# Turns one file into a C++ source whose assembly defines the exported labels
# incbin_<NAME>_start and incbin_<NAME>_end around the file's bytes (a NUL
# follows the range). The bytes are spelled out in the source rather than
# pulled in with .incbin, so compiler caches see every change of the file.
#   cmake -DINPUT=file -DNAME=name -DOUTPUT=file.cpp -P embed_resource.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

set(lines "")
set(pos 0)
while(pos LESS hex_len)
  string(SUBSTRING "${hex}" ${pos} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(REGEX REPLACE ",$" "" chunk "${chunk}")
  string(APPEND lines "    \".byte ${chunk}\\n\"\n")
  math(EXPR pos "${pos} + 64")
endwhile()

set(start "incbin_${NAME}_start")
set(end "incbin_${NAME}_end")
set(content "// Generated from ${INPUT} by embed_resource.cmake; do not edit.
__asm__(
    \".section .rodata\\n\"
    \".global ${start}\\n\"
    \".type ${start}, %object\\n\"
    \".size ${start}, ${size}\\n\"
    \"${start}:\\n\"
${lines}    \".global ${end}\\n\"
    \".type ${end}, %object\\n\"
    \".size ${end}, 1\\n\"
    \"${end}:\\n\"
    \".byte 0\\n\"
    \".previous\\n\");
")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
else()
  # Still newer than the input, so the build does not rerun this step.
  file(TOUCH ${OUTPUT})
endif()
