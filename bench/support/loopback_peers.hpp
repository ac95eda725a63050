#pragma once
// Loopback peers for the HTTP benchmarks: wrk as the load generator and
// nginx serving a static file as the limit to compare with, both run in the
// same process run as the server under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kalvex::bench {

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct WrkResult {
  double rps = 0;
  std::string p99 = "?";
  bool ok = false;
};

// wrk prints "Requests/sec: 123.45" and, with --latency, a " 99%  1.23ms" line.
inline WrkResult run_wrk(const std::string& url, int connections, int seconds) {
  const int threads = connections == 1 ? 1 : 4;
  const std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s " + url + " 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("Requests/sec:", 0) == 0) {
      r.rps = std::atof(s.substr(13).c_str());
      r.ok = true;
    }
    const auto pos = s.find("99%");
    if (pos != std::string::npos && s.find("Latency Distribution") == std::string::npos) {
      std::string rest = s.substr(pos + 3);
      rest.erase(0, rest.find_first_not_of(" \t"));
      rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
      r.p99 = rest;
    }
  }
  if (::pclose(p) != 0) r.ok = false;
  return r;
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

inline bool port_open(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// nginx with its own configuration in a temporary directory; stopped and
// reaped by the destructor.
class Nginx {
 public:
  // Serves `body` at /health.
  Nginx(int workers, const std::string& body) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/kalvex-bench-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // workers run as an unprivileged user
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/logs");
    std::ofstream(dir_ + "/www/health") << body;
    ::chmod((dir_ + "/www").c_str(), 0755);
    ::chmod((dir_ + "/www/health").c_str(), 0644);
    port_ = free_port();
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes " << workers << ";\ndaemon off;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/logs/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / { root " << dir_
        << "/www; default_type application/json; }\n  }\n}\n";
    std::vector<std::string> args{"nginx", "-p", dir_, "-e", dir_ + "/logs/error.log", "-c", dir_ + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* paths[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx"};
    for (const char* path : paths) {
      if (::access(path, X_OK) == 0 && ::posix_spawn(&pid_, path, nullptr, nullptr, argv.data(), environ) == 0) break;
      pid_ = -1;
    }
    for (int i = 0; pid_ > 0 && i < 200 && !port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0 && port_open(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }
  // The served folder (files placed there must be readable by the workers)
  // and its address.
  std::string root() const { return dir_ + "/www"; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

inline bool wrk_installed() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

// One wrk run against nginx serving `body`, printed as the row "nginx static
// file"; its requests per second, none when nginx did not start or wrk failed.
inline std::optional<double> nginx_baseline(int workers, const std::string& body, int connections, int seconds) {
  Nginx nginx(workers, body);
  if (!nginx.running()) {
    std::printf("%-26s %6d %12s\n", "nginx static file", connections, "(nginx did not start)");
    return std::nullopt;
  }
  const auto r = run_wrk(nginx.url(), connections, seconds);
  std::printf("%-26s %6d %12.0f %10s\n", "nginx static file", connections, r.rps, r.p99.c_str());
  if (!r.ok) return std::nullopt;
  return r.rps;
}

}  // namespace kalvex::bench
