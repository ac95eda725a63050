#pragma once
// The migration runner, its ledger table and the schema repairs that run
// before it. Every function blocks; start-up runs them on the blocking pool.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

using Checksum = std::array<std::uint8_t, 48>;

// One embedded migration. Its text is applied byte for byte as shipped and
// its checksum (SHA-384 of the text) is stored in the ledger of every
// database that applied it, so a shipped migration must never be edited:
// write a new one instead.
struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  Checksum checksum;
};

Checksum sha384(std::string_view data);

// The embedded set: versions 1 to 26 in order.
std::span<const Migration> embedded_migrations();

// The ledger table, created when missing.
inline constexpr std::string_view kMigrationsTable = "_tarvo_migrations";

struct MigrationRunReport {
  std::vector<std::int64_t> applied;  // versions applied by this run, in order
  // The database was new and got the generated schema of the whole set in
  // one transaction (see apply_fresh_schema).
  bool fresh_schema = false;
};

// One run of the runner over a set: checks the ledger (no half-applied row,
// no unknown version, no changed checksum) and applies what is missing, each
// migration in its own transaction together with its ledger row. Errors are
// DbError::Migration with the runner's texts.
std::expected<MigrationRunReport, DbError> run_migration_set(Connection& conn, std::span<const Migration> set);

// The run with its two one-shot retries: after a concurrent migrator
// recorded a version first, and after the checksum of the reconciled MCP
// migration (7) was aligned.
std::expected<MigrationRunReport, DbError> run_migrations_with_retry(Connection& conn, std::span<const Migration> set);

// A new database (nothing in sqlite_master) gets, in one transaction, the
// schema and rows the whole set leaves behind, generated from the migration
// files at build time, and a ledger row for each migration as the runner
// writes it (each with an equal share of the script's time). False, and nothing done, when the database is
// not new or `set` is not the set the schema was generated from.
std::expected<bool, DbError> apply_fresh_schema(Connection& conn, std::span<const Migration> set);

// The schema work of one start-up: repairs (stage "database.schema_repair"),
// then, on one connection with foreign keys off and legacy ALTER TABLE on,
// restored afterwards (stage "database.migration"), the generated schema for
// a new database or else the runner.
std::expected<MigrationRunReport, DatabaseInitError> run_migrations_staged(const Database& db);
std::expected<MigrationRunReport, DatabaseInitError> run_migrations_staged(const Database& db,
                                                                            std::span<const Migration> set);

// ---- schema repairs -----------------------------------------------------------

// Reconciles mcp_servers with the shape of migration 7, then adds the legacy
// hand-off columns.
std::expected<void, DbError> ensure_schema_columns(Connection& conn, std::span<const Migration> set);
std::expected<void, DbError> reconcile_mcp_server_schema(Connection& conn, std::span<const Migration> set);
std::expected<void, DbError> record_reconciled_mcp_migration(Connection& conn, std::span<const Migration> set);
// True when a ledger row was changed.
std::expected<bool, DbError> align_reconciled_mcp_migration_checksum(Connection& conn, std::span<const Migration> set);

bool is_migrations_table_unique_conflict(const DbError& error);

}  // namespace kalvex::db
