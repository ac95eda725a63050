// The connection layer: strict decoding by storage class, the statement
// cache, transactions, error codes and the unixepoch function.
#include <gtest/gtest.h>

#include <chrono>

#include "db_test_support.hpp"
#include "kalvexcore-db/models.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "c.db");
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
  }
  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

// One column `v` holding what the SQL expression gives, read by one reader call.
struct DecodeCase {
  const char* name;
  const char* value_sql;
  std::function<std::optional<std::string>(RowReader&)> read;  // the decoded value as text, for comparison
  std::optional<std::string> expected;                         // nothing: the decode fails
  const char* error_part;
};

TEST_F(ConnectionTest, DecodingChecksTheStorageClass) {
  auto as_text = [](auto v) -> std::optional<std::string> {
    if constexpr (std::is_same_v<decltype(v), std::string>) return v;
    else if constexpr (std::is_same_v<decltype(v), bool>) return v ? "true" : "false";
    else return std::to_string(v);
  };
  const DecodeCase cases[] = {
      {"integer", "42", [&](RowReader& r) { return as_text(r.i64("v")); }, "42", nullptr},
      {"real in an integer field", "1700000000000.5", [&](RowReader& r) { return as_text(r.i64("v")); }, std::nullopt,
       "mismatched types; expected INTEGER, found REAL"},
      {"text in an integer field", "'12'", [&](RowReader& r) { return as_text(r.i64("v")); }, std::nullopt,
       "mismatched types; expected INTEGER, found TEXT"},
      {"null in a required field", "NULL", [&](RowReader& r) { return as_text(r.i64("v")); }, std::nullopt,
       "expected INTEGER, found NULL"},
      {"null in an optional field", "NULL",
       [&](RowReader& r) { auto v = r.opt_i64("v"); return v ? as_text(*v) : std::optional<std::string>("absent"); },
       "absent", nullptr},
      {"text", "'héllo'", [&](RowReader& r) { return as_text(r.text("v")); }, "héllo", nullptr},
      {"invalid UTF-8 in text", "CAST(X'68FF' AS TEXT)", [&](RowReader& r) { return as_text(r.text("v")); },
       std::nullopt, "invalid UTF-8 in TEXT value"},
      {"surrogate in text", "CAST(X'EDA080' AS TEXT)", [&](RowReader& r) { return as_text(r.text("v")); },
       std::nullopt, "invalid UTF-8"},
      {"overlong in text", "CAST(X'C0AF' AS TEXT)", [&](RowReader& r) { return as_text(r.text("v")); },
       std::nullopt, "invalid UTF-8"},
      {"number in a text field", "5", [&](RowReader& r) { return as_text(r.text("v")); }, std::nullopt,
       "mismatched types; expected TEXT, found INTEGER"},
      {"blob in a text field", "X'41'", [&](RowReader& r) { return as_text(r.text("v")); }, std::nullopt,
       "found BLOB"},
      {"flag 2", "2", [&](RowReader& r) { return as_text(r.flag("v")); }, "true", nullptr},
      {"flag 0", "0", [&](RowReader& r) { return as_text(r.flag("v")); }, "false", nullptr},
      {"flag as real", "1.0", [&](RowReader& r) { return as_text(r.flag("v")); }, std::nullopt, "found REAL"},
      {"32-bit at its limit", "-2147483648", [&](RowReader& r) { return as_text(r.i32("v")); }, "-2147483648", nullptr},
      {"32-bit out of range", "2147483648", [&](RowReader& r) { return as_text(r.i32("v")); }, std::nullopt,
       "out of range for a 32-bit integer"},
      {"blob from text bytes", "CAST(X'FFFE' AS TEXT)",
       [&](RowReader& r) { auto b = r.opt_blob("v"); return as_text(static_cast<std::int64_t>(b->size())); }, "2",
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = conn_->prepare(std::string("SELECT ") + tc.value_sql + " AS v");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    const Row row = st->row();
    RowReader r(row);
    auto got = tc.read(r);
    if (tc.expected) {
      ASSERT_TRUE(r.ok()) << r.error()->message();
      EXPECT_EQ(got, tc.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->kind(), DbError::Kind::Query);
      EXPECT_NE(r.error()->message().find(tc.error_part), std::string::npos) << r.error()->message();
      EXPECT_NE(r.error()->message().find("column \"v\""), std::string::npos) << r.error()->message();
    }
  }
}

TEST_F(ConnectionTest, RowModelsReadByNameAndStopAtTheFirstBadColumn) {
  exec(*conn_, "CREATE TABLE t (id TEXT, username TEXT, email TEXT, password_hash TEXT, avatar_path TEXT, "
               "jwt_secret TEXT, created_at INTEGER, updated_at INTEGER, last_login INTEGER)");
  exec(*conn_, "INSERT INTO t VALUES ('u', 'n', NULL, 'h', NULL, NULL, 1, 2, NULL)");
  // Any column order, `*` included.
  auto u = conn_->fetch_optional<User>(
      "SELECT last_login, updated_at, created_at, jwt_secret, avatar_path, password_hash, email, username, id FROM t");
  ASSERT_TRUE(u && *u) << (u ? "no row" : u.error().message());
  EXPECT_EQ(**u, (User{"u", "n", std::nullopt, "h", std::nullopt, std::nullopt, 1, 2, std::nullopt}));

  auto missing = conn_->fetch_optional<User>("SELECT id, username FROM t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Database query failed: no column found for name: email");

  exec(*conn_, "UPDATE t SET created_at = 1.5, updated_at = 'x'");
  auto bad = conn_->fetch_all<User>("SELECT * FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"created_at\""), std::string::npos) << bad.error();
}

