// The latency of sending a message: POST /api/conversations/{id}/messages to
// its 202 answer, against GET /health on the same server in the same run
// (each on a fresh connection, interleaved). The built server runs in local
// mode with a conversation bound to the ACP agent on the official SDK; each
// send waits for the previous turn to end (a send during a turn answers 409
// and is retried, not counted). Reports the p50 of each side and their ratio
// (goal: send <= 5x health).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSends = 200;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The server of this benchmark.
struct Server : kalvex::bench::Server {
  explicit Server(const fs::path& data) : kalvex::bench::Server(KALVEX_SERVER_BINARY, data) {}
};

std::pair<int, double> call(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::string& body = {}) {
  const auto answer = kalvex::bench::call(port, method, path, body);
  return {answer.status, answer.seconds};
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  run(std::string("sh '") + KALVEX_NODE_FIXTURE_INSTALL + "' '" + KALVEX_SDK_AGENT_SRC + "' '" + KALVEX_SDK_AGENT_DIR +
      "' >/dev/null");
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kalvexcore-send-bench-" + std::to_string(rd()));
  const fs::path data = root / "data";
  const fs::path workspace = root / "workspace";
  fs::create_directories(data);
  fs::create_directories(workspace);
  {
    // Makes and migrates the database; the routes answer once it is open.
    Server first(data);
    for (int i = 0; i < 600 && call(first.port(), "GET", "/api/conversations").first != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path agent = root / "sdk-agent";
  std::ofstream(agent) << "#!/bin/sh\nexec node '" << (fs::path(KALVEX_SDK_AGENT_DIR) / "agent.mjs").string()
                       << "' \"$@\"\n";
  fs::permissions(agent, fs::perms::owner_all);
  std::ofstream(root / "rows.sql")
      << "INSERT INTO agent_metadata (id, name, created_at, updated_at, agent_type, agent_source, command) VALUES "
         "('sdk', 'sdk', 1, 1, 'acp', 'custom', '"
      << agent.string()
      << "');\nINSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES "
         "('c1', 'system_default_user', 'bench', 'acp', '{\"agent_id\":\"sdk\",\"workspace\":\""
      << workspace.string() << "\"}', 'pending', 1, 1);\n";
  run("sqlite3 '" + (data / "kalvex-backend.db").string() + "' < '" + (root / "rows.sql").string() + "'");

  std::vector<double> sends;
  std::vector<double> healths;
  {
    Server server(data);
    const std::string path = "/api/conversations/c1/messages";
    const std::string body = R"({"content":"hi"})";
    // The first send starts the agent; it is not counted.
    for (int i = -1; i < kSends; ++i) {
      const auto [health_status, health_s] = call(server.port(), "GET", "/health");
      if (health_status != 200) throw std::runtime_error("GET /health answered " + std::to_string(health_status));
      while (true) {
        const auto [status, seconds] = call(server.port(), "POST", path, body);
        if (status == 202) {
          if (i >= 0) sends.push_back(seconds);
          break;
        }
        if (status != 409) throw std::runtime_error("send answered " + std::to_string(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (i >= 0) healths.push_back(health_s);
    }
  }
  fs::remove_all(root);

  const double send_p50 = p50(sends) * 1e3;
  const double health_p50 = p50(healths) * 1e3;
  std::printf("POST send to 202: p50 %.3f ms (%d sends)\n", send_p50, kSends);
  std::printf("GET /health:      p50 %.3f ms\n", health_p50);
  std::printf("ratio send/health: %.2f (goal <= 5)\n", send_p50 / health_p50);
  return 0;
}
