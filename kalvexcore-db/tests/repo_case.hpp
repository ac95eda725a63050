#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>
// Repository tests: a fully started database file in a temporary directory,
// and a way to await a repository call from a test body.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "db_test_support.hpp"

namespace kalvex::db::testing {

// The commits in a database's write-ahead log since its last reset: the
// frames that end a transaction, read from the -wal file while the log's salt
// holds (each commit is one fdatasync under the default synchronous mode).
inline int wal_commits(const std::filesystem::path& database) {
  std::ifstream in(database.string() + "-wal", std::ios::binary);
  const auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  unsigned char header[32];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  const std::uint32_t page_size = be32(header + 8);
  int commits = 0;
  std::vector<char> page(page_size);
  for (unsigned char frame[24]; in.read(reinterpret_cast<char*>(frame), sizeof frame);) {
    if (be32(frame + 8) != be32(header + 16) || be32(frame + 12) != be32(header + 20)) break;
    if (be32(frame + 4) != 0) ++commits;
    if (!in.read(page.data(), page_size)) break;
  }
  return commits;
}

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
