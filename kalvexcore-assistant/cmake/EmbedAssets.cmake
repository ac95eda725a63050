# Writes a C++ source holding every file of an asset tree as a byte array,
# with a table of their relative paths ("/"-separated) in byte order:
#   cmake -DASSETS_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedAssets.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSETS_DIR}" "${ASSETS_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(count 0)
foreach(rel IN LISTS files)
  file(READ "${ASSETS_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kAsset${count}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${rel}\", kAsset${count}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
set(content "// Generated from kalvexcore-assistant/assets/builtin by EmbedAssets.cmake. Do not edit.
#include \"builtin_embedded.hpp\"

namespace kalvexcore_assistant::detail {
namespace {
${arrays}}  // namespace

const EmbeddedAsset kEmbeddedAssets[] = {
${entries}};
const std::size_t kEmbeddedAssetCount = ${count};

}  // namespace kalvexcore_assistant::detail
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
