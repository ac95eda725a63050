// The assistant storage bootstrap of a start that migrates 2,000 legacy user
// assistants (with the 21 builtins and the engine's generated assistant),
// beside the sqlite3 program running one script that writes the same rows
// (every definition and overlay the bootstrap wrote, as INSERT statements in
// autocommit, as the bootstrap commits each write) into an equal database,
// in the same run. Each side gets a fresh copy of the prepared database per
// round; the best of five rounds is reported, and the ratio. Goal: at most 10x.
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_legacy_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvex_bench::timed;

constexpr int kLegacyRows = 2000;
constexpr int kRounds = 5;

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "sqlite3_exec failed";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawDb() { sqlite3_close(db); }
};

void remove_database(const fs::path& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", ".migrate.lock"}) fs::remove(db.string() + suffix, ec);
}

// A migrated database with one enabled provider and the legacy rows, closed
// and checkpointed so that copies of the file are complete.
void prepare_template(const fs::path& path) {
  remove_database(path);
  auto opened = kalvex::db::init_database_staged_with_options_blocking(path, false);
  if (!opened) throw std::runtime_error(opened.error().message());
  opened->close_blocking();
  RawDb raw(path);
  std::string sql = "BEGIN;";
  sql += "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, enabled, created_at, updated_at) "
         "VALUES ('p1', 'openai', 'P', 'http://127.0.0.1:9', 'x', 1, 1, 1);";
  for (int i = 0; i < kLegacyRows; ++i) {
    char row[512];
    std::snprintf(row, sizeof row,
                  "INSERT INTO assistants (id, name, description, avatar, enabled_skills, prompts, created_at, "
                  "updated_at) VALUES ('legacy-%04d', 'Legacy %d', 'A migrated assistant', %s, '[\"skill-a\", "
                  "\"skill-b\"]', '[\"first prompt\", \"second prompt\"]', 1, %d);",
                  i, i, i % 3 == 0 ? "'🦊'" : "NULL", i + 1);
    sql += row;
  }
  sql += "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
  exec(raw.db, sql);
}

void copy_database(const fs::path& from, const fs::path& to) {
  remove_database(to);
  fs::copy_file(from, to);
}

class EngineOnlyCatalog final : public kalvexcore_assistant::AssistantAgentCatalogPort {
 public:
  kalvexcore_assistant::Result<std::vector<kalvex::api::AgentManagementRow>> list_management_agents() override {
    kalvex::api::AgentManagementRow engine;
    engine.id = "632f31d2";
    engine.name = "Engine";
    engine.agent_type = kalvex::AgentType::Kalvexng;
    engine.agent_source = kalvex::api::AgentSource::Internal;
    engine.status = kalvex::api::AgentManagementStatus::Unchecked;
    engine.enabled = engine.installed = engine.team_capable = true;
    co_return std::vector<kalvex::api::AgentManagementRow>{engine};
  }
};

double bootstrap_seconds(asio::io_context& ioc, const fs::path& path, const fs::path& data_dir) {
  auto opened = kalvex::db::init_database_staged_with_options_blocking(path, false);
  if (!opened) throw std::runtime_error(opened.error().message());
  kalvex::db::Database db = std::move(*opened);
  auto service = kalvexcore_assistant::AssistantService::create(kalvexcore_assistant::AssistantServiceDeps{
      data_dir, db, std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db),
      std::make_shared<kalvex::db::SqliteAssistantOverlayRepository>(db),
      std::make_shared<kalvex::db::SqliteAssistantPreferenceRepository>(db),
      std::make_shared<kalvex::db::SqliteAssistantRepository>(db),
      std::make_shared<kalvex::db::SqliteAssistantOverrideRepository>(db),
      std::make_shared<kalvex::db::SqliteProviderRepository>(db),
      std::make_shared<const kalvexcore_assistant::BuiltinAssistantRegistry>(
          kalvexcore_assistant::BuiltinAssistantRegistry::load_embedded()),
      std::make_shared<EngineOnlyCatalog>()});
  const double seconds = timed(ioc, [&]() -> asio::awaitable<void> {
    auto done = co_await service->bootstrap_assistant_storage();
    if (!done) throw std::runtime_error(done.error().to_string());
  });
  db.close_blocking();
  return seconds;
}

// SQL text of a value of column `i` of the current row.
std::string literal(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, i));
    default: {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    }
  }
}

// The rows the bootstrap wrote, as one INSERT each.
std::string script_of(const fs::path& path) {
  RawDb raw(path);
  std::string script = ".timeout 5000\n";
  for (const char* table : {"assistant_definitions", "assistant_overlays"}) {
    sqlite3_stmt* st = nullptr;
    const std::string query = std::string("SELECT * FROM ") + table;
    if (sqlite3_prepare_v2(raw.db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(query);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row = std::string("INSERT INTO ") + table + " VALUES (";
      for (int i = 0; i < sqlite3_column_count(st); ++i) row += (i ? ", " : "") + literal(st, i);
      script += row + ");\n";
    }
    sqlite3_finalize(st);
  }
  return script;
}

double script_seconds(const fs::path& path, const fs::path& script) {
  const std::string cmd = "sqlite3 '" + path.string() + "' < '" + script.string() + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 script failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::error; });
  const fs::path dir = fs::temp_directory_path() / ("kalvexcore-assistant-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  try {
    const fs::path prepared = dir / "prepared.db";
    prepare_template(prepared);
    asio::io_context ioc;
    double best_bootstrap = 1e9;
    double best_script = 1e9;
    const fs::path script = dir / "same-rows.sql";
    for (int round = 0; round < kRounds; ++round) {
      const fs::path ours = dir / "bootstrap.db";
      copy_database(prepared, ours);
      fs::remove_all(dir / "data");
      best_bootstrap = std::min(best_bootstrap, bootstrap_seconds(ioc, ours, dir / "data"));
      if (round == 0) std::ofstream(script) << script_of(ours);
      const fs::path theirs = dir / "script.db";
      copy_database(prepared, theirs);
      best_script = std::min(best_script, script_seconds(theirs, script));
    }
    std::printf("bootstrap_assistant_storage, %d legacy rows, 21 builtins, 1 generated: %.1f ms\n", kLegacyRows,
                best_bootstrap * 1e3);
    std::printf("sqlite3 script writing the same rows:                            %.1f ms\n", best_script * 1e3);
    std::printf("ratio bootstrap/script: %.2f (goal <= 10)\n", best_bootstrap / best_script);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