TEST_F(ConnectionTest, ConstraintFailuresCarryTheExtendedCode) {
  exec(*conn_, "CREATE TABLE t (id TEXT PRIMARY KEY NOT NULL, name TEXT UNIQUE, n INTEGER NOT NULL)");
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (?, ?, ?)", "a", "x", 1));
  struct Case {
    const char* sql;
    int code;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a', 'y', 1)", 1555, true},
      {"INSERT INTO t VALUES ('b', 'x', 1)", 2067, true},
      {"INSERT INTO t VALUES ('c', 'z', NULL)", 1299, false},
      {"INSERT INTO nowhere VALUES (1)", 1, false},
  };
  for (const auto& tc : cases) {
    auto r = conn_->execute(tc.sql);
    ASSERT_FALSE(r) << tc.sql;
    EXPECT_EQ(r.error().sqlite_code(), tc.code) << r.error();
    EXPECT_EQ(r.error().is_unique_violation(), tc.unique) << r.error();
  }
}

TEST_F(ConnectionTest, StatementsAreCachedUpToTheCapacity) {
  ConnectionOptions o;
  o.statement_cache_capacity = 3;
  auto c = Connection::open(dir_ / "cache.db", o);
  ASSERT_TRUE(c);
  sqlite3_stmt* first = nullptr;
  {
    auto st = (*c)->prepare("SELECT 1");
    first = st->raw();
  }
  {
    auto again = (*c)->prepare("SELECT 1");
    EXPECT_EQ(again->raw(), first);
    // The cached copy is in use: the same text gets a statement of its own.
    auto nested = (*c)->prepare("SELECT 1");
    EXPECT_NE(nested->raw(), first);
    EXPECT_TRUE(nested->step().value_or(false));
  }
  for (int i = 2; i < 10; ++i) ASSERT_TRUE((*c)->prepare("SELECT " + std::to_string(i)));
  EXPECT_EQ((*c)->cached_statement_count(), 3u);
  // A statement dropped mid-result is reset, so it holds no read transaction.
  {
    auto st = (*c)->prepare("SELECT value FROM json_each('[1,2,3]')");
    ASSERT_TRUE(st->step().value_or(false));
  }
  EXPECT_EQ(sqlite3_next_stmt((*c)->raw(), nullptr) != nullptr, true);
  for (sqlite3_stmt* s = sqlite3_next_stmt((*c)->raw(), nullptr); s; s = sqlite3_next_stmt((*c)->raw(), s)) {
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
  }
}

TEST_F(ConnectionTest, TransactionsCommitOnValueAndRollBackOnErrorOrException) {
  exec(*conn_, "CREATE TABLE t (x INTEGER)");
  auto ok = conn_->transaction(TransactionKind::Deferred, [](Connection& c) -> std::expected<int, DbError> {
    if (auto r = c.execute("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto failed = conn_->transaction(TransactionKind::Immediate, [](Connection& c) -> std::expected<void, DbError> {
    (void)c.execute("INSERT INTO t VALUES (2)");
    return std::unexpected(DbError::not_found("task 9"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Record not found: task 9");
  EXPECT_THROW(
      (void)conn_->transaction(TransactionKind::Deferred,
                               [](Connection& c) -> std::expected<void, DbError> {
                                 (void)c.execute("INSERT INTO t VALUES (3)");
                                 throw std::runtime_error("boom");
                               }),
      std::runtime_error);
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(column_texts(*conn_, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST_F(ConnectionTest, UnixepochUnderstandsSubsecAndOtherwiseBehavesAsBuiltIn) {
  struct Case {
    const char* expr;
    const char* expected;  // SQL text of typeof and value
  };
  const Case cases[] = {
      {"unixepoch('2023-01-01 00:00:00.5', 'subsec')", "real|1672531200.5"},
      {"unixepoch('2023-01-01 00:00:00.5', 'SUBSECOND')", "real|1672531200.5"},
      {"unixepoch('2023-01-01 00:00:00.5')", "integer|1672531200"},
      {"unixepoch('2023-01-01', '+1 day')", "integer|1672617600"},
      {"unixepoch('2023-01-01', 'subsec', '+1 hour', 'start of day')", "real|1672531200.0"},
      {"unixepoch(1672531200.25, 'unixepoch', 'subsec')", "real|1672531200.25"},
      {"unixepoch('1969-12-31 23:59:59')", "integer|-1"},
      {"unixepoch('not a date')", "null|<null>"},
      {"unixepoch('2023-01-01', 'no such modifier')", "null|<null>"},
      {"unixepoch(NULL)", "null|<null>"},
  };
  for (const auto& tc : cases) {
    const std::string sql = std::string("SELECT typeof(") + tc.expr + ") || '|' || IFNULL(CAST(" + tc.expr +
                            " AS TEXT), '<null>')";
    EXPECT_EQ(column_texts(*conn_, sql), std::vector<std::string>{tc.expected}) << tc.expr;
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(scalar(*conn_, "SELECT CAST(round(unixepoch('now', 'subsec') * 1000) AS INTEGER)")),
              static_cast<double>(now_ms), 5000.0);
  EXPECT_NEAR(static_cast<double>(scalar(*conn_, "SELECT unixepoch()")), now_ms / 1000.0, 5.0);
}

}  // namespace
}  // namespace kalvex::db
