// The migration runner, its ledger checks and retries, the schema repairs,
// and the data rewrites of the migrations on databases that are not new.
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <sstream>

#include "db_test_support.hpp"
#include "kalvexcore-db/legacy_handoff.hpp"
#include "kalvexcore-db/models.hpp"
#include "schema_dump.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::ostringstream o;
  for (auto b : bytes) o << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
  return o.str();
}

// Databases written by this program store these checksums. A migration that
// has shipped must never change: add a new one instead.
TEST(MigrationSet, TextsAreEmbeddedByteForByteAndNeverChange) {
  static const std::pair<const char*, const char*> kPinned[] = {
      {"0001_initial_schema.sql", "5f6112a4751e524a5fdabb5e880b9a074e3beebe06cb06e67b665d00749dd6484ed1635163235e1053cf6db4ce24d72a"},
      {"0002_legacy_data_normalize.sql", "af29ca34057df507f145522a1f1fb3a908bd5c4575df88b5fa40199a047b19f29d745d71fc394e34adb27a01e9ea9098"},
      {"0003_agent_acp_capabilities.sql", "9f185a0600525d8b0a7c3e0242a1b990994c5b7e56ca17a7f40822a5bc608de0d6ee40ae46de5dba9e30fe0d455a469d"},
      {"0004_update_bun_agent_package_versions.sql", "78b96e40783f9e095cb3cfbe3e3ce341135fe56c9c8bf270dccac0f00a1f255aaea2c44091e6b42639c32ef2a80a99f2"},
      {"0005_fix_real_timestamps.sql", "9de3124b8559da8ececfb05a31dc7046bffc4e06c624e936797251f34fd8df23540ba714a50ab02a4f888f5a8e0bc5c8"},
      {"0006_provider_is_full_url.sql", "b4d571cbd72f5252e791f089b2002e79cc59250ff118830e12228aa2d1e535f0c5f2012ec68724689758128ce41c5f00"},
      {"0007_mcp_soft_delete.sql", "094daf9ad67bf981e96b24d9eb37048b5196831e7b697560736a6416eef4c0556477dab9d0e29f3f9b81698f0bbd8fc0"},
      {"0008_builtin_acp_agents_use_npx.sql", "87f32f97dc887c29282474f97eafca5ad8f4a9aac2ac567ca85bb0db49705f661075af92936f2ddf4c2e1a7664c145b5"},
      {"0009_builtin_managed_acp_tools.sql", "2f2a030799b1936783775ba2a3e667459e5e9363a4437feb9f95aaeda8db1dc8868aa141f58074ae110831d3f07d50a5"},
      {"0010_hermes_yolo_id_null.sql", "c4d53bfeaa5bac23d916ed89d0194dd3151789ce25c8688ed827db773f9eae9a1531f62327ad9c1871818599e6a09e3a"},
      {"0011_add_openclaw_acp_agent.sql", "43a14f734b0392158eb56c6df3c647ff778e6d94d8192b063c88f95e06ec5ead922f0bed4efe7bdc499538fb27b3e7cd"},
      {"0012_assistant_data_unification.sql", "9e3fc1432b9070bbeb3b647df683e8e66cd7c2b491014d66c5becab78cca4e605216898934d9433fe4669c7dd69884d4"},
      {"0013_agent_connection_snapshot.sql", "649aaf1292ed1aad9bca91cf010e80109b06a7af1f50187dfd4ba8aa682bbebd1c9a8725794ab0b9e4dca2089e513d38"},
      {"0014_skill_management.sql", "583d4acdcdbdbbd5c43bab76dd16546b05590c82830dea52c487745fcef0142fe887ba865756eaaa172517a95b4fc227"},
      {"0015_kalvexng_mode_catalog.sql", "5b174304bd071a2fe03a2ac18730b7263217dc99576503d1f1ea664b9a60d7ececed5fa3bdf00d42d58e2b48a7319e2a"},
      {"0016_clear_internal_evor_cli_command_override.sql", "14602fa1b727e8bd290d72a4ca968a3b0249772424e71e245edf15a8c8e83e7bd00f6b8c2aa474946f8f7f257813ebc2"},
      {"0017_drop_conversation_assistant_identity_snapshot.sql", "bf368ba34a81c3fda845c83d967a59c8303981f38d981711181a70417f9d6f506ab3f5bb1f0ba37c5373655a80727895"},
      {"0018_reset_builtin_assistant_enabled.sql", "d66f6c0626f60ee4d4b932faa5f5b512e9ac4be1d12cdffe3637218875ab44db144ae724728673b54da86fa91dd1c951"},
      {"0019_assistant_thought_level_defaults.sql", "89c247ff46bea7fd1d4884bc974377f83502a14d7f7dda367ca1ecfa611f3a1224ec2adb2a9bebe3f0345e874e037b9d"},
      {"0020_update_codex_acp_package_scope.sql", "7a264fdeaac3852459c3e996e5fd6f3ab76501f7e72a4bce03bd9b21e91f9e372384adf8a7d975ee9d51088da5166064"},
      {"0021_codex_agent_full_access_yolo_id.sql", "5fc438e9be944d81b5f30c10ab2aa438180d0d122e77bccda511e3b96545c431739701a6c6be8ec7241efd861668ec9d"},
      {"0022_cron_execution_dedup.sql", "8aa23dfee27d540c15d5b2e540e3c6b230f28532441547f1d06757f331997b63980ab8743532138a81ae17b8fd2cce19"},
      {"0023_add_pi_builtin_acp_agent.sql", "c73cbbafd3c47e647ad8dfcc0bcce941cec7d07b33a1651417b809b258c9dbd2d0ec40c63a829100b8f55ae5676ebf1e"},
      {"0024_drop_unused_assistant_definition_fields.sql", "05e3cd8426fda164dde8628aaaa819eecb72418e9e1ab0b81ab558fb3ff881ed7b09e1d6204e00ab8f10427f186ac1a0"},
      {"0025_sync_and_add_acp_registry_agents.sql", "91c2293481b38fdc0f9e8ee95ea35966469465f8272e7189d4da5103779b63e0246965bacae22d21b1c6b35ecb55f194"},
      {"0026_add_agent_metadata_internal_key.sql", "15181b93aae15584f0ce908e106159d5c28a0b27b853e9cef0002bf76f9d674a0b50b31f98e24d8101bd5680ddba8e10"},
      {"0027_channel_inbound_updates.sql", "3be455c25b0e4c9e373209b55df62dae2e49d4501d300d940cd9f5c5cd2a1ddfcf4f84dc73d217f0dab57196335ca066"},
      {"0028_channel_inbound_hand_ons.sql", "4618ceb9c12f982a1313dc74fd78922c246adf01373c6dd42d7fa4933deca092e5902bf0899b5d182faf8317c83d6c31"},
      {"0029_channel_inbound_states.sql", "f4055b1d13fd35ba3ee130bdc2de75397ca772bd5b6e3ab16ca3622c55979c2bcf24bb8b971a4e6b095e306bff499dcf"},
      {"0030_channel_inbound_roads.sql", "ed71a5041894cbee6a19553a1dda6fb0623a83223a1ac04a0408d6ecf77b6a967fd6643514761a6839254fde41269469"},
  };
  const auto set = embedded_migrations();
  ASSERT_EQ(set.size(), std::size(kPinned));
  const std::filesystem::path dir = KALVEX_DB_MIGRATIONS_DIR;
  for (std::size_t i = 0; i < set.size(); ++i) {
    SCOPED_TRACE(kPinned[i].first);
    EXPECT_EQ(set[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(set[i].sql, read_file(dir / kPinned[i].first));
    EXPECT_EQ(hex(set[i].checksum), kPinned[i].second);
  }
}

// The version of the newest embedded migration.
std::int64_t latest_version() { return static_cast<std::int64_t>(embedded_migrations().size()); }

// A database file with the embedded migrations up to `last` applied, as an
// earlier version of this program leaves it.
Database open_at_version(const std::filesystem::path& path, std::int64_t last) {
  auto db = Database::open(path);
  if (!db) throw std::runtime_error(db.error().message());
  auto set = embedded_migrations().first(static_cast<std::size_t>(last));
  auto r = run_migrations_staged(*db, set);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*db);
}

SchemaInfo fresh_schema(const std::filesystem::path& dir) {
  auto db = open_fresh(dir / "fresh.db");
  auto c = db.acquire_blocking();
  auto s = dump_schema(**c);
  c->release();
  db.close_blocking();
  return s;
}

class LedgerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "kalvex-backend.db";
    open_fresh(path_).close_blocking();
    raw_ = raw_connection(path_);
  }
  std::expected<Database, DatabaseInitError> start(bool allow_recovery = false) {
    raw_.reset();
    return init_database_staged_with_options_blocking(path_, allow_recovery);
  }
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<Connection> raw_;
};

