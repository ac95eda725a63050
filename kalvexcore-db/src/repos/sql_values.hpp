#pragma once
// Statements whose text is built at run time: partial updates that name only
// the columns a caller changes, and IN lists with one placeholder per value.
// Their values are collected beside the text and bound in the same order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvexcore-common/patch.hpp"
#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::db::detail {

using SqlValue = std::variant<Null, std::int64_t, std::string>;

inline SqlValue to_sql_value(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue to_sql_value(std::int64_t v) { return v; }
inline SqlValue to_sql_value(std::string v) { return v; }
template <class T>
SqlValue to_sql_value(std::optional<T> v) {
  if (!v) return Null{};
  return to_sql_value(std::move(*v));
}

// "column = ?" assignments of a partial UPDATE, in the order they are added.
class Assignments {
 public:
  template <class T>
  void add(std::string_view column, T value) {
    if (!text_.empty()) text_ += ", ";
    text_ += column;
    text_ += " = ?";
    values_.push_back(to_sql_value(std::move(value)));
  }
  // Adds the assignment only when the member is present.
  template <class T>
  void add_if(std::string_view column, std::optional<T> member) {
    if (member) add(column, std::move(*member));
  }
  // Adds NULL for a clearing member, the value for a setting one.
  template <class T>
  void add_if(std::string_view column, Patch<T> member) {
    if (member.is_clear()) add(column, std::optional<T>());
    if (member.is_set()) add(column, std::move(member.value()));
  }
  // An assignment without a bound value ("run_count = run_count + 1").
  void add_expression(std::string_view assignment) {
    if (!text_.empty()) text_ += ", ";
    text_ += assignment;
  }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  std::vector<SqlValue>& values() { return values_; }

 private:
  std::string text_;
  std::vector<SqlValue> values_;
};

// n placeholders joined by `separator` ("?, ?, ?").
inline std::string placeholders(std::size_t n, std::string_view separator) {
  std::string out;
  out.reserve(n * (1 + separator.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

enum class Cache { Skip, Keep };

// Prepares a statement whose text varies from call to call and binds the
// values to its parameters 1..N. Not cached unless the caller knows the
// texts are few (Cache::Keep).
inline std::expected<Statement, DbError> prepare_with(Connection& c, std::string_view sql,
                                                      const std::vector<SqlValue>& values,
                                                      Cache cache = Cache::Skip) {
  auto st = cache == Cache::Keep ? c.prepare(sql) : c.prepare_uncached(sql);
  if (!st) return st;
  int index = 0;
  for (const auto& v : values) {
    ++index;
    std::visit([&](const auto& x) { st->bind(index, x); }, v);
  }
  return st;
}

// Rows of a statement that returns what it wrote (RETURNING): stepped to the
// end, so the change is complete and any failure is seen here.
template <RowModel T, class... A>
std::expected<std::optional<T>, DbError> fetch_returning(Connection& c, std::string_view sql, const A&... args) {
  auto rows = c.fetch_all<T>(sql, args...);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

// A partial update: "UPDATE <table> SET <assignments>, updated_at = ? WHERE
// id = ?" with the current time; no row with the id is the error `missing()`.
template <class Missing>
std::expected<void, DbError> update_by_id(Connection& c, std::string_view table, Assignments& set,
                                          const std::string& id, std::int64_t now, Missing missing) {
  set.add("updated_at", now);
  set.values().push_back(id);
  auto st = prepare_with(c, "UPDATE " + std::string(table) + " SET " + set.text() + " WHERE id = ?", set.values());
  if (!st) return std::unexpected(st.error());
  auto changed = st->execute();
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(missing());
  return {};
}

// One statement whose changed-row count does not matter.
template <class... A>
std::expected<void, DbError> execute_only(Connection& c, std::string_view sql, const A&... args) {
  auto changed = c.execute(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// One statement that must change a row; otherwise the error `missing()`
// makes (a NotFound naming the record).
template <class Missing, class... A>
std::expected<void, DbError> execute_changing(Connection& c, Missing missing, std::string_view sql, const A&... args) {
  auto changed = c.execute(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(missing());
  return {};
}

// Whether the statement changed any row / exactly one row.
template <class... A>
std::expected<bool, DbError> execute_changed_any(Connection& c, std::string_view sql, const A&... args) {
  auto changed = c.execute(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}
template <class... A>
std::expected<bool, DbError> execute_changed_one(Connection& c, std::string_view sql, const A&... args) {
  auto changed = c.execute(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// The row a write just stored, read back by its key; no row is the error
// `missing()` makes.
template <RowModel T, class K, class Missing>
std::expected<T, DbError> read_back(Connection& c, std::string_view sql, const K& key, Missing missing) {
  auto row = c.fetch_optional<T>(sql, key);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(missing());
  return std::move(**row);
}

// Merging a patch into a stored row: a present member replaces the value.
template <class T>
void assign_if_present(T& stored, std::optional<T>& member) {
  if (member) stored = std::move(*member);
}
template <class T>
void assign_if_present(std::optional<T>& stored, Patch<T>& member) {
  if (member.is_clear()) stored.reset();
  if (member.is_set()) stored = std::move(member.value());
}

// A failure SQLite itself reported with one of these extended result codes.
inline bool has_sqlite_code(const DbError& e, std::initializer_list<int> codes) {
  if (e.kind() != DbError::Kind::Query) return false;
  for (int code : codes) {
    if (e.sqlite_code() == code) return true;
  }
  return false;
}

}  // namespace kalvex::db::detail
