# cmake -DIN=file -DOUT=source.cpp -DNAME=symbol -DHEADER=include -P EmbedFile.cmake
# Writes a C++ source that holds the bytes of IN as `const unsigned char NAME[]` and their count
# as `const std::size_t NAMESize`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
get_filename_component(from "${IN}" NAME)
file(WRITE "${OUT}.tmp"
    "// Generated from ${from} at build time; do not edit.\n"
    "#include \"${HEADER}\"\n\n"
    "const unsigned char ${NAME}[${size}] = {\n${bytes}\n};\n"
    "const std::size_t ${NAME}Size = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