TEST_F(LedgerChecks, ATamperedChecksumStopsStartUpEvenWithRecoveryAllowed) {
  exec(*raw_, "UPDATE _tarvo_migrations SET checksum = zeroblob(48) WHERE version = 5");
  const auto size_before = std::filesystem::file_size(path_);
  for (bool allow : {false, true}) {
    auto r = start(allow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, "database.migration");
    EXPECT_EQ(r.error().error.kind(), DbError::Kind::Migration);
    EXPECT_EQ(r.error().error.message(), "Migration failed: migration 5 was previously applied but has been modified");
    EXPECT_FALSE(should_attempt_recovery(r.error().error));
  }
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), size_before);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".backup."), std::string::npos);
  }
}

TEST_F(LedgerChecks, RunnerRefusesHalfAppliedAndUnknownVersions) {
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::string future = std::to_string(latest_version() + 1);
  const Case cases[] = {
      {"UPDATE _tarvo_migrations SET success = 0 WHERE version IN (9, 12)",
       "Migration failed: migration 9 is partially applied; fix and remove row from `_tarvo_migrations` table"},
      {"INSERT INTO _tarvo_migrations (version, description, success, checksum, execution_time) VALUES (" + future +
           ", 'future', 1, zeroblob(48), 1)",
       "Migration failed: migration " + future + " was previously applied but is missing in the resolved migrations"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    raw_ = raw_connection(path_);
    exec(*raw_, tc.sql);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().stage, "database.migration");
    EXPECT_EQ(started.error().error.message(), tc.message);
    raw_ = raw_connection(path_);
    exec(*raw_, "UPDATE _tarvo_migrations SET success = 1; DELETE FROM _tarvo_migrations WHERE version > " +
                    std::to_string(latest_version()));
  }
}

TEST_F(LedgerChecks, ChecksumOfTheReconciledMcpMigrationIsAlignedOnce) {
  exec(*raw_, "UPDATE _tarvo_migrations SET checksum = zeroblob(48) WHERE version = 7");
  LogCapture logs;
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logs.contains("Aligned checksum for reconciled MCP migration 7; retrying"));
  auto c = r->acquire_blocking();
  auto blob = column_texts(**c, "SELECT hex(checksum) FROM _tarvo_migrations WHERE version = 7");
  std::string want = hex(embedded_migrations()[6].checksum);
  for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(blob, std::vector<std::string>{want});
  c->release();
  r->close_blocking();
}

TEST_F(LedgerChecks, ChecksumOfMigration7IsNotAlignedWhileTheTableLacksItsFinalShape) {
  exec(*raw_, "UPDATE _tarvo_migrations SET checksum = zeroblob(48) WHERE version = 7");
  // The shape from before migration 7, which the repairs leave alone.
  exec(*raw_, "DROP INDEX idx_mcp_servers_deleted_at");
  exec(*raw_, "ALTER TABLE mcp_servers DROP COLUMN deleted_at");
  exec(*raw_, "ALTER TABLE mcp_servers RENAME COLUMN last_test_status TO status");
  LogCapture logs;
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "database.migration");
  EXPECT_EQ(r.error().error.message(), "Migration failed: migration 7 was previously applied but has been modified");
  EXPECT_FALSE(logs.contains("Aligned checksum for reconciled MCP migration 7; retrying"));
}

// A hand-made set: each text can fail or record itself to imitate a
// concurrent migrator.
struct CustomSet {
  std::vector<std::string> texts;
  std::vector<Migration> set;
  explicit CustomSet(std::vector<std::string> t) : texts(std::move(t)) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      set.push_back(Migration{static_cast<std::int64_t>(i + 1), "step", texts[i], sha384(texts[i])});
    }
  }
};

int g_attempts = 0;
void count_attempt(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, ++g_attempts); }

TEST(MigrationRunner, AFailingMigrationLeavesNothingBehindAndStopsTheRun) {
  TempDir dir;
  auto conn = raw_connection(dir / "x.db");
  CustomSet s({"CREATE TABLE a (x INTEGER);", "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);",
               "CREATE TABLE c (x INTEGER);"});
  auto r = run_migrations_with_retry(*conn, s.set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().migration_kind(), DbError::MigrationKind::Execute);
  EXPECT_EQ(r.error().message(),
            "Migration failed: while executing migration 2: error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(column_texts(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('a', 'b', 'c')"),
            std::vector<std::string>{"a"});
  EXPECT_EQ(column_texts(*conn, "SELECT version FROM _tarvo_migrations"), std::vector<std::string>{"1"});
  EXPECT_FALSE(conn->in_transaction());
}

