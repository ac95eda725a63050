// Start-up cost of the database: creating and migrating a fresh file, and
// opening one that is already migrated (what every later start pays). Each
// is measured beside raw sqlite3 doing the bare minimum of the same work in
// the same run: executing the 26 migration texts, and opening a connection
// with the same settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex::db;

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("kalvexcore-db-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void remove_database(const fs::path& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", ".migrate.lock"}) fs::remove(db.string() + suffix, ec);
}

void BM_CreateAndMigrateFreshDatabase(benchmark::State& state) {
  const fs::path db = bench_dir() / "fresh.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(db);
    state.ResumeTiming();
    auto opened = init_database_staged_with_options_blocking(db, false);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    opened->close_blocking();
  }
  remove_database(db);
}
BENCHMARK(BM_CreateAndMigrateFreshDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peer: raw sqlite3 running the same 26 texts, one transaction each, with
// the same journal settings but no ledger, lock, repairs or pool.
void BM_RawSqliteExecuteMigrationTexts(benchmark::State& state) {
  const fs::path db = bench_dir() / "raw.db";
  const auto set = embedded_migrations();
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(db);
    state.ResumeTiming();
    sqlite3* conn = nullptr;
    sqlite3_open(db.c_str(), &conn);
    sqlite3_exec(conn, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON", nullptr,
                 nullptr, nullptr);
    for (const auto& m : set) {
      // The system SQLite lacks unixepoch 'subsec'; the seed rows are
      // skipped by their NOT NULL constraint, which changes nothing here.
      const std::string text = "BEGIN;\n" + std::string(m.sql) + "\nCOMMIT;";
      if (sqlite3_exec(conn, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(conn));
        break;
      }
    }
    sqlite3_close(conn);
  }
  remove_database(db);
}
BENCHMARK(BM_RawSqliteExecuteMigrationTexts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenMigratedDatabase(benchmark::State& state) {
  const fs::path db = bench_dir() / "migrated.db";
  remove_database(db);
  if (auto first = init_database_staged_with_options_blocking(db, false)) {
    first->close_blocking();
  } else {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto opened = init_database_staged_with_options_blocking(db, false);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    opened->close_blocking();
  }
  remove_database(db);
}
BENCHMARK(BM_OpenMigratedDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peer: raw sqlite3 opening the same file with the same settings, reading
// the schema once, and closing.
void BM_RawSqliteOpenClose(benchmark::State& state) {
  const fs::path db = bench_dir() / "migrated-raw.db";
  remove_database(db);
  if (auto first = init_database_staged_with_options_blocking(db, false)) first->close_blocking();
  for (auto _ : state) {
    sqlite3* conn = nullptr;
    sqlite3_open(db.c_str(), &conn);
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_exec(conn, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; SELECT COUNT(*) FROM _tarvo_migrations",
                 nullptr, nullptr, nullptr);
    sqlite3_close(conn);
  }
  remove_database(db);
}
BENCHMARK(BM_RawSqliteOpenClose)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
