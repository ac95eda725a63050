// Requests per second and p99 latency of a trivial route over keep-alive
// connections, measured with wrk, next to nginx serving a static file of the
// same size on loopback in the same run (the limit to compare with).
//
//   KALVEX_BENCH_THREADS   server threads and nginx workers (default 4)
//   KALVEX_BENCH_SECONDS   length of each wrk run (default 5)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-http/router.hpp"
#include "kalvexcore-http/server.hpp"

extern char** environ;

namespace {

using namespace kalvex::http;
using boost::asio::awaitable;

const std::string kBody = R"({"status":"ok","version":"0.1.0","build_time":"1700000000"})";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct WrkResult {
  double rps = 0;
  std::string p99 = "?";
  bool ok = false;
};

// wrk prints "Requests/sec: 123.45" and, with --latency, a " 99%  1.23ms" line.
WrkResult run_wrk(const std::string& url, int connections, int seconds) {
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

std::uint16_t free_port() {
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

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx with its own configuration in a temporary directory; stopped and
// reaped by the destructor.
class Nginx {
 public:
  explicit Nginx(int workers) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/kalvex-bench-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // workers run as an unprivileged user
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/logs");
    std::ofstream(dir_ + "/www/health") << kBody;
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

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A pass-through layer, standing in for the global layers every request passes.
Layer pass_through() {
  return [](Request& req, Next next) -> awaitable<Response> {
    Response res = co_await next(req);
    res.headers.append("x-pass", "1");
    co_return res;
  };
}

struct RunningServer {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  std::unique_ptr<Server> server;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  RunningServer(int n, int layers) {
    RouteGroup g;
    g.get("/health", [](Request&) -> awaitable<Response> { co_return Response::json_text(200, kBody); });
    RouterOptions options;
    for (int i = 0; i < layers; ++i) options.layers.push_back(pass_through());
    server = std::make_unique<Server>(ioc.get_executor(), Router::build(std::move(g), std::move(options)).value());
    port = server->listen("127.0.0.1", 0).value().port;
    server->start();
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~RunningServer() {
    boost::asio::co_spawn(ioc, server->shutdown(), boost::asio::use_future).get();
    guard.reset();
    for (auto& t : threads) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }
};

}  // namespace

int main() {
  const int threads = env_int("KALVEX_BENCH_THREADS", 4);
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 5);
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return 1;
  }
  std::printf("GET of a %zu-byte JSON route, keep-alive, %d server threads / nginx workers, %d s per run\n",
              kBody.size(), threads, seconds);
  std::printf("%-26s %6s %12s %10s\n", "server", "conns", "requests/s", "p99");
  std::vector<std::pair<std::string, WrkResult>> rows;
  for (int conns : {1, 64}) {
    std::optional<double> nginx_rps;
    {
      Nginx nginx(threads);
      if (nginx.running()) {
        const auto r = run_wrk(nginx.url(), conns, seconds);
        std::printf("%-26s %6d %12.0f %10s\n", "nginx static file", conns, r.rps, r.p99.c_str());
        if (r.ok) nginx_rps = r.rps;
      } else {
        std::printf("%-26s %6d %12s\n", "nginx static file", conns, "(nginx did not start)");
      }
    }
    for (int layers : {0, 4}) {
      RunningServer server(threads, layers);
      const auto r = run_wrk(server.url(), conns, seconds);
      const std::string name = layers ? "kalvexcore + 4 layers" : "kalvexcore";
      std::printf("%-26s %6d %12.0f %10s", name.c_str(), conns, r.rps, r.p99.c_str());
      if (nginx_rps && *nginx_rps > 0) std::printf("   %.0f%% of nginx", 100.0 * r.rps / *nginx_rps);
      std::printf("\n");
    }
  }
  return 0;
}
