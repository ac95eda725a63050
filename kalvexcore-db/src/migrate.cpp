#include "kalvexcore-db/migrate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>

#include "kalvexcore-common/log.hpp"
#include "fresh_schema.hpp"
#include "kalvexcore-db/legacy_handoff.hpp"
#include "migrations_embedded.hpp"

namespace kalvex::db {
namespace {

constexpr std::string_view kLogTarget = "kalvexcore_db::database";
constexpr std::int64_t kReconciledMcpVersion = 7;

constexpr std::string_view kCreateLedger = R"(CREATE TABLE IF NOT EXISTS _tarvo_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

DbError ledger_error(const DbError& e) {
  return DbError::migration(DbError::MigrationKind::Ledger, 0, "while executing migrations: " + e.detail());
}

const Migration* find_version(std::span<const Migration> set, std::int64_t version) {
  for (const auto& m : set) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

struct LedgerRow {
  std::int64_t version = 0;
  std::vector<std::uint8_t> checksum;

  static std::expected<LedgerRow, DbError> from_row(const Row& row) {
    RowReader r(row);
    LedgerRow l;
    l.version = r.i64("version");
    l.checksum = r.opt_blob("checksum").value_or(std::vector<std::uint8_t>{});
    return r.finish(std::move(l));
  }
};

std::expected<void, DbError> apply_migration(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  if (auto b = conn.execute("BEGIN"); !b) return std::unexpected(ledger_error(b.error()));
  if (auto r = conn.execute_batch(m.sql); !r) {
    conn.rollback_if_needed();
    return std::unexpected(DbError::migration(DbError::MigrationKind::Execute, m.version,
                                              fmt::format("while executing migration {}: {}", m.version,
                                                          r.error().detail())));
  }
  auto inserted = conn.execute(
      "INSERT INTO _tarvo_migrations ( version, description, success, checksum, execution_time ) "
      "VALUES ( ?1, ?2, TRUE, ?3, -1 )",
      m.version, m.description, Blob(m.checksum));
  if (!inserted) {
    conn.rollback_if_needed();
    return std::unexpected(ledger_error(inserted.error()));
  }
  if (auto c = conn.execute("COMMIT"); !c) {
    conn.rollback_if_needed();
    return std::unexpected(ledger_error(c.error()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  if (auto u = conn.execute("UPDATE _tarvo_migrations SET execution_time = ?1 WHERE version = ?2",
                            static_cast<std::int64_t>(elapsed), m.version);
      !u) {
    return std::unexpected(ledger_error(u.error()));
  }
  return {};
}

// True when the generated schema was made from exactly this set.
bool fresh_schema_covers(std::span<const Migration> set) {
  const detail::FreshSchema& schema = detail::kFreshSchema;
  if (set.empty() || schema.migration_count != set.size()) return false;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].version != schema.migrations[i].version || set[i].checksum != schema.migrations[i].checksum) return false;
  }
  return true;
}

struct McpShape {
  bool status = false;
  bool last_test_status = false;
  bool deleted_at = false;
};

std::expected<std::optional<McpShape>, DbError> read_mcp_shape(Connection& conn) {
  auto exists = conn.query_i64("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='mcp_servers'");
  if (!exists) return std::unexpected(exists.error());
  if (exists->value_or(0) == 0) return std::optional<McpShape>();
  McpShape shape;
  auto has = [&](std::string_view sql, bool& out) -> std::expected<void, DbError> {
    auto v = conn.query_i64(sql);
    if (!v) return std::unexpected(v.error());
    out = v->value_or(0) != 0;
    return {};
  };
  if (auto r = has("SELECT COUNT(*) > 0 FROM pragma_table_info('mcp_servers') WHERE name = 'status'", shape.status); !r)
    return std::unexpected(r.error());
  if (auto r = has("SELECT COUNT(*) > 0 FROM pragma_table_info('mcp_servers') WHERE name = 'last_test_status'",
                   shape.last_test_status);
      !r)
    return std::unexpected(r.error());
  if (auto r = has("SELECT COUNT(*) > 0 FROM pragma_table_info('mcp_servers') WHERE name = 'deleted_at'",
                   shape.deleted_at);
      !r)
    return std::unexpected(r.error());
  return std::optional<McpShape>(shape);
}

// OpenSSL keeps per-thread state on the thread that initialises it; doing that
// at load time on the main thread keeps it off the blocking pool, whose
// threads live until the process ends.
[[maybe_unused]] const int g_openssl_ready = OPENSSL_init_crypto(
    OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

}  // namespace

Checksum sha384(std::string_view data) {
  Checksum out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

std::span<const Migration> embedded_migrations() {
  static const std::vector<Migration> set = [] {
    std::vector<Migration> v;
    for (std::size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
      const auto& f = detail::kEmbeddedMigrations[i];
      const std::string_view sql(reinterpret_cast<const char*>(f.data), f.size);
      v.push_back(Migration{f.version, f.description, sql, sha384(sql)});
    }
    return v;
  }();
  return set;
}

std::expected<MigrationRunReport, DbError> run_migration_set(Connection& conn, std::span<const Migration> set) {
  if (auto r = conn.execute_batch(kCreateLedger); !r) return std::unexpected(ledger_error(r.error()));

  auto dirty = conn.query_i64("SELECT version FROM _tarvo_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return std::unexpected(ledger_error(dirty.error()));
  if (*dirty) {
    return std::unexpected(DbError::migration(
        DbError::MigrationKind::Dirty, **dirty,
        fmt::format("migration {} is partially applied; fix and remove row from `_tarvo_migrations` table", **dirty)));
  }

  auto applied = conn.fetch_all<LedgerRow>("SELECT version, checksum FROM _tarvo_migrations ORDER BY version");
  if (!applied) return std::unexpected(ledger_error(applied.error()));
  std::map<std::int64_t, std::vector<std::uint8_t>> recorded;
  for (auto& row : *applied) {
    if (!find_version(set, row.version)) {
      return std::unexpected(DbError::migration(
          DbError::MigrationKind::VersionMissing, row.version,
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", row.version)));
    }
    recorded.emplace(row.version, std::move(row.checksum));
  }

  MigrationRunReport report;
  for (const auto& m : set) {
    if (auto it = recorded.find(m.version); it != recorded.end()) {
      if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end())) {
        return std::unexpected(
            DbError::migration(DbError::MigrationKind::VersionMismatch, m.version,
                               fmt::format("migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }
    if (auto r = apply_migration(conn, m); !r) return std::unexpected(r.error());
    report.applied.push_back(m.version);
  }
  return report;
}

std::expected<bool, DbError> apply_fresh_schema(Connection& conn, std::span<const Migration> set) {
  if (!fresh_schema_covers(set)) return false;
  // IMMEDIATE: a second migrator of the same file waits here, then finds it
  // no longer new.
  if (auto b = conn.execute("BEGIN IMMEDIATE"); !b) return std::unexpected(ledger_error(b.error()));
  auto fail = [&](DbError e) -> std::expected<bool, DbError> {
    conn.rollback_if_needed();
    return std::unexpected(std::move(e));
  };
  auto objects = conn.query_i64("SELECT COUNT(*) FROM sqlite_master");
  if (!objects) return fail(ledger_error(objects.error()));
  if (objects->value_or(0) != 0) {
    conn.rollback_if_needed();
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  if (auto r = conn.execute_batch(kCreateLedger); !r) return fail(ledger_error(r.error()));
  if (auto r = conn.execute_batch(detail::kFreshSchema.script); !r) {
    return fail(DbError::migration(DbError::MigrationKind::Execute, set.back().version,
                                   "while creating the schema of a new database: " + r.error().detail()));
  }
  // As the runner writes them, each migration with an equal share of the
  // time the script took.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  const auto share = std::max<std::int64_t>(1, static_cast<std::int64_t>(elapsed) / static_cast<std::int64_t>(set.size()));
  for (const auto& m : set) {
    auto inserted = conn.execute(
        "INSERT INTO _tarvo_migrations ( version, description, success, checksum, execution_time ) "
        "VALUES ( ?1, ?2, TRUE, ?3, ?4 )",
        m.version, m.description, Blob(m.checksum), share);
    if (!inserted) return fail(ledger_error(inserted.error()));
  }
  if (auto c = conn.execute("COMMIT"); !c) return fail(ledger_error(c.error()));
  return true;
}

bool is_migrations_table_unique_conflict(const DbError& error) {
  return error.detail().find("UNIQUE constraint failed: _tarvo_migrations.version") != std::string::npos;
}

std::expected<MigrationRunReport, DbError> run_migrations_with_retry(Connection& conn, std::span<const Migration> set) {
  auto first = run_migration_set(conn, set);
  if (first) return first;
  if (is_migrations_table_unique_conflict(first.error())) {
    kalvex::log::warn(kLogTarget, "Concurrent migrator detected (UNIQUE conflict on _tarvo_migrations); retrying");
    return run_migration_set(conn, set);
  }
  if (first.error().is_checksum_mismatch() && first.error().migration_version() == kReconciledMcpVersion) {
    auto aligned = align_reconciled_mcp_migration_checksum(conn, set);
    if (!aligned) return std::unexpected(aligned.error());
    if (*aligned) {
      kalvex::log::warn(kLogTarget,
                        fmt::format("Aligned checksum for reconciled MCP migration {}; retrying", kReconciledMcpVersion));
      return run_migration_set(conn, set);
    }
  }
  return first;
}

std::expected<void, DbError> record_reconciled_mcp_migration(Connection& conn, std::span<const Migration> set) {
  const Migration* m = find_version(set, kReconciledMcpVersion);
  if (!m) return {};
  if (auto r = conn.execute_batch(kCreateLedger); !r) return std::unexpected(r.error());
  auto recorded =
      conn.query_i64("SELECT COUNT(*) > 0 FROM _tarvo_migrations WHERE version = ? AND success = 1", m->version);
  if (!recorded) return std::unexpected(recorded.error());
  if (recorded->value_or(0) != 0) return {};
  auto inserted = conn.execute(
      "INSERT INTO _tarvo_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, TRUE, ?, 0)",
      m->version, m->description, Blob(m->checksum));
  if (!inserted) return std::unexpected(inserted.error());
  kalvex::log::info(kLogTarget, fmt::format("Recorded reconciled MCP schema migration {}", m->version));
  return {};
}

std::expected<void, DbError> reconcile_mcp_server_schema(Connection& conn, std::span<const Migration> set) {
  auto shape = read_mcp_shape(conn);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return {};
  const McpShape s = **shape;
  // The shape from before migration 7: leave the change to the migration.
  if (s.status && !s.last_test_status && !s.deleted_at) return {};
  if (!s.last_test_status) {
    if (s.status) {
      if (auto r = conn.execute_batch("ALTER TABLE mcp_servers RENAME COLUMN status TO last_test_status"); !r)
        return std::unexpected(r.error());
      kalvex::log::info(kLogTarget, "Renamed mcp_servers.status to last_test_status");
    } else {
      if (auto r = conn.execute_batch(
              "ALTER TABLE mcp_servers ADD COLUMN last_test_status TEXT NOT NULL DEFAULT 'disconnected'");
          !r)
        return std::unexpected(r.error());
      kalvex::log::info(kLogTarget, "Added missing column mcp_servers.last_test_status");
    }
  }
  if (!s.deleted_at) {
    if (auto r = conn.execute_batch("ALTER TABLE mcp_servers ADD COLUMN deleted_at INTEGER"); !r)
      return std::unexpected(r.error());
    kalvex::log::info(kLogTarget, "Added missing column mcp_servers.deleted_at");
  }
  if (auto r = conn.execute_batch("CREATE INDEX IF NOT EXISTS idx_mcp_servers_deleted_at ON mcp_servers(deleted_at)");
      !r)
    return std::unexpected(r.error());
  return record_reconciled_mcp_migration(conn, set);
}

std::expected<bool, DbError> align_reconciled_mcp_migration_checksum(Connection& conn, std::span<const Migration> set) {
  auto shape = read_mcp_shape(conn);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return false;
  const McpShape s = **shape;
  const Migration* m = find_version(set, kReconciledMcpVersion);
  if (s.status || !s.last_test_status || !s.deleted_at || !m) return false;
  auto changed = conn.execute("UPDATE _tarvo_migrations SET checksum = ? WHERE version = ?", Blob(m->checksum),
                              m->version);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<void, DbError> ensure_schema_columns(Connection& conn, std::span<const Migration> set) {
  if (auto r = reconcile_mcp_server_schema(conn, set); !r) return r;
  for (const auto& column : kLegacyHandoffColumns) {
    if (auto r = ensure_legacy_handoff_column(conn, column); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<MigrationRunReport, DatabaseInitError> run_migrations_staged(const Database& db) {
  return run_migrations_staged(db, embedded_migrations());
}

std::expected<MigrationRunReport, DatabaseInitError> run_migrations_staged(const Database& db,
                                                                            std::span<const Migration> set) {
  {
    auto conn = db.acquire_blocking();
    if (!conn) return std::unexpected(DatabaseInitError{stage::schema_repair, conn.error()});
    if (auto r = ensure_schema_columns(**conn, set); !r) {
      return std::unexpected(DatabaseInitError{stage::schema_repair, r.error()});
    }
  }
  auto conn = db.acquire_blocking();
  if (!conn) return std::unexpected(DatabaseInitError{stage::migration, conn.error()});
  // Table rebuilds drop and rename tables: with foreign keys enforced the
  // drop would cascade into child tables, and modern ALTER TABLE would
  // rewrite the children's references to the renamed table.
  if (auto r = (*conn)->execute_batch("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON"); !r) {
    conn->discard();
    return std::unexpected(DatabaseInitError{stage::migration, r.error()});
  }
  std::expected<MigrationRunReport, DbError> result;
  if (auto fresh = apply_fresh_schema(**conn, set); !fresh) {
    result = std::unexpected(std::move(fresh.error()));
  } else if (*fresh) {
    MigrationRunReport report;
    for (const auto& m : set) report.applied.push_back(m.version);
    report.fresh_schema = true;
    kalvex::log::info(kLogTarget, fmt::format("New database: schema of migrations 1 to {} created in one transaction",
                                              set.back().version));
    result = std::move(report);
  } else {
    result = run_migrations_with_retry(**conn, set);
  }
  auto restored = (*conn)->execute_batch("PRAGMA foreign_keys = ON; PRAGMA legacy_alter_table = OFF");
  if (!restored) {
    // Foreign keys may still be off on it: it must not serve other callers.
    conn->discard();
    return std::unexpected(DatabaseInitError{stage::migration, restored.error()});
  }
  if (!result) return std::unexpected(DatabaseInitError{stage::migration, result.error()});
  return std::move(*result);
}

}  // namespace kalvex::db
