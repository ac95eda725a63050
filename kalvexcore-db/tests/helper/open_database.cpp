// Opens a database the way server start-up does and reports what it did:
//   kalvexcore-db-open-helper <database path> [--go-file <path>]
// With --go-file it waits until that file exists before starting, so that
// a test can release several processes at the same moment. Prints
// "applied=<n>" (migrations this process applied) and exits 0, or prints the
// failure and exits 1.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/startup.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <database path> [--go-file <path>]\n", argv[0]);
    return 2;
  }
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
  const std::filesystem::path db_path = argv[1];
  if (argc >= 4 && std::string(argv[2]) == "--go-file") {
    const std::filesystem::path go = argv[3];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(go)) {
      if (std::chrono::steady_clock::now() > deadline) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (auto r = kalvex::db::maybe_copy_legacy_database(db_path); !r) {
    std::printf("legacy: %s\n", r.error().message().c_str());
    return 1;
  }
  kalvex::db::MigrationRunReport report;
  auto db = kalvex::db::init_database_staged_with_options_blocking(db_path, false, &report);
  if (!db) {
    std::printf("failed: %s\n", db.error().message().c_str());
    return 1;
  }
  db->close_blocking();
  std::printf("applied=%zu\n", report.applied.size());
  return 0;
}
