// GET /api/teams/{id}/run-state of a team whose session is live (each read
// checks the owner on the stored team, then takes the work coordinator's
// snapshot and the run manager's payload), against GET /health of the same
// server in the same run; both with wrk over keep-alive connections. The
// server is the built program in local mode; the team of five members on a
// custom ACP agent is written with the sqlite3 program between a first run
// (which creates the database) and the measured one. Starting the session
// attaches the members without starting an agent process.
//
//   KALVEX_BENCH_SECONDS       length of each wrk run (default 5)
//   KALVEX_BENCH_CONNECTIONS   wrk connections (default 16)
#include <cstdio>

#include "../support/bench_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex::bench;

constexpr int kMembers = 5;

bool seed(const fs::path& db, const fs::path& workspace) {
  const fs::path script = db.parent_path() / "seed.sql";
  std::ofstream out(script);
  out << "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, command, created_at, updated_at) "
         "VALUES ('bench', 'bench', 'bench', 'acp', 'custom', '/bin/false', 1, 1);\n";
  std::string agents = "[";
  for (int i = 0; i < kMembers; ++i) {
    const std::string slot = i == 0 ? "lead" : "mate-" + std::to_string(i);
    const std::string role = i == 0 ? "lead" : "teammate";
    out << "INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('c-" << slot
        << "', 'system_default_user', '" << slot << "', 'acp', json_object('agent_id', 'bench', 'teamId', 'T', "
        << "'slot_id', '" << slot << "', 'role', '" << role << "', 'backend', 'bench'), 'finished', 1, 1);\n";
    if (i != 0) agents += ",";
    agents += R"({"slot_id":")" + slot + R"(","name":"Member )" + std::to_string(i) + R"(","role":")" + role +
              R"(","conversation_id":"c-)" + slot + R"(","backend":"bench","model":"m"})";
  }
  agents += "]";
  out << "INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) "
         "VALUES ('T', 'system_default_user', 'Crew', '" << workspace.string() << "', '" << agents << "', 'lead', 1, 1);\n";
  out.close();
  return std::system(("sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null").c_str()) == 0;
}

}  // namespace

int main() {
  const auto settings = wrk_settings();
  if (!settings) return 1;
  const fs::path dir = fresh_bench_dir("team-api");
  const fs::path data = dir / "data";
  const fs::path workspace = dir / "workspace";
  fs::create_directories(data);
  fs::create_directories(workspace);
  int status = 0;
  {
    create_database(KALVEX_SERVER_BINARY, data, "/api/teams");
    if (!seed(data / "kalvex-backend.db", workspace)) throw std::runtime_error("seeding failed");
    Server server(KALVEX_SERVER_BINARY, data);
    const Answer started = call(server.port(), "POST", "/api/teams/T/session");
    if (started.status != 200) throw std::runtime_error("the session did not start: " + started.body);
    const Answer state = call(server.port(), "GET", "/api/teams/T/run-state");
    if (state.status != 200 || state.body.find("\"session_generation\":\"") == std::string::npos) {
      throw std::runtime_error("no live run state: " + state.body);
    }
    if (!compare_with_health(server.port(), "/api/teams/T/run-state", "GET /api/teams/{id}/run-state (live)",
                             "run-state", 0.25, *settings)) {
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
