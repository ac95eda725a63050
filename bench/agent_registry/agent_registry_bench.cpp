// AgentRegistry::hydrate over 1000 custom agent rows (commands are explicit
// paths, so no process is started), next to the sqlite3 CLI reading the same
// table as JSON, in the same run. Prints the medians and their ratio (goal:
// hydrate at most 3x the CLI). The repository's read of the rows alone is
// shown too, as the share of hydrate that is not decoding.
//
//   KALVEX_BENCH_ROUNDS   measured rounds (default 20)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
  const int rounds = std::getenv("KALVEX_BENCH_ROUNDS") ? std::atoi(std::getenv("KALVEX_BENCH_ROUNDS")) : 20;
  const fs::path dir = fs::temp_directory_path() / ("kalvex-bench-registry-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path db_path = dir / "kalvex-backend.db";
  auto db = kalvex::db::init_database_staged_with_options_blocking(db_path, false);
  if (!db) return 1;

  {
    std::ofstream sql(dir / "rows.sql");
    sql << "BEGIN;\n";
    for (int i = 0; i < 1000; ++i) {
      sql << "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, env, behavior_policy, "
             "agent_source_info, available_modes, sort_order, created_at, updated_at) VALUES ('custom-"
          << i << "', 'Custom agent " << i
          << "', 'acp', 'custom', '/bin/sh', '[\"--acp\",\"--verbose\"]', "
             "'[{\"name\":\"TOKEN\",\"value\":\"abc\"},{\"name\":\"MODE\",\"value\":\"fast\"}]', "
             "'{\"supports_team\":false}', '{\"binary_name\":\"sh\"}', "
             "'{\"current_mode_id\":\"a\",\"available_modes\":[{\"id\":\"a\"},{\"id\":\"b\"}]}', "
          << i << ", 1, 1);\n";
    }
    sql << "COMMIT;\n";
  }
  if (run_shell("sqlite3 '" + db_path.string() + "' < '" + (dir / "rows.sql").string() + "'") != 0) return 1;

  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto repo = std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(*db);
  auto registry = kalvexcore_ai_agent::registry::AgentRegistry::create(repo);

  std::vector<double> hydrate_ms, cli_ms, read_ms;
  for (int r = 0; r < rounds + 2; ++r) {
    auto t0 = Clock::now();
    auto done = boost::asio::co_spawn(ctx, registry->hydrate(), boost::asio::use_future).get();
    const double h = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!done || registry->list_all_including_hidden().size() < 1000) return 1;
    t0 = Clock::now();
    auto rows = boost::asio::co_spawn(ctx, repo->list_all(), boost::asio::use_future).get();
    const double read = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!rows) return 1;
    t0 = Clock::now();
    run_shell("sqlite3 -json '" + db_path.string() + "' 'SELECT * FROM agent_metadata' > /dev/null");
    const double c = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r >= 2) {
      hydrate_ms.push_back(h);
      cli_ms.push_back(c);
      read_ms.push_back(read);
    }
  }
  registry.reset();
  guard.reset();
  ctx.stop();
  runner.join();
  const double h = median(hydrate_ms), c = median(cli_ms);
  std::printf("hydrate of 1000 rows     median %8.2f ms\n", h);
  std::printf("repository read alone      median %8.2f ms\n", median(read_ms));
  std::printf("sqlite3 -json same table median %8.2f ms\n", c);
  std::printf("ratio hydrate / sqlite3  %8.2f (goal <= 3)\n", h / c);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
