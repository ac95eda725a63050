#pragma once
// The row forms of the feedback diagnostics report: one result row of a
// report statement in, one JSON object out, or the column-decode error of the
// first column that cannot be read. Columns are read by name in the order the
// form fixes; NULL reads as "" / 0 / false where a column is not optional.
// Called on the blocking pool, inside the statement's `Database::run` body.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/error.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db::diagnostics_rows {

using RowJson = std::expected<json, DbError>;
using Mapper = std::function<RowJson(const Row&)>;
using Binds = std::vector<detail::SqlValue>;

template <class... A>
Binds binds(A... values) {
  Binds out;
  (out.push_back(detail::to_sql_value(std::move(values))), ...);
  return out;
}

// A RowReader with the report's reading rules: NULL in a non-optional column
// gives "", 0 or false instead of failing; every other storage class than the
// one read fails, and the first failure is kept.
class DiagReader {
 public:
  explicit DiagReader(const Row& row) : r_(row) {}
  std::string text(std::string_view column);
  std::optional<std::string> opt_text(std::string_view column) { return r_.opt_text(column); }
  std::int64_t i64(std::string_view column) { return r_.opt_i64(column).value_or(0); }
  std::optional<std::int64_t> opt_i64(std::string_view column) { return r_.opt_i64(column); }
  bool flag(std::string_view column) { return i64(column) != 0; }
  bool ok() const { return r_.ok(); }
  const std::optional<DbError>& error() const { return r_.error(); }
  RowJson finish(json&& value) { return r_.finish(std::move(value)); }

 private:
  RowReader r_;
};

// One column of a form: how it is read and under which key it is written.
struct Field {
  enum class Kind {
    Text,        // string
    OptText,     // string or null
    I64,         // integer
    OptI64,      // integer or null
    Flag,        // boolean
    OptFlag,     // null, or true for any non-zero integer
    CountOr0,    // integer, NULL as 0
    ArrayCount,  // json_array_count of the column's text
    CharCount,   // characters of the column's text
  };
  std::string_view key;
  Kind kind;
  std::string_view column = {};  // the key when empty
};

// Reads the fields in order into `out`.
void read_fields(DiagReader& r, json& out, std::span<const Field> fields);
inline void read_fields(DiagReader& r, json& out, std::initializer_list<Field> fields) {
  read_fields(r, out, std::span<const Field>(fields.begin(), fields.size()));
}

RowJson error_message_row(const Row& row);
RowJson failure_detail_row(const Row& row);
RowJson error_sample_row(const Row& row);
RowJson recent_error_row(const Row& row);
RowJson session_message_sample_row(const Row& row);
RowJson global_message_sample_row(const Row& row);
RowJson conversation_summary_row(const Row& row, std::string_view anchor_id);
RowJson group_count_row(const Row& row);
RowJson team_group_row(const Row& row);
RowJson provider_row(const Row& row);
RowJson agent_health_row(const Row& row);
RowJson agent_metadata_row(const Row& row);
RowJson assistant_snapshot_row(const Row& row);
RowJson acp_session_row(const Row& row);
RowJson mcp_server_row(const Row& row);
RowJson preference_row(const Row& row);
RowJson system_settings_row(const Row& row);
RowJson conversation_section_row(const Row& row);
RowJson team_record_row(const Row& row);
RowJson workspace_conversation_row(const Row& row);
RowJson workspace_team_row(const Row& row);

// Every row of the statement through `map`, as a JSON array; the first
// failing row fails the list.
RowJson map_all(Connection& c, std::string_view sql, const Binds& values, const Mapper& map);
// The first row through `map`, or JSON null when there is none.
RowJson map_one(Connection& c, std::string_view sql, const Binds& values, const Mapper& map);
using RowVisitor = std::function<std::expected<void, DbError>(const Row&)>;
// Calls `f` with every row in order; the first failure ends the walk.
std::expected<void, DbError> visit_rows(Connection& c, std::string_view sql, const Binds& values, const RowVisitor& f);
// Calls `f` with the first row, if any; `f` reports the row's read failure.
std::expected<void, DbError> with_first_row(Connection& c, std::string_view sql, const Binds& values,
                                            const std::function<std::expected<void, DbError>(const Row&)>& f);

}  // namespace kalvex::db::diagnostics_rows