TEST(MigrationRunner, AConcurrentMigratorIsAbsorbedByExactlyOneRerun) {
  TempDir dir;
  auto conn = raw_connection(dir / "x.db");
  ASSERT_EQ(sqlite3_create_function_v2(conn->raw(), "count_attempt", 0, SQLITE_UTF8, nullptr, count_attempt, nullptr,
                                       nullptr, nullptr),
            SQLITE_OK);
  // Migration 2 records itself on its first attempts, as another process
  // would between this run's check and its own ledger insert.
  auto make = [&](int conflicting_attempts) {
    const std::string v2 = "CREATE TABLE b (x INTEGER); INSERT INTO _tarvo_migrations (version, description, success, "
                           "checksum, execution_time) SELECT 2, 'step', TRUE, zeroblob(48), 0 WHERE count_attempt() <= " +
                           std::to_string(conflicting_attempts) + ";";
    return CustomSet({"CREATE TABLE IF NOT EXISTS a (x INTEGER);", v2});
  };
  {
    g_attempts = 0;
    CustomSet s = make(1);
    LogCapture logs;
    auto r = run_migrations_with_retry(*conn, s.set);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(g_attempts, 2);
    EXPECT_TRUE(logs.contains("Concurrent migrator detected (UNIQUE conflict on _tarvo_migrations); retrying"));
    EXPECT_EQ(column_texts(*conn, "SELECT version FROM _tarvo_migrations ORDER BY version"),
              (std::vector<std::string>{"1", "2"}));
  }
  {
    TempDir dir2;
    auto conn2 = raw_connection(dir2 / "y.db");
    ASSERT_EQ(sqlite3_create_function_v2(conn2->raw(), "count_attempt", 0, SQLITE_UTF8, nullptr, count_attempt,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    g_attempts = 0;
    CustomSet s = make(100);
    auto r = run_migrations_with_retry(*conn2, s.set);
    ASSERT_FALSE(r);
    EXPECT_EQ(g_attempts, 2);
    EXPECT_TRUE(is_migrations_table_unique_conflict(r.error()));
    EXPECT_EQ(r.error().message(),
              "Migration failed: while executing migrations: error returned from database: (code: 1555) UNIQUE "
              "constraint failed: _tarvo_migrations.version");
  }
}

// ---- schema repairs --------------------------------------------------------------

struct McpCase {
  const char* name;
  const char* legacy_table;
  std::vector<std::string> logs;
  bool recorded_by_repair;
};

void PrintTo(const McpCase& c, std::ostream* os) { *os << c.name; }

class McpReconciliation : public ::testing::TestWithParam<McpCase> {};

TEST_P(McpReconciliation, BringsTheTableToItsFinalShape) {
  const McpCase& tc = GetParam();
  TempDir dir;
  const auto path = dir / "kalvex-backend.db";
  {
    auto raw = raw_connection(path);
    exec(*raw, tc.legacy_table);
    exec(*raw, "INSERT INTO mcp_servers (id, name, transport_type, transport_config, created_at, updated_at) "
               "VALUES ('m1', 'files', 'stdio', '{}', 1, 2)");
  }
  LogCapture logs;
  auto db = init_database_staged_with_options_blocking(path, false);
  ASSERT_TRUE(db) << db.error();
  auto c = db->acquire_blocking();
  auto row = (*c)->fetch_optional<McpServerRow>("SELECT * FROM mcp_servers WHERE id = 'm1'");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  EXPECT_EQ((*row)->last_test_status, "disconnected");
  EXPECT_EQ((*row)->deleted_at, std::nullopt);
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM pragma_table_info('mcp_servers') WHERE name = 'status'"), 0);
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_mcp_servers_deleted_at'"), 1);
  EXPECT_EQ(scalar(**c, "SELECT execution_time = 0 FROM _tarvo_migrations WHERE version = 7"),
            tc.recorded_by_repair ? 1 : 0);
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM _tarvo_migrations"), latest_version());
  std::vector<std::string> seen;
  for (const auto& l : logs.lines()) {
    if (l.message.find("mcp_servers") != std::string::npos || l.message.find("MCP schema") != std::string::npos)
      seen.push_back(l.message);
  }
  EXPECT_EQ(seen, tc.logs);
  c->release();
  db->close_blocking();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, McpReconciliation,
    ::testing::Values(
        McpCase{"StatusAndDeletedAt",
                "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, description TEXT, "
                "enabled INTEGER NOT NULL DEFAULT 0, transport_type TEXT NOT NULL, transport_config TEXT NOT NULL, "
                "tools TEXT, status TEXT NOT NULL DEFAULT 'disconnected', last_connected INTEGER, original_json TEXT, "
                "builtin INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                "deleted_at INTEGER)",
                {"Renamed mcp_servers.status to last_test_status", "Recorded reconciled MCP schema migration 7"},
                true},
        McpCase{"NeitherStatusColumn",
                "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, description TEXT, "
                "enabled INTEGER NOT NULL DEFAULT 0, transport_type TEXT NOT NULL, transport_config TEXT NOT NULL, "
                "tools TEXT, last_connected INTEGER, original_json TEXT, builtin INTEGER NOT NULL DEFAULT 0, "
                "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
                {"Added missing column mcp_servers.last_test_status", "Added missing column mcp_servers.deleted_at",
                 "Recorded reconciled MCP schema migration 7"},
                true},
        McpCase{"StatusOnlyIsLeftToTheMigration",
                "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, description TEXT, "
                "enabled INTEGER NOT NULL DEFAULT 0, transport_type TEXT NOT NULL, transport_config TEXT NOT NULL, "
                "tools TEXT, status TEXT NOT NULL DEFAULT 'disconnected', last_connected INTEGER, original_json TEXT, "
                "builtin INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
                {},
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaRepairs, LegacyHandoffColumnsAreAddedToExistingTablesOnly) {
  TempDir dir;
  auto conn = raw_connection(dir / "x.db");
  exec(*conn, "CREATE TABLE conversations (id TEXT PRIMARY KEY, created_at INTEGER)");
  exec(*conn, "CREATE TABLE cron_jobs (id TEXT PRIMARY KEY, description TEXT)");
  exec(*conn, "INSERT INTO conversations (id, created_at) VALUES ('c', 1)");
  LogCapture logs;
  ASSERT_TRUE(ensure_schema_columns(*conn, embedded_migrations()));
  std::vector<std::string> added;
  for (const auto& l : logs.lines()) {
    if (l.message == "added missing legacy handoff column") {
      added.push_back(l.fields.at("table").get<std::string>() + "." + l.fields.at("column").get<std::string>());
    }
  }
  EXPECT_EQ(added, (std::vector<std::string>{"cron_jobs.skill_content", "conversations.pinned", "conversations.pinned_at"}));
  EXPECT_EQ(column_texts(*conn, "SELECT type || ' ' || \"notnull\" || ' ' || IFNULL(dflt_value, '-') FROM "
                                "pragma_table_info('conversations') WHERE name IN ('pinned', 'pinned_at') ORDER BY cid"),
            (std::vector<std::string>{"INTEGER 1 0", "INTEGER 0 -"}));
  EXPECT_EQ(scalar(*conn, "SELECT pinned FROM conversations"), 0);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'teams'"), 0);
  // Nothing is added twice.
  LogCapture again;
  ASSERT_TRUE(ensure_schema_columns(*conn, embedded_migrations()));
  EXPECT_FALSE(again.contains("added missing legacy handoff column"));
}

// ---- a database left half-way by an earlier version ------------------------------------

TEST(EarlierVersion, DatabaseAtMigration12MigratesToTheSameFinalSchemaAndRewritesItsData) {
  TempDir dir;
  const auto path = dir / "kalvex-backend.db";
  {
    Database db = open_at_version(path, 12);
    auto c = db.acquire_blocking();
    exec(**c, R"SQL(
      INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('system_default_user', 'admin', '', 1, 1);
      INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, sort_order, icon, description, created_at, updated_at) VALUES
        ('ag-claude', 'Claude', 'claude', 'acp', 'builtin', 10, ' 🤖 ', 'desc', 5, 6),
        ('ag-claude-ext', 'Claude Ext', 'claude', 'acp', 'extension', 1, NULL, NULL, 5, 6),
        ('ag-acp-first', 'Aardvark', 'other', 'acp', 'builtin', 5, NULL, NULL, 5, 6);
      INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) VALUES
        ('c1', 'system_default_user', 'one', 'acp', '{}', 1, 1),
        ('c3', 'system_default_user', 'three', 'kalvexng', '{}', 1, 1);
      INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id) VALUES
        ('c1', 'claude', 'builtin', '', 'sess-1'),
        ('c9', 'nothing-matches', 'builtin', '', NULL);
      INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, source_ref, name, agent_backend,
          rule_resource_type, rule_inline_content, default_model_mode, default_permission_mode, default_skills_mode,
          default_mcps_mode, created_at, updated_at) VALUES
        ('def1', 'asst1', 'user', 'user', NULL, 'Mine', 'claude', 'inline', 'be brief', 'auto', 'auto', 'auto', 'auto', 1, 1),
        ('def2', 'bare:ag-claude-ext', 'generated', 'system', 'ag-claude-ext', 'Gen', 'claude', 'none', NULL, 'auto', 'auto', 'auto', 'auto', 1, 1),
        ('def3', 'butler', 'builtin', 'system', 'kalvexcore-assistant', 'Butler', 'kalvexng', 'inline', 'x', 'auto', 'auto', 'auto', 'auto', 1, 1),
        ('def4', 'writer', 'builtin', 'system', 'writer', 'Writer', 'acp', 'builtin_asset', NULL, 'auto', 'auto', 'auto', 'auto', 1, 1);
      INSERT INTO assistant_overlays (definition_id, enabled, agent_backend_override, created_at, updated_at) VALUES
        ('def1', 1, 'acp', 1, 1), ('def3', 0, NULL, 1, 1), ('def4', 1, NULL, 1, 1);
      INSERT INTO assistant_overrides (assistant_id, enabled, preset_agent_type, updated_at) VALUES
        ('butler', 0, 'x', 1), ('writer', 1, 'y', 1), ('mine', 0, 'z', 1);
      INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, assistant_key, assistant_source,
          assistant_name, assistant_avatar_type, agent_backend, default_model_mode, default_permission_mode, default_skills_mode,
          default_mcps_mode, created_at, updated_at) VALUES
        ('c1', 'def1', 'asst1', 'user', 'Mine', 'none', 'claude', 'auto', 'auto', 'auto', 'auto', 1, 1);
      INSERT INTO client_preferences (key, value, updated_at) VALUES ('acp.cachedModes', '{}', 1), ('keepAwake', 'true', 1);
      INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, agent_type, agent_config, conversation_id, created_by, created_at, updated_at) VALUES
        ('j1', 'snap', 'every', '60000', 'hi', 'claude', '{"cli_path":"/bin/x","mode":"m"}', 'c1', 'user', 1, 1),
        ('j2', 'broken', 'every', '60000', 'hi', 'claude', 'not json', 'c1', 'user', 1, 1),
        ('j3', 'engine', 'every', '60000', 'hi', 'kalvexng', '{"backend":"prov1","model_id":" m1 ","is_preset":true}', 'c3', 'user', 1, 1),
        ('j4', 'orphan', 'every', '60000', 'hi', 'unknown-agent', NULL, 'c-none', 'user', 1, 1);
    )SQL");
    c->release();
    db.close_blocking();
  }

  MigrationRunReport report;
  auto db = init_database_staged_with_options_blocking(path, false, &report);
  ASSERT_TRUE(db) << db.error();
  std::vector<std::int64_t> after_12;
  for (std::int64_t v = 13; v <= latest_version(); ++v) after_12.push_back(v);
  EXPECT_EQ(report.applied, after_12);
  auto c = db->acquire_blocking();
  EXPECT_EQ(dump_schema(**c), fresh_schema(dir.path()));

  // Agent references became agent ids; a builtin row outranks a better-sorted extension row.
  auto defs = (*c)->fetch_all<AssistantDefinitionRow>("SELECT * FROM assistant_definitions ORDER BY id");
  ASSERT_TRUE(defs) << defs.error();
  std::map<std::string, AssistantDefinitionRow> by_id;
  for (auto& d : *defs) by_id.emplace(d.id, d);
  EXPECT_EQ(by_id.at("def1").agent_id, "ag-claude");
  EXPECT_EQ(by_id.at("def2").agent_id, "ag-claude-ext");  // generated: its source_ref
  EXPECT_EQ(by_id.at("def3").agent_id, "632f31d2");       // by agent type
  EXPECT_EQ(by_id.at("def4").agent_id, "ag-acp-first");   // by agent type, best rank then sort order
  // Inline rules became a rule file (user) or none (builtin).
  EXPECT_EQ(by_id.at("def1").rule_resource_type, "user_file");
  EXPECT_EQ(by_id.at("def1").rule_resource_ref, "asst1");
  EXPECT_EQ(by_id.at("def3").rule_resource_type, "none");
  EXPECT_EQ(by_id.at("def3").rule_resource_ref, std::nullopt);
  EXPECT_EQ(by_id.at("def1").default_thought_level_mode, "auto");

  auto overlays = (*c)->fetch_all<AssistantOverlayRow>("SELECT * FROM assistant_overlays ORDER BY assistant_definition_id");
  ASSERT_TRUE(overlays);
  ASSERT_EQ(overlays->size(), 3u);
  EXPECT_EQ((*overlays)[0].agent_id_override, "ag-acp-first");
  EXPECT_TRUE((*overlays)[1].enabled);   // the butler is switched on once
  EXPECT_FALSE((*overlays)[2].enabled);  // every other builtin off
  auto overrides = (*c)->fetch_all<AssistantOverrideRow>("SELECT * FROM assistant_overrides ORDER BY assistant_id");
  ASSERT_TRUE(overrides);
  EXPECT_TRUE((*overrides)[0].enabled);   // butler
  EXPECT_FALSE((*overrides)[1].enabled);  // mine: not builtin, untouched
  EXPECT_FALSE((*overrides)[2].enabled);  // writer

  auto snap = (*c)->fetch_optional<ConversationAssistantSnapshotRow>("SELECT * FROM conversation_assistant_snapshots");
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->agent_id, "ag-claude");
  EXPECT_EQ((*snap)->assistant_id, "asst1");

  auto sessions = (*c)->fetch_all<AcpSessionRow>("SELECT * FROM acp_session ORDER BY conversation_id");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].agent_id, "ag-claude");
  EXPECT_EQ((*sessions)[0].session_id, "sess-1");
  EXPECT_EQ((*sessions)[1].agent_id, "");

  // A generated assistant exists for every agent a job runs on.
  EXPECT_EQ(column_texts(**c, "SELECT id || '|' || assistant_id || '|' || avatar_type || '|' || IFNULL(avatar_value, '-') "
                              "FROM assistant_definitions WHERE id LIKE 'asstdef_generated_%' ORDER BY id"),
            (std::vector<std::string>{"asstdef_generated_632f31d2|bare:632f31d2|emoji|/api/assets/logos/brand/vantorel-robot.svg",
                                      "asstdef_generated_ag-claude|bare:ag-claude|emoji|🤖"}));

  auto jobs = (*c)->fetch_all<CronJobRow>("SELECT * FROM cron_jobs ORDER BY id");
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 4u);
  EXPECT_EQ((*jobs)[0].agent_config, R"({"mode":"m","assistant_id":"asst1"})");
  EXPECT_TRUE((*jobs)[0].enabled);
  EXPECT_FALSE((*jobs)[1].enabled);
  EXPECT_EQ((*jobs)[1].last_status, "error");
  EXPECT_EQ((*jobs)[1].last_error, "invalid agent_config JSON during cron assistant-first migration");
  // The engine job: its provider model is named, and of the assistants on
  // its agent the builtin one outranks the generated one.
  EXPECT_EQ((*jobs)[2].agent_config,
            R"({"model_id":" m1 ","model":{"provider_id":"prov1","model":"m1","use_model":" m1 "},"assistant_id":"butler"})");
  EXPECT_FALSE((*jobs)[3].enabled);
  EXPECT_EQ((*jobs)[3].last_error, "assistant_id could not be recovered during cron assistant-first migration");

  EXPECT_EQ(column_texts(**c, "SELECT key FROM client_preferences"), std::vector<std::string>{"keepAwake"});
  c->release();
  db->close_blocking();
}


