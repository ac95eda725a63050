#pragma once
// A thin layer over the sqlite3 C API: one connection with its cache of
// prepared statements, bound parameters, and strict decoding of columns by
// name. Every call blocks; callers run it on the blocking pool (see
// database.hpp, which hands out pooled connections).
#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// SQL NULL as a bind argument.
struct Null {};
inline constexpr Null null{};

using Blob = std::span<const std::uint8_t>;

class Connection;
class Statement;

// The current result row of a statement. Valid until the statement steps
// again or is reset.
class Row {
 public:
  int column_count() const { return sqlite3_column_count(stmt_); }
  // Index of the result column with this name, or -1. `hint` is tried first
  // (columns are usually read in result order).
  int find_column(std::string_view name, int hint = 0) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int storage_class(int index) const { return sqlite3_column_type(stmt_, index); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Statement;
  Row(sqlite3_stmt* stmt, const std::vector<std::string>* names) : stmt_(stmt), names_(names) {}
  sqlite3_stmt* stmt_;
  // The result's column names, read once per run of the statement: looking
  // them up in SQLite for every field of every row is most of the cost of
  // decoding by name.
  const std::vector<std::string>* names_;
};

// Decodes the columns of one row by name, checking the storage class: a
// text field takes only TEXT that is valid UTF-8, an integer or flag field
// only INTEGER (a REAL fails), a blob field BLOB or TEXT bytes. The first
// failing column is kept and every later read returns a default value, so
// a row model reads its fields in order and asks `finish` at the end:
//
//   RowReader r(row);
//   User u{.id = r.text("id"), .email = r.opt_text("email"), ...};
//   return r.finish(std::move(u));
class RowReader {
 public:
  explicit RowReader(Row row) : row_(row) {}

  std::string text(std::string_view column);
  std::optional<std::string> opt_text(std::string_view column);
  std::int64_t i64(std::string_view column);
  std::optional<std::int64_t> opt_i64(std::string_view column);
  // A signed 32-bit field: a stored value outside the range fails.
  std::int32_t i32(std::string_view column);
  // A flag: 0 is false, any other integer true.
  bool flag(std::string_view column);
  std::optional<std::vector<std::uint8_t>> opt_blob(std::string_view column);

  // The same reads by result index, for queries that select an expression.
  std::int64_t i64_at(int index);
  std::optional<std::int64_t> opt_i64_at(int index);
  std::string text_at(int index);
  std::optional<std::string> opt_text_at(int index);

  bool ok() const { return !error_.has_value(); }
  const std::optional<DbError>& error() const { return error_; }

  template <class T>
  std::expected<T, DbError> finish(T&& value) {
    if (error_) return std::unexpected(*error_);
    return std::forward<T>(value);
  }

 private:
  // Returns the column index or -1 after recording the error.
  int locate(std::string_view column);
  bool expect_class(int index, std::string_view column, int storage_class, std::string_view expected);
  void fail(std::string_view column, std::string_view what);

  Row row_;  // a handle on the statement: cheap to copy, safe to build from a temporary
  int hint_ = 0;
  std::optional<DbError> error_;
};

// A row model is any type with `static std::expected<T, DbError> from_row(const Row&)`.
template <class T>
concept RowModel = requires(const Row& row) {
  { T::from_row(row) } -> std::same_as<std::expected<T, DbError>>;
};

namespace detail {
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Destructor argument: SQLITE_STATIC when the value outlives the statement's
// use, SQLITE_TRANSIENT otherwise.
void bind_text(sqlite3_stmt* stmt, int index, std::string_view value, sqlite3_destructor_type d);
void bind_blob(sqlite3_stmt* stmt, int index, Blob value, sqlite3_destructor_type d);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void bind_one(sqlite3_stmt* stmt, int index, const T& value, sqlite3_destructor_type d) {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_optional<U>::value) {
    if (value) {
      bind_one(stmt, index, *value, d);
    } else {
      sqlite3_bind_null(stmt, index);
    }
  } else if constexpr (std::is_same_v<U, Null> || std::is_same_v<U, std::nullopt_t> ||
                       std::is_same_v<U, std::nullptr_t>) {
    sqlite3_bind_null(stmt, index);
  } else if constexpr (std::is_same_v<U, bool>) {
    sqlite3_bind_int64(stmt, index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    sqlite3_bind_double(stmt, index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    bind_text(stmt, index, std::string_view(value), d);
  } else if constexpr (std::is_convertible_v<const U&, Blob>) {
    bind_blob(stmt, index, Blob(value), d);
  } else {
    static_assert(sizeof(U) == 0, "no SQLite binding for this type");
  }
}
}  // namespace detail

// A prepared statement borrowed from the connection's cache (or owned, for
// uncached ones). Destroying it resets the statement and clears its
// bindings, so a cached statement never keeps a read transaction open.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index; values are copied.
  template <class T>
  Statement& bind(int index, const T& value) {
    detail::bind_one(stmt_, index, value, SQLITE_TRANSIENT);
    return *this;
  }
  // Binds the arguments to parameters 1..N; values are copied.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (detail::bind_one(stmt_, ++i, args, SQLITE_TRANSIENT), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  std::expected<bool, DbError> step();
  Row row() const;
  // Runs to completion; returns the number of rows changed.
  std::expected<std::uint64_t, DbError> execute();
  template <RowModel T>
  std::expected<std::vector<T>, DbError> fetch_all();
  template <RowModel T>
  std::expected<std::optional<T>, DbError> fetch_optional();
  // Calls f(const Row&) -> std::expected<void, DbError> for each row.
  template <class F>
  std::expected<void, DbError> for_each(F&& f);

