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

#include "../support/loopback_peers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSends = 200;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The server as a child, its output in a file.
class Server {
 public:
  explicit Server(const fs::path& data) : log_(data.parent_path() / "server.out") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (kv.rfind("KALVEX_NODE_DIST_MIRROR=", 0) == 0) continue;
      env_strings.push_back(kv);
    }
    // Managed runtime preparation fails at once instead of downloading.
    env_strings.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{KALVEX_SERVER_BINARY, "--local", "--port", "0", "--data-dir", data.string()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const std::string out = read_file(log_);
      if (const auto at = out.find("KALVEXCORE_LISTENING "); at != std::string::npos) {
        const auto p = out.find("\"port\":", at);
        if (p != std::string::npos && out.find('\n', at) != std::string::npos) {
          port_ = static_cast<std::uint16_t>(std::stoul(out.substr(p + 7)));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the server did not announce its port");
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One request on a fresh connection: the status and the seconds it took
// from connecting to the whole answer.
std::pair<int, double> call(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::string& body = {}) {
  const auto start = Clock::now();
  const int fd = kalvex::bench::connect_loopback(port);
  if (fd < 0) return {-1, 0};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1, seconds};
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