// ---- data rewrites of single migrations ------------------------------------------------
//
// ---- the schema of a new database ----------------------------------------------

// Every row of every table, in rowid order, one text per row; an integer
// within [lo_ms, hi_ms] is the clock of the run and reads "<now>".
std::vector<std::string> all_rows(Connection& c, std::int64_t lo_ms, std::int64_t hi_ms) {
  std::vector<std::string> out;
  for (const auto& table : column_texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != '_tarvo_migrations' "
                                              "ORDER BY name")) {
    auto st = c.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    if (!st) throw std::runtime_error(st.error().message());
    (void)st->for_each([&](const Row& row) -> std::expected<void, DbError> {
      std::string text = table + ":";
      for (int i = 0; i < row.column_count(); ++i) {
        sqlite3_stmt* raw = row.raw();
        const int type = sqlite3_column_type(raw, i);
        const auto v = sqlite3_column_int64(raw, i);
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        if (type == SQLITE_INTEGER && v >= lo_ms && v <= hi_ms) {
          text += " <now>";
        } else {
          text += " " + std::to_string(type) + ":" + (t ? t : "NULL");
        }
      }
      out.push_back(std::move(text));
      return {};
    });
  }
  return out;
}

struct DatabaseImage {
  std::vector<std::string> objects;  // sqlite_master in its order, without root pages
  std::vector<std::string> ledger;   // everything but the time columns
  std::vector<std::string> rows;
};

