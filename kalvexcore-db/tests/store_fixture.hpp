#pragma once
// Fixture of the repository tests: a migrated database file of its own for
// every test (copied from one migrated once per process), the coroutine
// runner, and raw SQL for setting up and inspecting rows behind the
// repository's back.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "db_test_support.hpp"
#include "kalvexcore-db/database.hpp"

namespace kalvex::db::testing {

// The migrated and seeded database every test starts from.
inline const std::filesystem::path& migrated_template() {
  static TempDir dir;
  static const std::filesystem::path path = [] {
    auto p = dir / "template.db";
    open_fresh(p).close_blocking();
    return p;
  }();
  return path;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_ / "kalvex-backend.db") {
    std::filesystem::copy_file(migrated_template(), path_);
    db_ = open_pool();
  }
  ~StoreTest() override { db_.close_blocking(); }

  Database open_pool(PoolOptions options = {}) const {
    auto db = Database::open(path_, options);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }

  template <class T>
  static T await(boost::asio::awaitable<T> a) {
    return run_coroutine(std::move(a));
  }

  // Raw statements on a pooled connection (foreign keys on, as the
  // repositories have them).
  void sql(std::string_view text) const {
    auto r = db_.run_blocking([&](Connection& c) { return c.execute_batch(text); });
    if (!r) throw std::runtime_error(r.error().message() + " in: " + std::string(text));
  }
  std::int64_t count(std::string_view text) const {
    auto r = db_.run_blocking([&](Connection& c) { return c.query_i64(text); });
    if (!r) throw std::runtime_error(r.error().message() + " in: " + std::string(text));
    return r->value_or(-1);
  }

  TempDir dir_;
  std::filesystem::path path_;
  Database db_;
};

// Checks the kind and, when given, the exact text of a failed result.
template <class T>
::testing::AssertionResult failed_with(const std::expected<T, DbError>& r, DbError::Kind kind,
                                       std::string_view detail = {}) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected " << to_string(kind);
  if (r.error().kind() != kind) {
    return ::testing::AssertionFailure() << "failed with " << r.error().message() << ", expected " << to_string(kind);
  }
  if (!detail.empty() && r.error().detail() != detail) {
    return ::testing::AssertionFailure() << "text \"" << r.error().detail() << "\", expected \"" << detail << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The value of a result that must have succeeded.
template <class T>
T value_of(std::expected<T, DbError> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace kalvex::db::testing
