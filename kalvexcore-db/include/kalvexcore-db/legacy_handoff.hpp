#pragma once
// Columns that databases of an earlier installation may lack. They are added
// before the migrations run, because the table rebuilds copy them.
#include <array>
#include <expected>
#include <string_view>

#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

struct LegacyHandoffColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// In the order in which they are examined.
inline constexpr std::array<LegacyHandoffColumn, 6> kLegacyHandoffColumns{{
    {"cron_jobs", "skill_content", "TEXT"},
    {"cron_jobs", "description", "TEXT"},
    {"conversations", "pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"conversations", "pinned_at", "INTEGER"},
    {"teams", "session_mode", "TEXT"},
    {"teams", "agents_version", "TEXT NOT NULL DEFAULT '1.0.0'"},
}};

// Adds the column when its table exists and lacks it; a missing table is
// skipped. True when the column was added.
std::expected<bool, DbError> ensure_legacy_handoff_column(Connection& conn, const LegacyHandoffColumn& column);

}  // namespace kalvex::db
