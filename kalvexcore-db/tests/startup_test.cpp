// Staged start-up: the lock file, the seed, corruption recovery, legacy
// adoption and several processes starting on one directory at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "db_test_support.hpp"
#include "kalvexcore-db/models.hpp"

extern char** environ;

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

// Every embedded migration: what a started database's ledger holds.
std::int64_t migration_count() { return static_cast<std::int64_t>(embedded_migrations().size()); }

// ---- lock -----------------------------------------------------------------------------

TEST(MigrateLock, PathSitsBesideTheDatabase) {
  struct Case {
    std::string db;
    std::string lock;
  };
  const Case cases[] = {
      {"/data/kalvex-backend.db", "/data/kalvex-backend.db.migrate.lock"},
      {"rel/dir/x.sqlite", "rel/dir/x.sqlite.migrate.lock"},
      {"plain.db", "plain.db.migrate.lock"},
      {"/data/", "/data/kalvexcore.migrate.lock"},
      {"/data/..", "/data/kalvexcore.migrate.lock"},
      {"/data/\xff\xfe.db", "/data/kalvexcore.migrate.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(migrate_lock_path(c.db).string(), c.lock) << c.db;
}

TEST(MigrateLock, SecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir dir;
  const auto lock_path = dir / "deep" / "er" / "x.db.migrate.lock";
  auto first = MigrateLockGuard::acquire(lock_path);
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<bool> second_has_it{false};
  std::thread t([&] {
    auto second = MigrateLockGuard::acquire(lock_path);
    ASSERT_TRUE(second);
    second_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_has_it);
  { auto release = std::move(*first); }
  t.join();
  EXPECT_TRUE(second_has_it);
  EXPECT_TRUE(std::filesystem::exists(lock_path));
}

// ---- seed ------------------------------------------------------------------------------

TEST(SystemUser, IsSeededOnceAndLeftAlone) {
  TempDir dir;
  const auto path = dir / "kalvex-backend.db";
  open_fresh(path).close_blocking();
  {
    auto raw = raw_connection(path);
    exec(*raw, "UPDATE users SET jwt_secret = 'kept', updated_at = 42 WHERE id = 'system_default_user'");
  }
  auto db = open_fresh(path);
  auto c = db.acquire_blocking();
  auto users = (*c)->fetch_all<User>("SELECT * FROM users");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].jwt_secret, "kept");
  EXPECT_EQ((*users)[0].updated_at, 42);
  c->release();
  db.close_blocking();
}

// Local mode runs every request as the built-in account: when another
// account holds its user name, it is still created, under another name.
TEST(SystemUser, IsCreatedUnderAnotherNameWhenAdminIsTaken) {
  TempDir dir;
  const auto path = dir / "kalvex-backend.db";
  open_fresh(path).close_blocking();
  {
    auto raw = raw_connection(path);
    exec(*raw, "DELETE FROM users");
    exec(*raw, "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
               "('someone', 'admin', 'hash', 1, 1), ('other', 'system_default_user', 'hash', 1, 1)");
  }
  LogCapture logs;
  auto db = open_fresh(path);
  auto c = db.acquire_blocking();
  EXPECT_EQ(column_texts(**c, "SELECT id || '|' || username || '|' || password_hash FROM users ORDER BY id"),
            (std::vector<std::string>{"other|system_default_user|hash", "someone|admin|hash",
                                      "system_default_user|system_default_user_2|"}));
  EXPECT_TRUE(logs.contains("System user name is taken by another account; seeded the system user under another name"));
  c->release();
  db.close_blocking();
}

// ---- failures and recovery ----------------------------------------------------------------

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  static const std::regex name(R"(kalvex-backend\.db\.backup\.\d{13}(-wal|-shm)?)");
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Recovery, ADirectoryThatCannotBeCreatedNeverTriggersRecovery) {
  TempDir dir;
  write_file(dir / "not-a-dir", "x");
  auto r = init_database_staged_with_options_blocking(dir / "not-a-dir" / "kalvex-backend.db", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "database.open");
  EXPECT_EQ(r.error().error.kind(), DbError::Kind::Init);
  EXPECT_EQ(r.error().error.message().rfind("Database initialization failed: Failed to create database directory: ", 0), 0u);
}

class GarbageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "kalvex-backend.db";
    garbage_ = std::string(8192, '\0');
    for (std::size_t i = 0; i < garbage_.size(); ++i) garbage_[i] = static_cast<char>((i * 7919) % 251);
    write_file(path_, garbage_);
    write_file(dir_ / "kalvex-backend.db-wal", "old wal");
    write_file(dir_ / "kalvex-backend.db-shm", "old shm");
  }
  TempDir dir_;
  std::filesystem::path path_;
  std::string garbage_;
};

TEST_F(GarbageFile, WithoutTheRecoveryFlagStartUpStopsAndTouchesNothing) {
  auto r = init_database_staged_with_options_blocking(path_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "database.open");
  EXPECT_EQ(r.error().error.kind(), DbError::Kind::Query);
  EXPECT_NE(r.error().error.message().find("file is not a database"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(path_), garbage_);
  EXPECT_TRUE(backups_in(dir_.path()).empty());
}

TEST_F(GarbageFile, WithTheRecoveryFlagItIsMovedAsideAndRebuilt) {
  LogCapture logs;
  auto r = init_database_staged_with_options_blocking(path_, true);
  ASSERT_TRUE(r) << r.error();
  const auto backups = backups_in(dir_.path());
  ASSERT_EQ(backups.size(), 1u);
  const auto& main = backups[0];
  EXPECT_EQ(read_file(main), garbage_);
  // SQLite drops a WAL that belongs to no WAL database as soon as it reads
  // the file; nothing of the old companions reaches the new database.
  EXPECT_NE(read_file(dir_ / "kalvex-backend.db-wal"), "old wal");

  auto c = r->acquire_blocking();
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM _tarvo_migrations"), migration_count());
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM users WHERE id = 'system_default_user'"), 1);
  c->release();
  r->close_blocking();

  std::vector<LogLine> warnings;
  for (const auto& l : logs.lines()) {
    if (l.level == kalvex::log::Level::warn) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, "Authorized corrupted database backup and rebuild");
  EXPECT_EQ(warnings[0].fields.at("code"), "BOOTSTRAP_DATABASE_CORRUPTION_REBUILD_AUTHORIZED");
  EXPECT_EQ(warnings[0].fields.at("stage"), "database.open");
  EXPECT_EQ(warnings[1].message, "Backing up corrupted database to: " + main.string());
  EXPECT_EQ(warnings[2].message, "Database recovered after corruption-like startup failure");
  EXPECT_EQ(warnings[2].fields.at("code"), "BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION");
  EXPECT_EQ(warnings[2].fields.at("stage"), "database.recovery");
  EXPECT_EQ(warnings[2].fields.at("backup_path"), main.string());
}

// A database at version 25 whose agent_metadata pages are damaged: opening
// and the ledger checks succeed, migration 26 meets the damage.
class CorruptionDuringMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "kalvex-backend.db";
    {
      auto db = Database::open(path_);
      ASSERT_TRUE(db);
      ASSERT_TRUE(run_migrations_staged(*db, embedded_migrations().first(25)));
      db->close_blocking();  // the last close folds the WAL into the file
    }
    std::int64_t page_size = 0, root = 0;
    {
      auto raw = raw_connection(path_);
      page_size = scalar(*raw, "PRAGMA page_size");
      root = scalar(*raw, "SELECT rootpage FROM sqlite_master WHERE name = 'agent_metadata'");
    }
    ASSERT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
    std::string bytes = read_file(path_);
    std::fill_n(bytes.begin() + (root - 1) * page_size, page_size, '\xff');
    write_file(path_, bytes);
  }
  TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(CorruptionDuringMigration, NeedsTheUsersConfirmation) {
  LogCapture logs;
  auto r = init_database_staged_with_options_blocking(path_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "database.recoverable_corruption");
  EXPECT_EQ(r.error().error.kind(), DbError::Kind::Migration);
  EXPECT_NE(r.error().error.message().find("database disk image is malformed"), std::string::npos) << r.error();
  EXPECT_TRUE(logs.contains("Database corruption-like migration failure requires user confirmation before rebuild"));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(backups_in(dir_.path()).empty());
}

