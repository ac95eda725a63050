#pragma once
// Repository tests: a fully started database file in a temporary directory,
// and a way to await a repository call from a test body.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "db_test_support.hpp"
#include "wal_commits.hpp"

namespace kalvex::db::testing {

struct RepoDb {
  TempDir dir;
  Database db = open_fresh(dir / "kalvex-backend.db");

  // A raw connection beside the pool, for arranging and inspecting rows.
  std::unique_ptr<Connection> raw() const {
    ConnectionOptions o;
    o.foreign_keys = false;
    auto c = Connection::open(db.path(), o);
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }
};

template <class T>
T await(boost::asio::awaitable<T> a) {
  return run_coroutine(std::move(a));
}

// "<prefix>_" followed by a canonical lower-case UUID version 7.
inline bool is_prefixed_v7(const std::string& id, const std::string& prefix) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return id.rfind(prefix + "_", 0) == 0 && std::regex_match(id.substr(prefix.size() + 1), uuid);
}

// Matchers for the error side of a repository result.
#define EXPECT_DB_ERROR(result, kind_, text_)                                                 \
  do {                                                                                        \
    const auto& r_ = (result);                                                                \
    ASSERT_FALSE(r_.has_value());                                                             \
    EXPECT_EQ(r_.error().kind(), ::kalvex::db::DbError::Kind::kind_) << r_.error().message(); \
    EXPECT_EQ(r_.error().detail(), text_);                                                    \
  } while (0)

#define EXPECT_QUERY_ERROR(result)                                                            \
  do {                                                                                        \
    const auto& r_ = (result);                                                                \
    ASSERT_FALSE(r_.has_value());                                                             \
    EXPECT_EQ(r_.error().kind(), ::kalvex::db::DbError::Kind::Query) << r_.error().message(); \
  } while (0)

}  // namespace kalvex::db::testing
