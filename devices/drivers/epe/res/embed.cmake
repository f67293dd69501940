# Writes OUT: a C++ source that holds the file IN as the byte array NAME
# with its length NAME_len.  Run as a script:
# cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(body "// Generated from ${NAME}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n")
string(APPEND body "extern \"C\" {\nextern const uint8_t ${NAME}[] = {${bytes}};\nextern const size_t ${NAME}_len = ${size};\n}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
