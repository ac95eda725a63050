#pragma once
// A benchmark's database: the server's schema on a fresh SQLite file, opened
// as the server opens it; a failure throws.
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "kalvexcore-db/startup.hpp"

namespace kalvex_bench {

inline kalvex::db::Database open_bench_database(const std::filesystem::path& file) {
  auto db = kalvex::db::init_database_staged_with_options_blocking(file, false);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

}  // namespace kalvex_bench
