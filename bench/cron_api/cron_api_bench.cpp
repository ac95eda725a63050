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
  const auto settings = wrk_settings();
  if (!settings) return 1;
  const fs::path dir = fresh_bench_dir("cron-api");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  int status = 0;
  {
    create_database(KALVEX_SERVER_BINARY, data, "/api/cron/jobs");
    if (!seed(data / "kalvex-backend.db")) throw std::runtime_error("seeding failed");
    Server server(KALVEX_SERVER_BINARY, data);
    const Answer job = call(server.port(), "GET", "/api/cron/jobs/J");
    if (job.status != 200) throw std::runtime_error("GET /api/cron/jobs/J answered " + std::to_string(job.status));
    if (!compare_with_health(server.port(), "/api/cron/jobs/J", "GET /api/cron/jobs/{id}", "job", 0.1, *settings)) {
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
