#include "sqlite_functions.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::db {
namespace {

// Julian day number of the Unix epoch, in milliseconds.
constexpr sqlite3_int64 kUnixEpochJdMs = 210866760000000LL;

bool is_subsec_modifier(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p && (sqlite3_stricmp(p, "subsec") == 0 || sqlite3_stricmp(p, "subsecond") == 0);
}

void unixepoch_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  bool subsec = false;
  std::vector<sqlite3_value*> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && is_subsec_modifier(argv[i])) {
      subsec = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  std::string sql = "SELECT julianday(";
  for (std::size_t i = 0; i < args.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";

  sqlite3* db = sqlite3_context_db_handle(ctx);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    sqlite3_finalize(stmt);
    return;
  }
  for (std::size_t i = 0; i < args.size(); ++i) sqlite3_bind_value(stmt, static_cast<int>(i) + 1, args[i]);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    // julianday() returns the engine's millisecond day count divided by
    // 86400000; multiplying back and rounding recovers it exactly.
    const double jd = sqlite3_column_double(stmt, 0);
    const auto jd_ms = static_cast<sqlite3_int64>(std::llround(jd * 86400000.0));
    if (subsec) {
      sqlite3_result_double(ctx, static_cast<double>(jd_ms - kUnixEpochJdMs) / 1000.0);
    } else {
      sqlite3_result_int64(ctx, jd_ms / 1000 - kUnixEpochJdMs / 1000);
    }
  } else if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
  }
  sqlite3_finalize(stmt);
}

}  // namespace

std::expected<void, DbError> register_connection_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "unixepoch", -1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                            unixepoch_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(DbError::query(std::string("could not register unixepoch: ") + sqlite3_errmsg(db), rc));
  }
  return {};
}

}  // namespace kalvex::db
