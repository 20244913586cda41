# Writes a C++ source that holds the bytes of one file as a constant block:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DHEADER=<header to include> -DNAME=<ns::function> -P embed_bytes.cmake
# The function answers a std::string_view over the block.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" matched "${NAME}")
set(namespace ${CMAKE_MATCH_1})
set(function ${CMAKE_MATCH_2})
get_filename_component(input_name ${INPUT} NAME)
file(WRITE ${OUTPUT} "// Written at build time from ${input_name}. Do not edit.
#include \"${HEADER}\"

namespace ${namespace} {

namespace {
constexpr unsigned char block[${size}] = {
    ${bytes}
};
}  // namespace

std::string_view ${function}() { return std::string_view(reinterpret_cast<const char*>(block), sizeof block); }

}  // namespace ${namespace}
")
