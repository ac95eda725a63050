#include "kalvexcore-db/legacy_handoff.hpp"

#include <string>

#include "kalvexcore-common/log.hpp"

namespace kalvex::db {

std::expected<bool, DbError> ensure_legacy_handoff_column(Connection& conn, const LegacyHandoffColumn& c) {
  auto table_exists = conn.query_i64("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?", c.table);
  if (!table_exists) return std::unexpected(table_exists.error());
  if (table_exists->value_or(0) == 0) return false;
  auto column_exists = conn.query_i64("SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?", c.table, c.column);
  if (!column_exists) return std::unexpected(column_exists.error());
  if (column_exists->value_or(0) != 0) return false;
  // Table, column and definition come from the fixed list above.
  const std::string sql = "ALTER TABLE " + std::string(c.table) + " ADD COLUMN " + std::string(c.column) + " " +
                          std::string(c.definition);
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(r.error());
  kalvex::log::info("kalvexcore_db::legacy_handoff", "added missing legacy handoff column",
                    {{"table", std::string(c.table)}, {"column", std::string(c.column)}});
  return true;
}

}  // namespace kalvex::db