  void reset();
  sqlite3_stmt* raw() const { return stmt_; }
  std::string_view sql() const { return sqlite3_sql(stmt_); }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, detail::CachedStatement* cached)
      : conn_(conn), stmt_(stmt), cached_(cached) {}

  Connection* conn_;
  sqlite3_stmt* stmt_;
  detail::CachedStatement* cached_;  // null: owned, finalized on destruction
  mutable std::vector<std::string> names_;  // of the current run; see Row
};

enum class TransactionKind {
  Deferred,   // BEGIN: locks are taken as statements need them
  Immediate,  // BEGIN IMMEDIATE: the write lock is taken at once
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  bool wal = true;
  bool create = true;
  bool read_only = false;
  std::size_t statement_cache_capacity = 100;
};

class Connection {
 public:
  // Opens (and creates, unless told otherwise) the file and applies the
  // settings. Also registers the application functions every connection
  // needs (see sqlite_functions.hpp).
  static std::expected<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& path,
                                                                  const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }

  // A statement from the cache of up to `statement_cache_capacity` entries
  // (least recently used is evicted). A statement whose cached copy is in use
  // is prepared fresh and finalized after use.
  std::expected<Statement, DbError> prepare(std::string_view sql);
  std::expected<Statement, DbError> prepare_uncached(std::string_view sql);

  // Runs every statement of a text (several statements allowed, no results).
  std::expected<void, DbError> execute_batch(std::string_view sql);

  // The arguments are bound without copying: they live until the call ends.
  template <class... A>
  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const A&... args) {
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->execute();
  }
  template <RowModel T, class... A>
  std::expected<std::vector<T>, DbError> fetch_all(std::string_view sql, const A&... args) {
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->template fetch_all<T>();
  }
  template <RowModel T, class... A>
  std::expected<std::optional<T>, DbError> fetch_optional(std::string_view sql, const A&... args) {
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->template fetch_optional<T>();
  }
  // The first column of the first row as a strict INTEGER; no row gives nothing.
  template <class... A>
  std::expected<std::optional<std::int64_t>, DbError> query_i64(std::string_view sql, const A&... args) {
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(st.error());
    return scalar_i64(*st);
  }

  // Runs f(*this) inside BEGIN / BEGIN IMMEDIATE. A value commits, an error
  // (or an exception) rolls back. f returns std::expected<T, DbError>.
  template <class F>
  auto transaction(TransactionKind kind, F&& f) -> std::invoke_result_t<F&, Connection&>;

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::size_t cached_statement_count() const { return cache_.size(); }
  // Rolls back an open transaction; reports whether the connection is clean.
  bool rollback_if_needed() noexcept;

  // A Query error from the connection's latest failure.
  DbError last_error() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class Statement;
  Connection(sqlite3* db, std::size_t cache_capacity);

  template <class... A>
  std::expected<Statement, DbError> prepare_bound(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    int i = 0;
    (detail::bind_one(st->raw(), ++i, args, SQLITE_STATIC), ...);
    return st;
  }
  static std::expected<std::optional<std::int64_t>, DbError> scalar_i64(Statement& st);
  void release(detail::CachedStatement* entry);

  sqlite3* db_;
  std::size_t cache_capacity_;
  std::list<detail::CachedStatement> cache_;  // front: most recently used
  std::unordered_map<std::string_view, std::list<detail::CachedStatement>::iterator> index_;
  std::chrono::steady_clock::time_point opened_at_;
};

// ---- templates ------------------------------------------------------------

template <RowModel T>
std::expected<std::vector<T>, DbError> Statement::fetch_all() {
  std::vector<T> out;
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = T::from_row(row());
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <RowModel T>
std::expected<std::optional<T>, DbError> Statement::fetch_optional() {
  auto more = step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>();
  auto item = T::from_row(row());
  if (!item) return std::unexpected(item.error());
  return std::optional<T>(std::move(*item));
}

template <class F>
std::expected<void, DbError> Statement::for_each(F&& f) {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    std::expected<void, DbError> r = f(row());
    if (!r) return r;
  }
}

template <class F>
auto Connection::transaction(TransactionKind kind, F&& f) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(std::is_same_v<typename R::error_type, DbError>, "a transaction body returns std::expected<T, DbError>");
  if (auto b = execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !b) {
    return R(std::unexpect, b.error());
  }
  R result = [&]() -> R {
    try {
      return f(*this);
    } catch (...) {
      rollback_if_needed();
      throw;
    }
  }();
  if (!result) {
    rollback_if_needed();
    return result;
  }
  if (auto c = execute("COMMIT"); !c) {
    rollback_if_needed();
    return R(std::unexpect, c.error());
  }
  return result;
}

}  // namespace kalvex::db
