# Writes a C++ source that holds schema step files byte for byte, in the order of their names.
#   cmake -DOUT=<file.cc> -DNAMESPACE=<ns> -DHEADER=<include> -DFILES=<a.sql;b.sql> -P embed_steps.cmake
# Bytes are written as hexadecimal escapes, so line endings and every other byte stay as they
# are in the files (their checksums depend on it).
list(SORT FILES)
set(body "")
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Cut into lines of 32 bytes, each its own literal; adjacent literals join.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n      \"" escaped "${escaped}")
  get_filename_component(name "${file}" NAME)
  string(APPEND body "      // ${name}\n      std::string(\"${escaped}\", ${size}),\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the schema step files; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nconst std::vector<std::string>& Steps() {\n  static const auto* steps = new std::vector<std::string>{\n${body}  };\n  return *steps;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
