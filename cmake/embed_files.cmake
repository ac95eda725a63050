# Writes OUT: a C++ table of every file under DIR, keyed by its path relative
# to DIR with "/" separators, in sorted order. The table is
#   const TYPE TABLE[] = {{"path", bytes, size}, ...}; const std::size_t COUNT;
# in NAMESPACE, with TYPE declared by HEADER (key, bytes, size members).
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "// Generated at build time; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${f}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst ${TYPE} ${TABLE}[] = {\n${entries}};\nconst std::size_t ${COUNT} = ${i};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
