// CronService::init in process, with none, 200 and 1,000 enabled jobs (the
// jobs of cron_seed.hpp over 20 assistants) and once more with 1,000 jobs whose
// stored agent configurations all differ, beside the goal for 1,000 jobs of at
// most 8 ms. The service runs as the program runs it: a SQLite file, the
// blocking pool, and an io_context served by as many threads as the server
// uses, on which the armed timers start while init goes on. Each figure is the
// median of several inits, each on a fresh service over the same file.
//
//   KALVEX_BENCH_STARTS   inits per case (default 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/bench_database.hpp"
#include "../support/timed_run.hpp"
#include "cron_seed.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-cron/service.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_cron.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvexcore_cron;

constexpr int kAssistants = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void add_assistants(const kalvex::db::Database& db) {
  auto definitions = std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db);
  kalvex_bench::run_on_two_threads([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAssistants; ++i) {
      kalvex::db::UpsertAssistantDefinitionParams p;
      p.id = "def-bench-" + std::to_string(i);
      p.assistant_id = "bench-assistant-" + std::to_string(i);
      p.source = "user";
      p.owner_type = "user";
      p.name = "Writer";
      p.agent_id = "claude";
      p.rule_resource_type = "user_file";
      p.default_model_mode = "auto";
      p.default_permission_mode = "auto";
      p.default_skills_mode = "auto";
      p.default_mcps_mode = "auto";
      if (!co_await definitions->upsert(std::move(p))) throw std::runtime_error("assistant row");
    }
  });
}

bool run_sql(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "bench.sql";
  std::ofstream(script) << sql;
  const std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null";
  const bool ok = std::system(command.c_str()) == 0;
  fs::remove(script);
  return ok;
}

// Milliseconds of one init on a fresh service; its timers are stopped after.
double one_init(asio::io_context& ioc, const kalvex::db::Database& db, const fs::path& data) {
  auto fire = std::make_shared<const FireCallback>([](std::string, std::int64_t) {});
  auto scheduler = std::make_shared<CronScheduler>(ioc.get_executor(), fire);
  CronServiceDeps deps;
  deps.data_dir = data;
  deps.cron_repo = std::make_shared<kalvex::db::SqliteCronRepository>(db);
  deps.agent_metadata_repo = std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db);
  deps.assistant_definitions = std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db);
  deps.assistant_overlays = std::make_shared<kalvex::db::SqliteAssistantOverlayRepository>(db);
  deps.scheduler = scheduler;
  deps.executor_context = ioc.get_executor();
  auto service = std::make_shared<CronService>(std::move(deps), kalvex::process_shutdown());
  std::promise<double> took;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await service->init();
        took.set_value(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      },
      asio::detached);
  const double ms = took.get_future().get();
  scheduler->cancel_all();
  while (scheduler->running_tasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ms;
}

double measure(int jobs, bool distinct_configs, int inits, asio::io_context& ioc) {
  kalvex::testkit::TempDir dir;
  const fs::path file = dir / "kalvex-backend.db";
  kalvex::db::Database db = kalvex_bench::open_bench_database(file);
  add_assistants(db);
  if (jobs > 0 && !kalvex::bench::seed_cron_jobs(file, jobs)) throw std::runtime_error("seeding failed");
  if (distinct_configs &&
      !run_sql(file, "UPDATE cron_jobs SET agent_config = json_set(agent_config, '$.workspace', '/work/' || id);")) {
    throw std::runtime_error("configurations not set");
  }
  std::vector<double> times;
  for (int i = 0; i < inits; ++i) times.push_back(one_init(ioc, db, dir.path()));
  return median(times);
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  const char* starts_env = std::getenv("KALVEX_BENCH_STARTS");
  const int inits = std::max(1, starts_env ? std::atoi(starts_env) : 9);
  try {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      threads.emplace_back([&] { ioc.run(); });
    }
    std::printf("CronService::init, medians of %d inits\n", inits);
    std::printf("%8s %24s %10s\n", "jobs", "configurations", "init ms");
    double last = 0;
    for (int jobs : {0, 200, 1000}) {
      last = measure(jobs, false, inits, ioc);
      std::printf("%8d %24s %10.2f\n", jobs, jobs ? "one per assistant (20)" : "-", last);
    }
    const double distinct = measure(1000, true, inits, ioc);
    std::printf("%8d %24s %10.2f\n", 1000, "each job its own", distinct);
    std::printf("goal at 1000 jobs: init <= 8 ms (%s; %s with every configuration distinct)\n",
                last <= 8 ? "met" : "missed", distinct <= 8 ? "met" : "missed");
    work.reset();
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cron_init_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
