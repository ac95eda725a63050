#pragma once
// Reads the structure of a database back out of SQLite (table_info,
// foreign_key_list, index lists and the CHECK clauses of the stored
// definitions) into plain values that tests compare.
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db_test_support.hpp"

namespace kalvex::db::testing {

struct ColumnInfo {
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> dflt;
  int pk = 0;
  bool operator==(const ColumnInfo&) const = default;
};

struct ForeignKeyInfo {
  std::string from;
  std::string table;
  std::string to;
  std::string on_delete;
  bool operator==(const ForeignKeyInfo&) const = default;
  auto operator<=>(const ForeignKeyInfo&) const = default;
};

struct IndexInfo {
  std::string table;
  bool unique = false;
  std::string on;     // the text between the parentheses after ON <table>
  std::string where;  // partial index condition, or empty
  bool operator==(const IndexInfo&) const = default;
};

struct TableInfo {
  std::vector<ColumnInfo> columns;
  std::set<ForeignKeyInfo> foreign_keys;
  std::set<std::string> checks;
  std::set<std::string> unique_constraints;  // "a, b"
  bool operator==(const TableInfo&) const = default;
};

struct SchemaInfo {
  std::map<std::string, TableInfo> tables;
  std::map<std::string, IndexInfo> indexes;
  bool operator==(const SchemaInfo&) const = default;
};

inline std::string normalize_ws(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != '(' && c != ')') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The balanced-parenthesis text starting at `open` (which is '('), without
// the outer parentheses.
inline std::string balanced(std::string_view s, std::size_t open) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return std::string(s.substr(open + 1, i - open - 1));
  }
  return std::string(s.substr(open + 1));
}

inline std::set<std::string> check_clauses(std::string_view sql) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while ((pos = sql.find("CHECK", pos)) != std::string_view::npos) {
    const auto open = sql.find('(', pos);
    out.insert(normalize_ws(balanced(sql, open)));
    pos = open + 1;
  }
  return out;
}

inline SchemaInfo dump_schema(Connection& c) {
  SchemaInfo info;
  for (const auto& table : column_texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    TableInfo t;
    auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    st->bind(1, table);
    (void)st->for_each([&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      ColumnInfo col;
      col.name = r.text("name");
      col.type = r.text("type");
      col.notnull = r.flag("notnull");
      col.dflt = r.opt_text("dflt_value");
      col.pk = static_cast<int>(r.i64("pk"));
      t.columns.push_back(col);
      return {};
    });
    auto fk = c.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)");
    fk->bind(1, table);
    (void)fk->for_each([&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      ForeignKeyInfo f{r.text("from"), r.text("table"), r.opt_text("to").value_or(""), r.text("on_delete")};
      t.foreign_keys.insert(f);
      return {};
    });
    auto sql = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    sql->bind(1, table);
    if (sql->step().value_or(false)) {
      RowReader r(sql->row());
      t.checks = check_clauses(r.text("sql"));
    }
    sql->reset();
    auto uq = c.prepare(
        "SELECT (SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_index_info(il.name) ORDER BY seqno)) "
        "AS cols FROM pragma_index_list(?) AS il WHERE il.origin = 'u'");
    uq->bind(1, table);
    (void)uq->for_each([&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      t.unique_constraints.insert(r.text("cols"));
      return {};
    });
    info.tables.emplace(table, std::move(t));
  }
  auto idx = c.prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  (void)idx->for_each([&](const Row& row) -> std::expected<void, DbError> {
    RowReader r(row);
    const std::string name = r.text("name");
    IndexInfo i;
    i.table = r.text("tbl_name");
    const std::string sql = r.text("sql");
    i.unique = sql.find("CREATE UNIQUE INDEX") == 0;
    const auto on = sql.find(" ON ");
    i.on = normalize_ws(balanced(sql, sql.find('(', on)));
    if (const auto w = sql.find(" WHERE "); w != std::string::npos) i.where = normalize_ws(sql.substr(w + 7));
    info.indexes.emplace(name, i);
    return {};
  });
  return info;
}

}  // namespace kalvex::db::testing