DatabaseImage image_of(Connection& c, std::int64_t lo_ms, std::int64_t hi_ms) {
  return {column_texts(c, "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master "
                          "ORDER BY rowid"),
          column_texts(c, "SELECT version || '|' || description || '|' || success || '|' || hex(checksum) "
                          "FROM _tarvo_migrations ORDER BY version"),
          all_rows(c, lo_ms, hi_ms)};
}

TEST(FreshSchema, ANewDatabaseIsWhatTheMigrationsLeaveOneByOneLedgerIncluded) {
  TempDir dir;
  const std::int64_t lo_ms = (static_cast<std::int64_t>(std::time(nullptr)) - 1) * 1000;
  // One by one, as the runner applies them to a database of an earlier version.
  auto stepwise = raw_connection(dir / "stepwise.db");
  exec(*stepwise, "PRAGMA legacy_alter_table = ON");
  auto applied = run_migrations_with_retry(*stepwise, embedded_migrations());
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ(applied->applied.size(), embedded_migrations().size());
  // A start on a new file.
  MigrationRunReport report;
  {
    auto db = Database::open(dir / "new.db");
    ASSERT_TRUE(db) << db.error();
    auto r = run_migrations_staged(*db);
    ASSERT_TRUE(r) << r.error();
    report = *r;
    db->close_blocking();
  }
  const std::int64_t hi_ms = (static_cast<std::int64_t>(std::time(nullptr)) + 1) * 1000;
  EXPECT_TRUE(report.fresh_schema);
  std::vector<std::int64_t> all;
  for (const auto& m : embedded_migrations()) all.push_back(m.version);
  EXPECT_EQ(report.applied, all);

  auto fresh = raw_connection(dir / "new.db");
  const DatabaseImage want = image_of(*stepwise, lo_ms, hi_ms);
  const DatabaseImage got = image_of(*fresh, lo_ms, hi_ms);
  EXPECT_EQ(got.objects, want.objects);
  EXPECT_EQ(got.ledger, want.ledger);
  EXPECT_EQ(got.rows.size(), want.rows.size());
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(dump_schema(*fresh), dump_schema(*stepwise));
  EXPECT_EQ(column_texts(*fresh, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  fresh.reset();

  // Its ledger stands for every migration: the next start applies none, and
  // a database not new never takes the generated schema.
  MigrationRunReport again;
  auto db = init_database_staged_with_options_blocking(dir / "new.db", false, &again);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(again.applied.empty());
  EXPECT_FALSE(again.fresh_schema);
  db->close_blocking();
}

TEST(FreshSchema, IsTakenOnlyForTheWholeSetOnAnEmptyFile) {
  TempDir dir;
  // A set other than the one the schema was generated from runs one by one.
  {
    auto db = Database::open(dir / "partial.db");
    ASSERT_TRUE(db) << db.error();
    auto r = run_migrations_staged(*db, embedded_migrations().first(3));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->fresh_schema);
    EXPECT_EQ(r->applied, (std::vector<std::int64_t>{1, 2, 3}));
    db->close_blocking();
  }
  // A file with anything in it is not new, even without a ledger.
  auto conn = raw_connection(dir / "used.db");
  exec(*conn, "CREATE TABLE notes (x TEXT)");
  auto taken = apply_fresh_schema(*conn, embedded_migrations());
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(*taken);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(column_texts(*conn, "SELECT name FROM sqlite_master"), std::vector<std::string>{"notes"});
}

// Each database is left by an earlier version just before the migration under
// test, gets rows as that version and its user left them, and is then brought
// up to date by a normal start. Every row written here has updated_at 7, so a
// row a migration touched shows a new stamp.

// A database left at migration `last` holding `rows`, started once. `started_ms`
// is taken before the start in whole seconds, the precision of the stamps the
// migrations write.
Database upgrade_with_rows(const std::filesystem::path& path, std::int64_t last, std::string_view rows,
                           std::int64_t& started_ms) {
  {
    Database db = open_at_version(path, last);
    auto c = db.acquire_blocking();
    if (!c) throw std::runtime_error(c.error().message());
    exec(**c, rows);
    c->release();
    db.close_blocking();
  }
  started_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  MigrationRunReport report;
  auto db = init_database_staged_with_options_blocking(path, false, &report);
  if (!db) throw std::runtime_error(db.error().message());
  EXPECT_EQ(report.applied.size(), static_cast<std::size_t>(latest_version() - last));
  EXPECT_EQ(report.applied.empty() ? 0 : report.applied.front(), last + 1);
  return std::move(*db);
}

// "kept" for a row no migration touched, "stamped" for one given the time of the run.
std::string stamp_of_row(std::int64_t started_ms) {
  return "CASE WHEN updated_at = 7 THEN 'kept' WHEN updated_at >= " + std::to_string(started_ms) +
         " AND updated_at % 1000 = 0 THEN 'stamped' ELSE 'odd:' || updated_at END";
}

std::string single_text(Connection& c, const std::string& sql) {
  auto all = column_texts(c, sql);
  if (all.size() != 1) throw std::runtime_error("expected one row from: " + sql);
  return all.front();
}

const char* const kAgentColumns =
    "INSERT INTO agent_metadata (id, name, agent_type, agent_source, agent_source_info, command, args, "
    "agent_capabilities, auth_methods, created_at, updated_at) VALUES ";

TEST(Migration3, FixesOldLaunchCommandsAndPrefillsHandshakesOfUntouchedRows) {
  TempDir dir;
  std::int64_t started_ms = 0;
  Database db = upgrade_with_rows(dir / "kalvex-backend.db", 2, std::string(kAgentColumns) + R"SQL(
      ('1e4afc51', 'Qoder', 'acp', 'builtin', '{"binary_name":"qoder","install":"npm"}', 'qoder', '[]', NULL, NULL, 1, 7),
      ('65d0f5b2', 'Vibe', 'acp', 'builtin', '{"binary_name":"vibe"}', 'vibe', '[]', NULL, NULL, 1, 7),
      ('e044000d', 'Kiro', 'acp', 'builtin', '{"binary_name":"kiro"}', 'kiro', '[]', NULL, NULL, 1, 7),
      ('26a946ed', 'Qwen', 'acp', 'builtin', '{"binary_name":"qwen"}', 'qwen', '["--acp"]', NULL, NULL, 1, 7),
      ('3cd9d436', 'Copilot', 'acp', 'builtin', '{"binary_name":"copilot"}', 'copilot', '["--acp"]', NULL, NULL, 1, 7),
      ('600c6601', 'Goose', 'acp', 'builtin', '{"binary_name":"goose"}', 'goose', '["acp"]', NULL, NULL, 1, 7),
      ('8b20fd41', 'CodeBuddy', 'acp', 'builtin', '{"binary_name":"codebuddy"}', 'codebuddy', '["--acp"]', NULL, NULL, 1, 7),
      ('da386544', 'Droid', 'acp', 'builtin', '{"binary_name":"droid"}', 'droid', '["exec"]', NULL, NULL, 1, 7),
      ('e241c49c', 'Kimi', 'acp', 'builtin', '{"binary_name":"kimi"}', 'kimi', '["--acp"]', NULL, NULL, 1, 7),
      ('eb895030', 'Auggie', 'acp', 'builtin', '{"binary_name":"auggie"}', 'auggie', '["--acp"]', NULL, NULL, 1, 7),
      ('346b0041', 'Snow', 'acp', 'builtin', '{"binary_name":"snow"}', 'snow', '[]', NULL, NULL, 1, 7),
      ('a0dfb1ec', 'Cursor', 'acp', 'builtin', '{"binary_name":"cursor-agent"}', 'cursor-agent', '["acp"]', NULL, NULL, 1, 7),
      ('custom-qoder', 'My Qoder', 'acp', 'custom', '{"binary_name":"qoder"}', 'qoder', '[]', NULL, NULL, 1, 7);
  )SQL", started_ms);
  auto c = db.acquire_blocking();
  ASSERT_TRUE(c) << c.error();
  Connection& conn = **c;

  // Launch commands: only the three known ids move to the new binary; the
  // other members of agent_source_info stay.
  EXPECT_EQ(column_texts(conn, "SELECT id || ' ' || IFNULL(command, '-') || ' ' || IFNULL(agent_source_info, '-') || ' ' || "
                               "args FROM agent_metadata WHERE created_at = 1 AND id IN ('1e4afc51', '65d0f5b2', "
                               "'e044000d', 'custom-qoder', '26a946ed') ORDER BY id"),
            (std::vector<std::string>{
                R"(1e4afc51 qodercli {"binary_name":"qodercli","install":"npm"} [])",
                R"(26a946ed qwen {"binary_name":"qwen"} ["--acp"])",
                R"(65d0f5b2 vibe-acp {"binary_name":"vibe-acp"} [])",
                R"(custom-qoder qoder {"binary_name":"qoder"} [])",
                R"(e044000d kiro-cli-chat {"binary_name":"kiro-cli-chat"} [])",
            }));

  // Authentication methods by id (NULL where nothing was pre-filled), and
  // which rows were stamped.
  EXPECT_EQ(column_texts(conn, "SELECT id || ' ' || CASE WHEN auth_methods IS NULL THEN 'NULL' ELSE '[' || "
                               "IFNULL((SELECT group_concat(json_extract(value, '$.id'), ',') FROM json_each(a.auth_methods)), '') "
                               "|| ']' END || ' ' || " + stamp_of_row(started_ms) +
                                   " FROM agent_metadata AS a WHERE created_at = 1 ORDER BY id"),
            (std::vector<std::string>{
                "1e4afc51 [qodercli-login,qoder-personal-access-token] stamped",
                "26a946ed [openai,qwen-oauth] stamped",
                "346b0041 NULL kept",
                "3cd9d436 [copilot-login] stamped",
                "600c6601 [goose-provider] stamped",
                "65d0f5b2 [] stamped",
                "8b20fd41 [iOA,external,internal,selfhosted] stamped",
                "a0dfb1ec NULL kept",
                "custom-qoder NULL kept",
                "da386544 [device-pairing,factory-api-key] stamped",
                "e044000d [kiro-login] stamped",
                "e241c49c [login] stamped",
                "eb895030 [] stamped",
            }));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM agent_metadata WHERE id IN ('346b0041', 'a0dfb1ec', 'custom-qoder') "
                         "AND agent_capabilities IS NULL"),
            3);
  EXPECT_EQ(single_text(conn, "SELECT json_extract(m.value, '$.type') || ' ' || json_extract(m.value, '$.vars[0].name') "
                              "FROM agent_metadata AS a, json_each(a.auth_methods) AS m WHERE a.id = '1e4afc51' AND "
                              "json_extract(m.value, '$.id') = 'qoder-personal-access-token'"),
            "env_var QODER_PERSONAL_ACCESS_TOKEN");

  // The stored answers are what the catalogue readers expect of a handshake:
  // snake_case keys outside "_meta", every capability flag a boolean, and
  // terminal logins as bare command names.
  const char* const kPrefilled[] = {"1e4afc51", "26a946ed", "3cd9d436", "600c6601", "65d0f5b2",
                                    "8b20fd41", "da386544", "e044000d", "e241c49c", "eb895030"};
  const char* const kFlags[] = {"$.load_session",
                                "$.prompt_capabilities.image",
                                "$.prompt_capabilities.audio",
                                "$.prompt_capabilities.embedded_context",
                                "$.mcp_capabilities.http",
                                "$.mcp_capabilities.sse",
                                "$.session_capabilities.list",
                                "$.session_capabilities.resume",
                                "$.session_capabilities.close",
                                "$.session_capabilities.fork"};
  for (const char* id : kPrefilled) {
    SCOPED_TRACE(id);
    const std::string row = "FROM agent_metadata WHERE id = '" + std::string(id) + "'";
    ASSERT_EQ(single_text(conn, "SELECT json_type(agent_capabilities) || ' ' || json_type(auth_methods) " + row),
              "object array");
    for (const char* flag : kFlags) {
      const auto type =
          single_text(conn, std::string("SELECT IFNULL(json_type(agent_capabilities, '") + flag + "'), 'missing') " + row);
      EXPECT_TRUE(type == "true" || type == "false") << flag << " is " << type;
    }
    for (const char* column : {"agent_capabilities", "auth_methods"}) {
      EXPECT_EQ(column_texts(conn, std::string("SELECT t.fullkey FROM agent_metadata AS a, json_tree(a.") + column +
                                       ") AS t WHERE a.id = '" + id +
                                       "' AND t.key GLOB '*[A-Z]*' AND instr(t.fullkey, '_meta') = 0"),
                std::vector<std::string>{})
          << column;
    }
    EXPECT_EQ(column_texts(conn, "SELECT IFNULL(json_extract(m.value, '$._meta.\"terminal-auth\".command'), '<none>') FROM "
                                 "agent_metadata AS a, json_each(a.auth_methods) AS m WHERE a.id = '" +
                                     std::string(id) +
                                     "' AND json_extract(m.value, '$.type') = 'terminal' AND NOT (IFNULL(json_extract(m.value, "
                                     "'$._meta.\"terminal-auth\".command'), '') GLOB '[a-z]*' AND json_extract(m.value, "
                                     "'$._meta.\"terminal-auth\".command') NOT GLOB '*[/ ]*')"),
              std::vector<std::string>{});
  }
  c->release();
  db.close_blocking();
}

