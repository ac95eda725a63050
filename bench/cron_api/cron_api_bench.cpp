// GET /api/cron/jobs/{id} of a job whose assistant is a seeded definition
// (each read resolves the job's agent type: the definition, its overlay and
// the agent catalogue), against GET /health of the same server in the same
// run; both with wrk over keep-alive connections. The server is the built
// program in local mode; the job is written with the sqlite3 program between
// a first run (which creates the database) and the measured one.
//
//   KALVEX_BENCH_SECONDS       length of each wrk run (default 5)
//   KALVEX_BENCH_CONNECTIONS   wrk connections (default 16)
#include <cstdio>
#include <random>

#include "../support/bench_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex::bench;

bool seed(const fs::path& db) {
  const fs::path script = db.parent_path() / "seed.sql";
  std::ofstream(script)
      << "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, execution_mode, "
         "agent_config, conversation_id, created_by, created_at, updated_at, next_run_at) "
         "SELECT 'J', 'nightly', 1, 'every', '3600000', 'say hi', 'new_conversation', "
         "json_object('name', 'W', 'assistant_id', assistant_id), '', 'user', 1, 1, 4102444800000 "
         "FROM assistant_definitions WHERE deleted_at IS NULL LIMIT 1;\n";
  return std::system(("sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null").c_str()) == 0;
}

}  // namespace

int main() {
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 5);
  const int connections = env_int("KALVEX_BENCH_CONNECTIONS", 16);
  if (!wrk_installed()) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("kalvex-bench-cron-api-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  const fs::path data = dir / "data";
  fs::create_directories(data);
  int status = 0;
  {
    {
      // Creates and migrates the database; the routes answer once it is done.
      Server first(KALVEX_SERVER_BINARY, data);
      for (int i = 0; i < 600 && call(first.port(), "GET", "/api/cron/jobs").status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!seed(data / "kalvex-backend.db")) throw std::runtime_error("seeding failed");
    Server server(KALVEX_SERVER_BINARY, data);
    const auto url = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(server.port()) + path; };
    const Answer job = call(server.port(), "GET", "/api/cron/jobs/J");
    if (job.status != 200) throw std::runtime_error("GET /api/cron/jobs/J answered " + std::to_string(job.status));
    run_wrk(url("/health"), connections, 1);  // warm-up
    const auto health = run_wrk(url("/health"), connections, seconds);
    const auto read = run_wrk(url("/api/cron/jobs/J"), connections, seconds);
    if (!health.ok || !read.ok) {
      std::printf("wrk failed\n");
      status = 1;
    } else {
      const std::string head = "request (" + std::to_string(connections) + " connections)";
      std::printf("%-40s %12s %10s\n", head.c_str(), "req/s", "p99");
      std::printf("%-40s %12.0f %10s\n", "GET /health", health.rps, health.p99.c_str());
      std::printf("%-40s %12.0f %10s\n", "GET /api/cron/jobs/{id}", read.rps, read.p99.c_str());
      std::printf("ratio job / health: %.3f (goal >= 0.1)\n", read.rps / health.rps);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
