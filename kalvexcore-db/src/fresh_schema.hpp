#pragma once
// The schema a new database starts with: what the embedded migrations leave
// behind, generated from the migration files at build time
// (tools/fresh_schema_gen.cpp), as one script and the migrations it stands
// for. A new database runs the script in one transaction instead of the
// migrations one by one (each of whose table rebuilds makes SQLite re-read
// the whole schema).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalvex::db::detail {

struct FreshSchemaMigration {
  std::int64_t version;
  std::array<std::uint8_t, 48> checksum;  // SHA-384 of the migration's text
};

struct FreshSchema {
  std::string_view script;
  const FreshSchemaMigration* migrations;
  std::size_t migration_count;
};

extern const FreshSchema kFreshSchema;

}  // namespace kalvex::db::detail
