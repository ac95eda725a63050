#include "kalvexcore-db/connection.hpp"

#include <cstring>
#include <limits>

#include "kalvexcore-common/text.hpp"
#include "sqlite_functions.hpp"

namespace kalvex::db {

namespace {

std::string_view storage_class_name(int c) {
  switch (c) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

DbError sqlite_error(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError::query("error returned from database: (code: " + std::to_string(code) + ") " + msg, code);
}

}  // namespace

// ---- Row --------------------------------------------------------------------

int Row::find_column(std::string_view name, int hint) const {
  if (names_ && !names_->empty()) {
    const int n = static_cast<int>(names_->size());
    if (hint >= 0 && hint < n && (*names_)[hint] == name) return hint;
    for (int i = 0; i < n; ++i) {
      if ((*names_)[i] == name) return i;
    }
    return -1;
  }
  const int n = sqlite3_column_count(stmt_);
  if (hint >= 0 && hint < n) {
    const char* h = sqlite3_column_name(stmt_, hint);
    if (h && name == h) return hint;
  }
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return -1;
}

// ---- RowReader ----------------------------------------------------------------

void RowReader::fail(std::string_view column, std::string_view what) {
  if (error_) return;
  error_ = DbError::query("error occurred while decoding column \"" + std::string(column) + "\": " + std::string(what));
}

int RowReader::locate(std::string_view column) {
  if (error_) return -1;
  const int idx = row_.find_column(column, hint_);
  if (idx < 0) {
    error_ = DbError::query("no column found for name: " + std::string(column));
    return -1;
  }
  hint_ = idx + 1;
  return idx;
}

bool RowReader::expect_class(int index, std::string_view column, int storage_class, std::string_view expected) {
  const int actual = row_.storage_class(index);
  if (actual == storage_class) return true;
  fail(column, "mismatched types; expected " + std::string(expected) + ", found " +
                   std::string(storage_class_name(actual)));
  return false;
}

std::string RowReader::text_at(int index) {
  if (error_) return {};
  // The column's name is only looked up for an error message.
  auto column = [&] {
    const char* name = sqlite3_column_name(row_.raw(), index);
    return std::string_view(name ? name : "?");
  };
  // The class, the bytes and the length from one handle on the value: each
  // sqlite3_column_* call finds the column and settles the connection's error
  // state again, a large share of reading a page of rows. The handle is one
  // SQLite does not lock, which is sound here: a connection is only ever
  // used by the one thread holding it.
  sqlite3_value* value = sqlite3_column_value(row_.raw(), index);
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    expect_class(index, column(), SQLITE_TEXT, "TEXT");
    return {};
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int n = sqlite3_value_bytes(value);
  std::string_view v(p ? p : "", static_cast<std::size_t>(n));
  if (!text::is_utf8(v)) {
    fail(column(), "invalid UTF-8 in TEXT value");
    return {};
  }
  return std::string(v);
}

std::string RowReader::text(std::string_view column) {
  const int idx = locate(column);
  if (idx < 0) return {};
  return text_at(idx);
}

std::optional<std::string> RowReader::opt_text(std::string_view column) {
  const int idx = locate(column);
  if (idx < 0) return std::nullopt;
  return opt_text_at(idx);
}

std::optional<std::string> RowReader::opt_text_at(int index) {
  if (error_ || row_.storage_class(index) == SQLITE_NULL) return std::nullopt;
  return text_at(index);
}

std::int64_t RowReader::i64_at(int index) {
  if (error_) return 0;
  sqlite3_value* value = sqlite3_column_value(row_.raw(), index);  // see text_at
  if (sqlite3_value_type(value) != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(row_.raw(), index);
    expect_class(index, name ? name : "?", SQLITE_INTEGER, "INTEGER");
    return 0;
  }
  return sqlite3_value_int64(value);
}

std::optional<std::int64_t> RowReader::opt_i64_at(int index) {
  if (error_ || row_.storage_class(index) == SQLITE_NULL) return std::nullopt;
  return i64_at(index);
}

std::int64_t RowReader::i64(std::string_view column) {
  const int idx = locate(column);
  if (idx < 0) return 0;
  return i64_at(idx);
}

std::optional<std::int64_t> RowReader::opt_i64(std::string_view column) {
  const int idx = locate(column);
  if (idx < 0) return std::nullopt;
  return opt_i64_at(idx);
}

std::int32_t RowReader::i32(std::string_view column) {
  const std::int64_t v = i64(column);
  if (error_) return 0;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    fail(column, "value " + std::to_string(v) + " out of range for a 32-bit integer");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

bool RowReader::flag(std::string_view column) { return i64(column) != 0; }

std::optional<std::vector<std::uint8_t>> RowReader::opt_blob(std::string_view column) {
  const int idx = locate(column);
  if (idx < 0) return std::nullopt;
  const int cls = row_.storage_class(idx);
  if (cls == SQLITE_NULL) return std::nullopt;
  if (cls != SQLITE_BLOB && cls != SQLITE_TEXT) {
    fail(column, "mismatched types; expected BLOB, found " + std::string(storage_class_name(cls)));
    return std::nullopt;
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row_.raw(), idx));
  const int n = sqlite3_column_bytes(row_.raw(), idx);
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- binding --------------------------------------------------------------------

namespace detail {
void bind_text(sqlite3_stmt* stmt, int index, std::string_view value, sqlite3_destructor_type d) {
  sqlite3_bind_text64(stmt, index, value.data() ? value.data() : "", value.size(), d, SQLITE_UTF8);
}
void bind_blob(sqlite3_stmt* stmt, int index, Blob value, sqlite3_destructor_type d) {
  static const std::uint8_t empty = 0;
  sqlite3_bind_blob64(stmt, index, value.data() ? value.data() : &empty, value.size(), d);
}
}  // namespace detail

// ---- Statement --------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_), names_(std::move(other.names_)) {
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (cached_) {
    conn_->release(cached_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Row Statement::row() const {
  // A run's columns are fixed once it has stepped (a re-prepare happens only
  // at the start of a run), so the names are read at its first row.
  if (names_.empty()) {
    const int n = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names_.emplace_back(name ? name : "");
    }
  }
  return Row(stmt_, &names_);
}

void Statement::reset() {
  names_.clear();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::expected<bool, DbError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  names_.clear();  // the run is over; a later step starts a new one
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset reports the statement's own error code; read the
  // connection's message before anything else can change it.
  DbError e = sqlite_error(conn_->raw(), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<std::uint64_t, DbError> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(conn_->raw()));
}

// ---- Connection -----------------------------------------------------------------------

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  index_.clear();
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::filesystem::path& path,
                                                                     const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (auto r = register_connection_functions(db); !r) return std::unexpected(r.error());
  // The journal mode reads the file header: a file that is not a database
  // fails here, at open, rather than at the first query.
  if (options.wal && !options.read_only) {
    if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());
  } else {
    if (auto r = conn->execute_batch("PRAGMA schema_version"); !r) return std::unexpected(r.error());
  }
  if (auto r = conn->execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

DbError Connection::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

std::expected<Statement, DbError> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  if (!stmt) return std::unexpected(DbError::query("statement is empty: " + std::string(sql)));
  return Statement(this, stmt, nullptr);
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (cache_capacity_ == 0) return prepare_uncached(sql);
  if (auto it = index_.find(sql); it != index_.end()) {
    auto entry = it->second;
    if (entry->in_use) return prepare_uncached(sql);
    cache_.splice(cache_.begin(), cache_, entry);
    entry->in_use = true;
    return Statement(this, entry->stmt, &*entry);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  if (!stmt) return std::unexpected(DbError::query("statement is empty: " + std::string(sql)));
  // Evict the least recently used statement that nobody holds.
  if (cache_.size() >= cache_capacity_) {
    for (auto it = std::prev(cache_.end());; --it) {
      if (!it->in_use) {
        index_.erase(std::string_view(it->sql));
        sqlite3_finalize(it->stmt);
        cache_.erase(it);
        break;
      }
      if (it == cache_.begin()) break;
    }
  }
  if (cache_.size() >= cache_capacity_) return Statement(this, stmt, nullptr);
  cache_.push_front(detail::CachedStatement{std::string(sql), stmt, true});
  index_.emplace(std::string_view(cache_.front().sql), cache_.begin());
  return Statement(this, stmt, &cache_.front());
}

void Connection::release(detail::CachedStatement* entry) { entry->in_use = false; }

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string; migration texts are not.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_);
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(
        DbError::query("error returned from database: (code: " + std::to_string(code) + ") " + msg, code));
  }
  return {};
}

std::expected<std::optional<std::int64_t>, DbError> Connection::scalar_i64(Statement& st) {
  auto more = st.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::int64_t>();
  const Row row = st.row();
  RowReader r(row);
  auto v = r.opt_i64_at(0);
  if (!r.ok()) return std::unexpected(*r.error());
  return v;
}

bool Connection::rollback_if_needed() noexcept {
  if (sqlite3_get_autocommit(db_) != 0) return true;
  // Statements still stepping would keep the transaction alive.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

}  // namespace kalvex::db
