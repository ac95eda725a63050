# Writes a C++ source holding every migration text as a byte array, so that
# the texts (and therefore their checksums) are exactly the files' bytes.
#   cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedMigrations.cmake
# File names are NNNN_description_words.sql; the description is the words
# joined by blanks.
file(GLOB files LIST_DIRECTORIES false "${MIGRATIONS_DIR}/*.sql")
list(SORT files)
set(arrays "")
set(entries "")
set(count 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME_WE)
  if(NOT name MATCHES "^([0-9]+)_(.+)$")
    message(FATAL_ERROR "migration file name must be NNNN_description.sql: ${f}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kMigration${version}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {${version}, \"${description}\", kMigration${version}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
set(content "// Generated from kalvexcore-db/migrations by EmbedMigrations.cmake. Do not edit.
#include \"migrations_embedded.hpp\"

namespace kalvex::db::detail {
namespace {
${arrays}}  // namespace

const EmbeddedMigration kEmbeddedMigrations[] = {
${entries}};
const std::size_t kEmbeddedMigrationCount = ${count};

}  // namespace kalvex::db::detail
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
