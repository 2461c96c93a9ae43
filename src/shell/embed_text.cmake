# Writes a C++ source whose function SYMBOL (in namespace shell) returns the bytes of INPUT, so a
# script kept in its own file is compiled into the program. Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}. Do not edit.\n"
  "#include <string_view>\n\n"
  "namespace shell {\n\n"
  "namespace {\nconstexpr char kText[] = {\n${bytes}0};\n}  // namespace\n\n"
  "std::string_view ${SYMBOL}() { return std::string_view(kText, ${size}); }\n\n"
  "}  // namespace shell\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
