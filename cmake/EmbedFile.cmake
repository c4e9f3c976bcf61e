# cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P EmbedFile.cmake
# Writes a C++ source that holds the file's bytes as `extern const std::vector<unsigned char> SYMBOL`.
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}. Do not edit.\n#include <vector>\nnamespace ${NAMESPACE} {\n"
  "extern const std::vector<unsigned char> ${SYMBOL}{${_bytes}};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
