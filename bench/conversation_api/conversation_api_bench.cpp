// GET /api/conversations/{id}/messages?limit=50&content_mode=compact on
// conversations of 10,000 messages (see seed()), against GET /health of the
// same server in the same run; all with wrk over keep-alive connections. The server is the
// built program in local mode, as the desktop application runs it; the rows
// are written with the sqlite3 program between a first run (which creates
// and migrates the database) and the measured one.
//
//   KALVEX_BENCH_SECONDS       length of each wrk run (default 5)
//   KALVEX_BENCH_CONNECTIONS   wrk connections (default 16)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvex::bench;

constexpr int kMessages = 10000;

// The built server on `data`, its output dropped; killed and reaped by the
// destructor after a SIGTERM had its chance.
class Server {
 public:
  Server(const fs::path& data, std::uint16_t port) : port_(port) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      if (kv.rfind("KALVEX_NODE_DIST_MIRROR=", 0) == 0 || kv.rfind("NO_COLOR=", 0) == 0) continue;
      env_strings.push_back(kv);
    }
    // The managed runtime's preparation fails at once instead of downloading.
    env_strings.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
    env_strings.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{KALVEX_SERVER_BINARY, "--local", "--port", std::to_string(port), "--data-dir",
                                  data.string()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() { stop(); }
  // Waits until GET /health answers 200 (the routes are up).
  bool wait_ready() const {
    for (int i = 0; i < 600; ++i) {
      if (port_open(port_) && std::system(("curl -sf -o /dev/null " + url("/health")).c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Two conversations of kMessages messages each: "chat" holds texts of about
// 200 bytes with a small tool call every 25th message; "tools" has every
// 25th message a tool call of 80,000 bytes, over the compact limit, so each
// page of 50 carries two that compact mode cuts.
bool seed(const fs::path& db) {
  const fs::path script = db.parent_path() / "seed.sql";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "PRAGMA journal_mode=WAL;\nBEGIN;\n");
    for (const auto& [id, tool_bytes] : {std::pair<const char*, int>{"chat", 300}, {"tools", 80000}}) {
      std::fprintf(f,
                   "INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) "
                   "VALUES('%s', 'system_default_user', '%s', 'acp', '{}', 'finished', 1, 1);\n"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)\n"
                   "INSERT INTO messages(id, conversation_id, msg_id, type, content, position, status, hidden, "
                   "created_at)\n"
                   "SELECT printf('%s-%%05d', i), '%s', printf('%s-%%05d', i),\n"
                   "  CASE WHEN i %% 25 = 0 THEN 'tool_call' ELSE 'text' END,\n"
                   "  CASE WHEN i %% 25 = 0\n"
                   "    THEN json_object('call_id', printf('call-%%d', i), 'output', printf('%%.%dc', 'x'))\n"
                   "    ELSE json_object('content', printf('message %%d: %%.200c', i, 'y')) END,\n"
                   "  CASE WHEN i %% 2 = 0 THEN 'left' ELSE 'right' END, 'finish', 0, 1000000 + i FROM n;\n",
                   id, id, kMessages, id, id, id, tool_bytes);
    }
    std::fprintf(f, "COMMIT;\n");
    std::fclose(f);
  }
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main() {
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 5);
  const int connections = env_int("KALVEX_BENCH_CONNECTIONS", 16);
  if (!wrk_installed()) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("kalvex-bench-conversation-api-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  int status = 0;
  {
    const auto port = free_port();
    {
      Server first(dir, port);  // creates and migrates the database
      if (!first.wait_ready()) throw std::runtime_error("the server did not start");
    }
    if (!seed(dir / "kalvex-backend.db")) throw std::runtime_error("seeding failed");
    Server server(dir, port);
    if (!server.wait_ready()) throw std::runtime_error("the server did not start again");
    const auto page = [&](const char* id) {
      return server.url(std::string("/api/conversations/") + id + "/messages?limit=50&content_mode=compact");
    };
    for (const char* id : {"chat", "tools"}) {
      if (std::system(("curl -sf -o /dev/null '" + page(id) + "'").c_str()) != 0)
        throw std::runtime_error("the page failed");
    }
    run_wrk(server.url("/health"), connections, 1);  // warm-up
    const auto health = run_wrk(server.url("/health"), connections, seconds);
    const auto chat = run_wrk(page("chat"), connections, seconds);
    const auto tools = run_wrk(page("tools"), connections, seconds);
    if (!health.ok || !chat.ok || !tools.ok) {
      std::printf("wrk failed\n");
      status = 1;
    } else {
      const std::string head = "request (" + std::to_string(connections) + " connections)";
      std::printf("%-58s %12s %10s\n", head.c_str(), "req/s", "p99");
      std::printf("%-58s %12.0f %10s\n", "GET /health", health.rps, health.p99.c_str());
      std::printf("%-58s %12.0f %10s\n", "GET chat/messages?limit=50&content_mode=compact", chat.rps, chat.p99.c_str());
      std::printf("%-58s %12.0f %10s\n", "GET tools/messages?limit=50&content_mode=compact (2 cut)", tools.rps,
                  tools.p99.c_str());
      std::printf("ratio chat / health: %.3f (goal >= 0.25); tools / health: %.3f\n", chat.rps / health.rps,
                  tools.rps / health.rps);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
