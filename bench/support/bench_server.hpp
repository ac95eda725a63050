#pragma once
// The built server as a child of a benchmark (local mode, its output in a
// file, stopped and reaped by the destructor) and one HTTP request to it on a
// fresh connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peers.hpp"

namespace kalvex::bench {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Server {
 public:
  // `env`: "NAME=value" entries set on top of this process's environment.
  explicit Server(std::string binary, const std::filesystem::path& data, std::vector<std::string> env = {})
      : log_(data.parent_path() / "server.out") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (kv.rfind("KALVEX_NODE_DIST_MIRROR=", 0) == 0) continue;
      bool replaced = false;
      for (const auto& extra : env) replaced = replaced || kv.substr(0, kv.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
      if (!replaced) env_strings.push_back(kv);
    }
    // Managed runtime preparation fails at once instead of downloading.
    env_strings.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
    for (auto& extra : env) env_strings.push_back(std::move(extra));
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{std::move(binary), "--local", "--port", "0", "--data-dir", data.string()};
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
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
    // No destructor runs for a constructor that throws: the child is ended here.
    stop();
    throw std::runtime_error("the server did not announce its port");
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Answer {
  int status = -1;
  double seconds = 0;  // from connecting to the whole answer
  std::string body;
};

// One request on a fresh connection ("Connection: close").
inline Answer call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Answer out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
  if (const auto at = answer.find("\r\n\r\n"); at != std::string::npos) out.body = answer.substr(at + 4);
  return out;
}

// A new directory of its own for one run of the benchmark `name`.
inline std::filesystem::path fresh_bench_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kalvex-bench-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Waits until the server answers 200 on `path`; throws after 30 s, so that
// no figure is taken of a server that never became ready.
inline void wait_serving(std::uint16_t port, const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    if (call(port, "GET", path).status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the server did not answer 200 on " + path);
}

// A first run of the server on `data`, which creates and migrates the
// database; ends once GET `ready_path` answers 200 (30 s at most).
inline void create_database(const std::string& binary, const std::filesystem::path& data, const std::string& ready_path) {
  Server first(binary, data);
  wait_serving(first.port(), ready_path);
}

// The settings of a wrk comparison: KALVEX_BENCH_SECONDS (default 5) and
// KALVEX_BENCH_CONNECTIONS (default 16); none, said on stdout, without wrk.
struct WrkSettings {
  int seconds = 5;
  int connections = 16;
};
inline std::optional<WrkSettings> wrk_settings() {
  if (!wrk_installed()) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return std::nullopt;
  }
  return WrkSettings{env_int("KALVEX_BENCH_SECONDS", 5), env_int("KALVEX_BENCH_CONNECTIONS", 16)};
}

// wrk on GET `path` right after GET /health of the same server (with a warm-up
// before both); prints both rates and their ratio beside `goal`. False when
// wrk failed.
inline bool compare_with_health(std::uint16_t port, const std::string& path, const std::string& label,
                                const std::string& ratio_name, double goal, const WrkSettings& settings) {
  const auto url = [&](const std::string& p) { return "http://127.0.0.1:" + std::to_string(port) + p; };
  run_wrk(url("/health"), settings.connections, 1);  // warm-up
  const auto health = run_wrk(url("/health"), settings.connections, settings.seconds);
  const auto read = run_wrk(url(path), settings.connections, settings.seconds);
  if (!health.ok || !read.ok) {
    std::printf("wrk failed\n");
    return false;
  }
  const std::string head = "request (" + std::to_string(settings.connections) + " connections)";
  std::printf("%-40s %12s %10s\n", head.c_str(), "req/s", "p99");
  std::printf("%-40s %12.0f %10s\n", "GET /health", health.rps, health.p99.c_str());
  std::printf("%-40s %12.0f %10s\n", label.c_str(), read.rps, read.p99.c_str());
  std::printf("ratio %s / health: %.3f (goal >= %g)\n", ratio_name.c_str(), read.rps / health.rps, goal);
  return true;
}

}  // namespace kalvex::bench