TEST_F(CorruptionDuringMigration, IsRebuiltWhenAllowedAndItsWalGoesAsideWithIt) {
  // Another connection keeps the damaged file open, so its WAL and
  // shared-memory files are still there when the file is moved aside: they
  // must go with it, or the new database would replay the old WAL.
  ConnectionOptions o;
  auto other = Connection::open(path_, o);
  ASSERT_TRUE(other);
  EXPECT_EQ(scalar(**other, "SELECT COUNT(*) FROM _tarvo_migrations"), 25);
  ASSERT_TRUE(std::filesystem::exists(path_.string() + "-wal"));
  auto r = init_database_staged_with_options_blocking(path_, true);
  ASSERT_TRUE(r) << r.error();
  const auto backups = backups_in(dir_.path());
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[1].string(), backups[0].string() + "-shm");
  EXPECT_EQ(backups[2].string(), backups[0].string() + "-wal");
  auto c = r->acquire_blocking();
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM _tarvo_migrations"), migration_count());
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM agent_metadata"), 3);
  c->release();
  r->close_blocking();
  other->reset();
  EXPECT_EQ(command_output("sqlite3 '" + path_.string() + "' 'PRAGMA integrity_check'"), "ok\n");
}

TEST(Recovery, DecisionTable) {
  struct Case {
    DbError error;
    bool attempt;
    bool recoverable_migration;
  };
  const Case cases[] = {
      {DbError::query("error returned from database: (code: 26) file is not a database", 26), true, false},
      {DbError::query("Database Disk Image Is Malformed"), true, false},
      {DbError::query("no such table: x"), false, false},
      {DbError::migration(DbError::MigrationKind::Execute, 3, "while executing migration 3: database disk image is malformed"), true, true},
      {DbError::migration(DbError::MigrationKind::Ledger, 0, "while executing migrations: malformed database schema (x)"), true, true},
      {DbError::migration(DbError::MigrationKind::VersionMismatch, 5, "migration 5 was previously applied but has been modified"), false, false},
      {DbError::init("Recovery failed: SQLITE_CORRUPT"), true, false},
      {DbError::not_found("file is not a database"), false, false},
      {DbError::conflict("database disk image is malformed"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(should_attempt_recovery(c.error), c.attempt);
    EXPECT_EQ(is_recoverable_migration_corruption(c.error), c.recoverable_migration);
  }
}

// ---- legacy adoption ---------------------------------------------------------------------------

// A database of the earlier installation: older, looser definitions, data in
// earlier formats, and committed rows that still sit in its WAL.
void write_legacy_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto run = [&](const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
  };
  run("PRAGMA journal_mode = WAL");
  run(R"SQL(
    CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, email TEXT UNIQUE, password_hash TEXT NOT NULL,
      avatar_path TEXT, jwt_secret TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_login INTEGER);
    CREATE TABLE conversations (id TEXT PRIMARY KEY, user_id TEXT, name TEXT, type TEXT, extra TEXT, model TEXT,
      status TEXT, source TEXT, channel_chat_id TEXT, created_at, updated_at);
    CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, msg_id TEXT, type TEXT, content TEXT,
      position TEXT, status TEXT, hidden INTEGER, created_at INTEGER);
    CREATE TABLE teams (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'system_default_user', name TEXT NOT NULL,
      workspace TEXT NOT NULL DEFAULT '', workspace_mode TEXT NOT NULL DEFAULT 'shared', agents TEXT NOT NULL DEFAULT '[]',
      lead_agent_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE mailbox (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, to_agent_id TEXT NOT NULL, from_agent_id TEXT NOT NULL,
      type TEXT NOT NULL, content TEXT NOT NULL, summary TEXT, files TEXT, read INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
    CREATE TABLE team_tasks (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, subject TEXT NOT NULL, description TEXT,
      status TEXT NOT NULL, owner TEXT, blocked_by TEXT NOT NULL DEFAULT '[]', blocks TEXT NOT NULL DEFAULT '[]',
      metadata TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE acp_session (conversation_id TEXT PRIMARY KEY, agent_backend TEXT NOT NULL, agent_source TEXT NOT NULL,
      agent_id TEXT NOT NULL, session_id TEXT, session_status TEXT NOT NULL DEFAULT 'idle',
      session_config TEXT NOT NULL DEFAULT '{}', last_active_at INTEGER, suspended_at INTEGER);
    CREATE TABLE agent_metadata (id TEXT PRIMARY KEY NOT NULL, icon TEXT, name TEXT NOT NULL, name_i18n TEXT,
      description TEXT, description_i18n TEXT, backend TEXT, agent_type TEXT NOT NULL, agent_source TEXT NOT NULL,
      agent_source_info TEXT, enabled INTEGER NOT NULL DEFAULT 1, command TEXT, args TEXT, env TEXT,
      native_skills_dirs TEXT, behavior_policy TEXT, yolo_id TEXT, agent_capabilities TEXT, auth_methods TEXT,
      config_options TEXT, available_modes TEXT, available_models TEXT, available_commands TEXT, model_selection TEXT,
      sort_order INTEGER NOT NULL DEFAULT 1000, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE mcp_servers (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, description TEXT,
      enabled INTEGER NOT NULL DEFAULT 0, transport_type TEXT NOT NULL, transport_config TEXT NOT NULL, tools TEXT,
      status TEXT NOT NULL DEFAULT 'disconnected', last_connected INTEGER, original_json TEXT,
      builtin INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER);
    INSERT INTO users VALUES ('system_default_user', 'admin', NULL, '', NULL, NULL, 1, 1, NULL);
    INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, sort_order, created_at, updated_at)
      VALUES ('ag-claude', 'Claude', 'claude', 'acp', 'builtin', 10, 1, 1);
    INSERT INTO mcp_servers (id, name, transport_type, transport_config, status, created_at, updated_at)
      VALUES ('m1', 'files', 'stdio', '{}', 'connected', 1, 1);
  )SQL");
  // Everything from here on stays in the WAL: no checkpoint, none at close.
  run("PRAGMA wal_autocheckpoint = 0");
  run(R"SQL(
    INSERT INTO conversations VALUES
      ('c1', 'system_default_user', 'names', 'acp',
       '{"agentName":"a","agent_name":"b","acpSessionId":"x","acp_session_id":"y","teamId":"t","backend":"claude","cachedConfigOptions":[1],"lastTokenUsage":5}',
       '{"id":"p1","model":["m1","m2"],"useModel":"m1"}', 'finished', NULL, NULL, 1700000000123.75, 1700000000999),
      ('c2', 'system_default_user', 'plain', 'acp', NULL, '{"id":"p2","model":"m3"}', NULL, NULL, NULL, 5, 6);
    INSERT INTO messages VALUES ('msg1', 'c1', NULL, 'text', NULL, 'left', NULL, NULL, 7);
    INSERT INTO teams (id, name, agents, lead_agent_id, created_at, updated_at) VALUES
      ('t1', 'old', '[{"slotId":"s1","agentName":"Lead","role":"leader","conversationId":"c1","agentType":"claude","cliPath":"/bin/c"},{"slotId":"s2","name":"Mate","role":"member"}]', '', 1, 1),
      ('t2', 'empty', '[]', 'lead', 1, 1);
    INSERT INTO mailbox VALUES ('mb1', 't1', 'a', 'b', 'broadcast', 'hi', NULL, NULL, 0, 1);
    INSERT INTO team_tasks VALUES ('tk1', 't1', 'do', NULL, 'blocked', NULL, '[]', '[]', '{}', 1, 1);
  )SQL");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

TEST(LegacyAdoption, CopiesCommittedDataFromTheOldWalAndNeverChangesTheOldFile) {
  TempDir dir;
  const auto legacy = dir / "kalvexcore.db";
  const auto target = dir / "kalvex-backend.db";
  write_legacy_database(legacy);
  ASSERT_TRUE(std::filesystem::exists(legacy.string() + "-wal"));
  const std::string legacy_bytes = read_file(legacy);
  const std::string legacy_wal = read_file(legacy.string() + "-wal");
  write_file(dir / "kalvex-backend.db-wal", "stale");
  write_file(dir / "kalvex-backend.db-shm", "stale");

  LogCapture logs;
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_TRUE(logs.contains("Copied legacy database " + legacy.string() + " -> " + target.string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "kalvex-backend.db.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "kalvex-backend.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "kalvex-backend.db-shm"));
  EXPECT_EQ(read_file(legacy), legacy_bytes);
  EXPECT_EQ(read_file(legacy.string() + "-wal"), legacy_wal);
  {
    auto raw = raw_connection(target);
    EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM conversations"), 2);  // only in the old WAL
  }

  // With the target present the legacy file is ignored.
  write_file(dir / "marker", "");
  const auto before = read_file(target);
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_EQ(read_file(target), before);
}

TEST(LegacyAdoption, AdoptedDataIsBroughtToTheCurrentFormats) {
  TempDir dir;
  const auto target = dir / "kalvex-backend.db";
  write_legacy_database(dir / "kalvexcore.db");
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  LogCapture logs;
  auto db = init_database_staged_with_options_blocking(target, false);
  ASSERT_TRUE(db) << db.error();
  auto c = db->acquire_blocking();

  auto convs = (*c)->fetch_all<ConversationRow>("SELECT * FROM conversations ORDER BY id");
  ASSERT_TRUE(convs) << convs.error();
  ASSERT_EQ(convs->size(), 2u);
  // An existing key keeps its place when it is overwritten.
  EXPECT_EQ((*convs)[0].extra, R"({"agentName":"a","agent_name":"b","acp_session_id":"x","teamId":"t","backend":"claude","team_id":"t"})");
  EXPECT_EQ((*convs)[0].model, R"({"provider_id":"p1","model":"m1","use_model":null})");
  EXPECT_EQ((*convs)[0].created_at, 1700000000123);
  EXPECT_FALSE((*convs)[0].pinned);
  EXPECT_EQ((*convs)[1].extra, "{}");
  EXPECT_EQ((*convs)[1].status, "pending");
  EXPECT_EQ((*convs)[1].model, R"({"id":"p2","model":"m3"})");

  auto msg = (*c)->fetch_optional<MessageRow>("SELECT * FROM messages");
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->content, "{}");
  EXPECT_FALSE((*msg)->hidden);

  auto teams = (*c)->fetch_all<TeamRow>("SELECT * FROM teams ORDER BY id");
  ASSERT_TRUE(teams) << teams.error();
  ASSERT_EQ(teams->size(), 2u);
  EXPECT_EQ((*teams)[0].agents_version, "1.0.1");
  EXPECT_EQ((*teams)[0].lead_agent_id, std::nullopt);
  EXPECT_EQ((*teams)[0].agents,
            R"([{"slot_id":"s1","name":"Lead","role":"lead","conversation_id":"c1","backend":"claude","model":"","status":"pending","conversation_type":"","cli_path":"/bin/c","custom_agent_id":null},)"
            R"({"slot_id":"s2","name":"Mate","role":"teammate","conversation_id":"","backend":"","model":"","status":"pending","conversation_type":"","cli_path":null,"custom_agent_id":null}])");
  EXPECT_EQ((*teams)[1].agents_version, "1.0.1");
  EXPECT_EQ((*teams)[1].lead_agent_id, "lead");

  EXPECT_EQ(column_texts(**c, "SELECT type FROM mailbox"), std::vector<std::string>{"message"});
  EXPECT_EQ(column_texts(**c, "SELECT status || '|' || IFNULL(metadata, 'NULL') FROM team_tasks"),
            std::vector<std::string>{"pending|NULL"});

  // The ACP conversation got its session row, and migration 13 its agent.
  auto session = (*c)->fetch_all<AcpSessionRow>("SELECT * FROM acp_session");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->size(), 1u);
  EXPECT_EQ((*session)[0].conversation_id, "c1");
  EXPECT_EQ((*session)[0].agent_source, "builtin");
  EXPECT_EQ((*session)[0].agent_id, "ag-claude");
  EXPECT_EQ((*session)[0].session_id, "x");
  EXPECT_EQ((*session)[0].session_status, "idle");

  // The MCP table had part of migration 7's shape: repaired and recorded.
  EXPECT_TRUE(logs.contains("Renamed mcp_servers.status to last_test_status"));
  EXPECT_EQ(column_texts(**c, "SELECT last_test_status FROM mcp_servers"), std::vector<std::string>{"connected"});
  EXPECT_EQ(scalar(**c, "SELECT execution_time FROM _tarvo_migrations WHERE version = 7"), 0);
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM _tarvo_migrations"), migration_count());
  c->release();
  db->close_blocking();
  EXPECT_EQ(command_output("sqlite3 '" + target.string() + "' 'PRAGMA integrity_check'"), "ok\n");
}

TEST(StartupFileRetry, TransientFailuresAreRetriedFiveTimesWithGrowingPauses) {
  LogCapture logs;
  std::vector<std::int64_t> slept;
  int calls = 0;
  auto r = detail::retry_startup_file_op(
      "copy legacy database", "/x/kalvexcore.db",
      [&]() -> std::expected<void, detail::FileOpError> {
        ++calls;
        return std::unexpected(detail::FileOpError::from_errno(EACCES));
      },
      [&](std::chrono::milliseconds d) { slept.push_back(d.count()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(slept, (std::vector<std::int64_t>{50, 100, 200, 400, 800}));
  std::vector<LogLine> warnings;
  for (const auto& l : logs.lines()) {
    if (l.message == "Startup file operation failed; retrying") warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(warnings[i].fields.at("attempt"), i + 1);
    EXPECT_EQ(warnings[i].fields.at("retry_after_ms"), slept[i]);
    EXPECT_EQ(warnings[i].fields.at("operation"), "copy legacy database");
    EXPECT_EQ(warnings[i].fields.at("path"), "/x/kalvexcore.db");
    EXPECT_EQ(warnings[i].fields.at("raw_os_error"), EACCES);
  }
}

TEST(StartupFileRetry, PermanentFailuresAndSuccessesEndAtOnce) {
  struct Case {
    int fail_times;
    int err;
    bool ok;
    int calls;
  };
  const Case cases[] = {{1, ENOENT, false, 1}, {2, EAGAIN, true, 3}, {1, EINTR, true, 2}, {1, 5, true, 2}, {0, 0, true, 1}};
  for (const auto& c : cases) {
    int calls = 0;
    auto r = detail::retry_startup_file_op(
        "op", "p",
        [&]() -> std::expected<void, detail::FileOpError> {
          if (calls++ < c.fail_times) return std::unexpected(detail::FileOpError::from_errno(c.err));
          return {};
        },
        [](std::chrono::milliseconds) {});
    EXPECT_EQ(r.has_value(), c.ok) << c.err;
    EXPECT_EQ(calls, c.calls) << c.err;
  }
}

// ---- several processes -------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
};

Child spawn_helper(const std::filesystem::path& db, const std::filesystem::path& go, const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string helper = KALVEX_DB_OPEN_HELPER;
  std::vector<std::string> args{helper, db.string(), "--go-file", go.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  c.out = out;
  const int rc = posix_spawn(&c.pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) c.pid = -1;
  return c;
}

int wait_child(const Child& c) {
  int status = 0;
  if (waitpid(c.pid, &status, 0) != c.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SeveralProcesses, StartingAtOnceBothSucceedAndMigrateOnce) {
  TempDir dir;
  const auto db = dir / "data" / "kalvex-backend.db";
  const auto go = dir / "go";
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) children.push_back(spawn_helper(db, go, dir / ("out" + std::to_string(i))));
  for (const auto& c : children) ASSERT_GT(c.pid, 0);
  write_file(go, "");
  std::vector<std::string> outputs;
  for (const auto& c : children) {
    EXPECT_EQ(wait_child(c), 0);
    outputs.push_back(read_file(c.out));
  }
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"applied=0\n", "applied=" + std::to_string(migration_count()) + "\n"}));
  auto raw = raw_connection(db);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM _tarvo_migrations"), migration_count());
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM users"), 1);
}

TEST(SeveralProcesses, AdoptTheLegacyFileOnce) {
  TempDir dir;
  write_legacy_database(dir / "kalvexcore.db");
  const auto db = dir / "kalvex-backend.db";
  const auto go = dir / "go";
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) children.push_back(spawn_helper(db, go, dir / ("out" + std::to_string(i))));
  write_file(go, "");
  for (const auto& c : children) EXPECT_EQ(wait_child(c), 0) << read_file(c.out);
  auto raw = raw_connection(db);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM conversations"), 2);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM _tarvo_migrations"), migration_count());
  EXPECT_FALSE(std::filesystem::exists(dir / "kalvex-backend.db.tmp"));
}

}  // namespace
}  // namespace kalvex::db
