#include "kalvexcore/data_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-ai-agent/manager/process_registry.hpp"
#include "kalvexcore-common/version.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-extension/startup_materialize.hpp"
#include "kalvexcore-runtime/process_groups.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kDataTarget = "kalvexcore::bootstrap::data";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

BootstrapError data_init_failed(std::string stage) {
  return BootstrapError(BootstrapCode::data_init_failed, std::move(stage), "failed to initialize application data");
}

}  // namespace

void remove_stale_data_dir_entries(const std::filesystem::path& data_dir) {
  for (const auto name : kStaleDataDirEntries) {
    if (auto ec = remove_entry_no_follow(data_dir, name)) {
      log::warn(kDataTarget, "failed to clean up stale data dir entry",
                {{"path", (data_dir / std::string(name)).string()}, {"error", ec.message()}});
    }
  }
}

void sweep_earlier_run(const std::filesystem::path& data_dir) {
  namespace pg = kalvexcore_runtime::process_groups;
  namespace preg = kalvexcore_ai_agent::process_registry;
  const auto dir = pg::records_dir(data_dir);
  const auto swept = pg::sweep_previous_run(dir);
  if (!swept.owner_alive) {
    // The agents listed by the earlier run are gone now (swept or ended
    // before): their entries would only stand for pids others may hold.
    const auto path = preg::registry_path(data_dir);
    if (auto reg = preg::read_registry_file(path); reg && !reg->processes.empty()) {
      reg->processes.clear();
      if (auto w = preg::write_registry_file(path, *reg); !w) {
        log::warn(kDataTarget, "failed to clear the agent process registry of an earlier run",
                  {{"path", path.string()}, {"error", w.error().message}});
      }
    }
  }
  if (auto ec = pg::start_recording(dir)) {
    log::warn(kDataTarget, "process groups of this run are not recorded", {{"dir", dir.string()}, {"error", ec.message()}});
  }
}

boost::asio::awaitable<std::expected<void, std::string>> materialize_builtin_skills(std::filesystem::path data_dir) {
  // A set path means the skill library reads its builtin skills from there:
  // nothing under the data directory is written or removed.
  if (const char* env = std::getenv("KALVEX_BUILTIN_SKILLS_PATH"); env != nullptr && *env != '\0' && text::is_utf8(env)) {
    co_return std::expected<void, std::string>{};
  }
  namespace ext = kalvexcore_extension;
  const auto corpus = ext::skill_service::builtin_corpus();
  auto marker = ext::skill_service::builtin_skills_materialize_marker(corpus, kalvex::kVersion);
  if (auto done = co_await ext::startup_materialize::materialize_if_needed(data_dir, corpus, std::move(marker)); !done) {
    co_return std::unexpected(done.error().to_string());
  }
  co_await kalvex::blocking([&] { remove_stale_data_dir_entries(data_dir); });
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(const AppConfig& config) {
  const auto start = std::chrono::steady_clock::now();

  if (auto skills = co_await materialize_builtin_skills(config.data_dir); !skills) {
    co_return std::unexpected(data_init_failed("data.builtin_skills")
                                  .with_field("dataDir", config.data_dir.string())
                                  .with_source("Failed to materialize builtin skills: " + skills.error()));
  }
  log_startup_step(kDataTarget, "startup: builtin skills materialized", start, {{"elapsed_ms", elapsed_ms(start)}});
  const auto database_start = std::chrono::steady_clock::now();

  const auto path = config.database_path();
  if (auto legacy = co_await db::maybe_copy_legacy_database_async(path); !legacy) {
    co_return std::unexpected(data_init_failed("data.legacy_db")
                                  .with_field("databasePath", path.string())
                                  .with_source(legacy.error().message()));
  }
  log::info(kDataTarget, "Initializing database at " + path.string());

  auto database = co_await db::init_database_staged_with_options(path, config.recover_corrupted_database);
  if (!database) {
    co_return std::unexpected(data_init_failed(std::string(database.error().stage))
                                  .with_field("databasePath", path.string())
                                  .with_source(database.error().error.message()));
  }
  log_startup_step(kDataTarget, "startup: database initialized", database_start, {{"elapsed_ms", elapsed_ms(start)}});
  co_return std::move(*database);
}

}  // namespace kalvex::app