struct EditedAgentCase {
  const char* name;
  const char* id;
  const char* row;    // values for kAgentColumns
  const char* after;  // the row's fingerprint afterwards; nullptr: as it was before
};

void PrintTo(const EditedAgentCase& c, std::ostream* os) { *os << c.name; }

class Migration3EditedRows : public ::testing::TestWithParam<EditedAgentCase> {};

// A row the user changed keeps the change: the command fix needs both the
// old command and the old binary name, the prefill needs both columns empty.
TEST_P(Migration3EditedRows, AreLeftAsTheUserLeftThem) {
  const EditedAgentCase& tc = GetParam();
  TempDir dir;
  const auto path = dir / "kalvex-backend.db";
  const std::string id = tc.id;
  auto fingerprint = [&](Connection& conn, std::int64_t started_ms) {
    return single_text(conn, "SELECT quote(command) || ' ' || quote(args) || ' ' || quote(agent_source_info) || ' ' || "
                             "quote(agent_capabilities) || ' ' || quote(auth_methods) || ' ' || " +
                                 stamp_of_row(started_ms) + " FROM agent_metadata WHERE id = '" + id + "'");
  };
  std::string before;
  {
    Database db = open_at_version(path, 2);
    auto c = db.acquire_blocking();
    ASSERT_TRUE(c) << c.error();
    exec(**c, std::string(kAgentColumns) + tc.row);
    before = fingerprint(**c, 0);
    c->release();
    db.close_blocking();
  }
  const std::int64_t started_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  auto db = init_database_staged_with_options_blocking(path, false);
  ASSERT_TRUE(db) << db.error();
  auto c = db->acquire_blocking();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(fingerprint(**c, started_ms), tc.after ? std::string(tc.after) : before);
  c->release();
  db->close_blocking();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Migration3EditedRows,
    ::testing::Values(
        EditedAgentCase{"QoderCommandEdited", "1e4afc51",
                        R"(('1e4afc51', 'Qoder', 'acp', 'builtin', '{"binary_name":"qoder"}', '/opt/qoder/bin/qoder', '[]', '{"load_session":true}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"QoderBinaryNameEdited", "1e4afc51",
                        R"(('1e4afc51', 'Qoder', 'acp', 'builtin', '{"binary_name":"qoder-nightly"}', 'qoder', '[]', '{"load_session":true}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"QoderSourceInfoNotJson", "1e4afc51",
                        R"(('1e4afc51', 'Qoder', 'acp', 'builtin', 'qoder', 'qoder', '[]', '{"load_session":true}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"QoderSourceInfoMissing", "1e4afc51",
                        R"(('1e4afc51', 'Qoder', 'acp', 'builtin', NULL, 'qoder', '[]', '{"load_session":true}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"VibeWithArguments", "65d0f5b2",
                        R"(('65d0f5b2', 'Vibe', 'acp', 'builtin', '{"binary_name":"vibe"}', 'vibe', '["--verbose"]', '{"load_session":false}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"KiroWithoutBinaryName", "e044000d",
                        R"(('e044000d', 'Kiro', 'acp', 'builtin', '{}', 'kiro', '[]', '{"load_session":true}', '[]', 1, 7))",
                        nullptr},
        EditedAgentCase{"CopilotCapabilitiesKnown", "3cd9d436",
                        R"(('3cd9d436', 'Copilot', 'acp', 'builtin', '{"binary_name":"copilot"}', 'copilot', '[]', '{"load_session":false}', NULL, 1, 7))",
                        nullptr},
        EditedAgentCase{"CopilotAuthMethodsKnown", "3cd9d436",
                        R"(('3cd9d436', 'Copilot', 'acp', 'builtin', '{"binary_name":"copilot"}', 'copilot', '[]', NULL, '[]', 1, 7))",
                        nullptr},
        // The fix and the prefill are independent: an old command is fixed
        // while the capabilities the agent reported stay.
        EditedAgentCase{"KiroOldCommandWithKnownCapabilities", "e044000d",
                        R"(('e044000d', 'Kiro', 'acp', 'builtin', '{"binary_name":"kiro","v":2}', 'kiro', '[]', '{"load_session":false}', '[]', 1, 7))",
                        R"('kiro-cli-chat' '[]' '{"binary_name":"kiro-cli-chat","v":2}' '{"load_session":false}' '[]' stamped)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EngineRowCase {
  const char* name;
  const char* set;     // assignments to the internal engine row before the migration
  const char* after;   // command, command_override, env_override, args and stamp afterwards
};

void PrintTo(const EngineRowCase& c, std::ostream* os) { *os << c.name; }

class Migration16 : public ::testing::TestWithParam<EngineRowCase> {};

TEST_P(Migration16, ClearsTheLaunchSettingsOfTheInternalEngineRowOnly) {
  const EngineRowCase& tc = GetParam();
  TempDir dir;
  std::int64_t started_ms = 0;
  Database db = upgrade_with_rows(
      dir / "kalvex-backend.db", 15,
      std::string("UPDATE agent_metadata SET ") + tc.set + ", updated_at = 7 WHERE id = '632f31d2';" + R"SQL(
      INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, command_override, env_override, created_at, updated_at) VALUES
        ('ng-builtin', 'Engine copy', 'kalvexng', 'builtin', 'evor', '[]', '/bin/evor', '{"A":"1"}', 1, 7),
        ('acp-internal', 'Internal ACP', 'acp', 'internal', 'evor', '[]', '/bin/evor', '{"A":"1"}', 1, 7);
  )SQL",
      started_ms);
  auto c = db.acquire_blocking();
  ASSERT_TRUE(c) << c.error();
  const std::string fields = "quote(command) || ' ' || quote(command_override) || ' ' || quote(env_override) || ' ' || "
                             "quote(args) || ' ' || " + stamp_of_row(started_ms);
  EXPECT_EQ(single_text(**c, "SELECT " + fields + " FROM agent_metadata WHERE id = '632f31d2'"), tc.after);
  // The mode catalogue stored by the migration before stays.
  EXPECT_EQ(single_text(**c, "SELECT json_extract(available_modes, '$.current_mode_id') FROM agent_metadata WHERE id = '632f31d2'"),
            "default");
  EXPECT_EQ(column_texts(**c, "SELECT id || ' ' || " + fields + " FROM agent_metadata WHERE id <> '632f31d2' AND created_at = 1 ORDER BY id"),
            (std::vector<std::string>{R"(acp-internal 'evor' '/bin/evor' '{"A":"1"}' '[]' kept)",
                                      R"(ng-builtin 'evor' '/bin/evor' '{"A":"1"}' '[]' kept)"}));
  c->release();
  db.close_blocking();
}

