#pragma once
// The migration texts, embedded byte for byte at build time from
// kalvexcore-db/migrations/*.sql (see cmake/EmbedMigrations.cmake).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalvex::db::detail {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedMigration kEmbeddedMigrations[];
extern const std::size_t kEmbeddedMigrationCount;

}  // namespace kalvex::db::detail