INSTANTIATE_TEST_SUITE_P(
    EngineRow, Migration16,
    ::testing::Values(
        EngineRowCase{"AllThreeSet",
                      R"(command = 'evor-cli', command_override = '/usr/local/bin/evor', env_override = '{"EVOR_HOME":"/tmp"}', args = '["--acp"]')",
                      R"(NULL NULL NULL '["--acp"]' stamped)"},
        EngineRowCase{"OnlyCommand", "command = 'evor-cli'", "NULL NULL NULL '[]' stamped"},
        EngineRowCase{"OnlyCommandOverride", "command_override = '/usr/local/bin/evor'", "NULL NULL NULL '[]' stamped"},
        EngineRowCase{"OnlyEnvOverride", R"(env_override = '{"A":"1"}')", "NULL NULL NULL '[]' stamped"},
        EngineRowCase{"NothingSet", "command = NULL", "NULL NULL NULL '[]' kept"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Migration26, KeysOnlyTheKnownIdsLeavesEveryOtherRowWithoutOneAndKeepsStamps) {
  TempDir dir;
  std::int64_t started_ms = 0;
  // Every keyed id that is not seeded, except Hermes and Snow, which this
  // database never had; then rows the user added, some resembling known ids.
  Database db = upgrade_with_rows(dir / "kalvex-backend.db", 25, R"SQL(
      INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, created_at, updated_at) VALUES
        ('2d23ff1c', 'Claude Code', 'claude', 'acp', 'builtin', 1, 7),
        ('8e1acf31', 'Codex', 'codex', 'acp', 'builtin', 1, 7),
        ('cc126dd5', 'Gemini', 'gemini', 'acp', 'builtin', 1, 7),
        ('26a946ed', 'Qwen', 'qwen', 'acp', 'builtin', 1, 7),
        ('8b20fd41', 'CodeBuddy', 'codebuddy', 'acp', 'builtin', 1, 7),
        ('da386544', 'Droid', 'droid', 'acp', 'builtin', 1, 7),
        ('600c6601', 'Goose', 'goose', 'acp', 'builtin', 1, 7),
        ('eb895030', 'Auggie', 'auggie', 'acp', 'builtin', 1, 7),
        ('e241c49c', 'Kimi', 'kimi', 'acp', 'builtin', 1, 7),
        ('53861a53', 'OpenCode', 'opencode', 'acp', 'builtin', 1, 7),
        ('3cd9d436', 'Copilot', 'copilot', 'acp', 'builtin', 1, 7),
        ('1e4afc51', 'Qoder', 'qoder', 'acp', 'builtin', 1, 7),
        ('65d0f5b2', 'Vibe', 'vibe', 'acp', 'builtin', 1, 7),
        ('a0dfb1ec', 'Cursor', 'cursor', 'acp', 'extension', 1, 7),
        ('e044000d', 'Kiro', 'kiro', 'acp', 'custom', 1, 7),
        ('custom-claude', 'claude-code', 'claude', 'acp', 'custom', 1, 7),
        ('2D23FF1C', 'Claude upper', 'claude', 'acp', 'custom', 1, 7),
        (' 2d23ff1c', 'Claude spaced', 'claude', 'acp', 'custom', 1, 7),
        ('kiro', 'Kiro by name', 'kiro', 'acp', 'custom', 1, 7);
      UPDATE agent_metadata SET updated_at = 7 WHERE id IN ('fb1083a5', 'f9f61666', '632f31d2');
  )SQL", started_ms);
  auto c = db.acquire_blocking();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(column_texts(**c, "SELECT quote(id) || ' ' || IFNULL(internal_key, 'NULL') || ' ' || " + stamp_of_row(started_ms) +
                                  " FROM agent_metadata ORDER BY id"),
            (std::vector<std::string>{
                "' 2d23ff1c' NULL kept",
                "'1e4afc51' qoder kept",
                "'26a946ed' qwen kept",
                "'2D23FF1C' NULL kept",
                "'2d23ff1c' claude-code kept",
                "'3cd9d436' copilot kept",
                "'53861a53' opencode kept",
                "'600c6601' goose kept",
                "'632f31d2' kalvex kept",
                "'65d0f5b2' vibe kept",
                "'8b20fd41' codebuddy kept",
                "'8e1acf31' codex-cli kept",
                "'a0dfb1ec' cursor kept",
                "'cc126dd5' gemini-cli kept",
                "'custom-claude' NULL kept",
                "'da386544' droid kept",
                "'e044000d' kiro kept",
                "'e241c49c' kimi kept",
                "'eb895030' auggie kept",
                "'f9f61666' openclaw kept",
                "'fb1083a5' nanobot kept",
                "'kiro' NULL kept",
            }));
  // A key belongs to one row; rows without one are not limited.
  auto dup = (*c)->execute_batch("UPDATE agent_metadata SET internal_key = 'qoder' WHERE id = 'kiro'");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: agent_metadata.internal_key"), std::string::npos)
      << dup.error().message();
  EXPECT_TRUE((*c)->execute_batch(
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, created_at, updated_at) VALUES "
      "('custom-2', 'Two', 'acp', 'custom', 1, 1), ('custom-3', 'Three', 'acp', 'custom', 1, 1)"));
  c->release();
  db.close_blocking();
}

}  // namespace
}  // namespace kalvex::db
