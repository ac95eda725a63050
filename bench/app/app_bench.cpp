// GET /health through the whole application: real services on a migrated
// database, the assembled route tree with every global layer, and the
// server's logging (the access log writes one line per request to the log
// file and the console). Measured with wrk over keep-alive connections, next
// to nginx serving a static file of the same bytes on loopback in the same
// run.
//
//   KALVEX_BENCH_THREADS   server threads and nginx workers (default 4)
//   KALVEX_BENCH_SECONDS   length of each wrk run (default 5)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_peers.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-http/server.hpp"
#include "kalvexcore/app/router_runtime.hpp"
#include "kalvexcore/app/services.hpp"
#include "kalvexcore/logging.hpp"
#include "kalvexcore/router/health.hpp"

namespace {

using namespace kalvex;
using namespace kalvex::bench;

std::filesystem::path make_temp_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The application on its own data directory, served by `threads` threads.
class RunningApp {
 public:
  RunningApp(int threads, bool local) : dir_(make_temp_dir("kalvex-bench-app")) {
    auto db = db::init_database_staged_with_options_blocking(dir_ / "kalvex-backend.db", false);
    if (!db) throw std::runtime_error("database start-up failed");
    db_ = std::move(*db);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    app::AppConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir_;
    config.work_dir = dir_;
    config.app_version = "bench";
    config.local = local;
    auto router = boost::asio::co_spawn(
                      ioc_,
                      [this, config]() -> boost::asio::awaitable<http::Router> {
                        auto s = co_await app::AppServices::from_config(config, db_);
                        if (!s) throw std::runtime_error(s.error().text);
                        services_ = std::make_unique<app::AppServices>(std::move(*s));
                        auto assembled = co_await app::create_router_with_runtime(*services_, shutdown_);
                        if (!assembled) throw std::runtime_error(assembled.error().to_string());
                        co_return std::move(assembled->router);
                      },
                      boost::asio::use_future)
                      .get();
    server_ = std::make_unique<http::Server>(ioc_.get_executor(), std::move(router));
    port_ = server_->listen("127.0.0.1", 0).value().port;
    server_->start();
  }
  ~RunningApp() {
    shutdown_.trigger();
    boost::asio::co_spawn(ioc_, server_->shutdown(), boost::asio::use_future).get();
    guard_.reset();
    for (auto& t : threads_) t.join();
    server_.reset();
    services_.reset();
    db_.close_blocking();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }

 private:
  std::filesystem::path dir_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  db::Database db_;
  ShutdownSignal shutdown_;
  std::unique_ptr<app::AppServices> services_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

struct Variant {
  const char* name;
  bool local;
  const char* level;  // the --log-level of the run
};

}  // namespace

int main() {
  const int threads = env_int("KALVEX_BENCH_THREADS", 4);
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 5);
  if (!wrk_installed()) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return 1;
  }
  // The console log goes to standard output, as in the server; the report
  // goes to the original standard output.
  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  std::FILE* report = ::fdopen(report_fd, "w");

  const std::string& body = app::router::health_body();
  std::fprintf(report, "GET /health (%zu-byte JSON), keep-alive, %d server threads / nginx workers, %d s per run\n",
               body.size(), threads, seconds);
  std::fprintf(report, "%-40s %6s %12s %10s\n", "server", "conns", "requests/s", "p99");
  const auto log_root = make_temp_dir("kalvex-bench-logs");
  const Variant variants[] = {
      {"kalvexcore --local, access log on", true, "info"},
      {"kalvexcore, access log on", false, "info"},
      {"kalvexcore --local, access log off", true, "warn"},
  };
  for (const int conns : {1, 64}) {
    std::optional<double> nginx_rps;
    {
      Nginx nginx(threads, body);
      if (nginx.running()) {
        const auto r = run_wrk(nginx.url(), conns, seconds);
        std::fprintf(report, "%-40s %6d %12.0f %10s\n", "nginx static file", conns, r.rps, r.p99.c_str());
        if (r.ok) nginx_rps = r.rps;
      } else {
        std::fprintf(report, "%-40s %6d %12s\n", "nginx static file", conns, "(nginx did not start)");
      }
    }
    for (const auto& v : variants) {
      app::logging::LoggingOptions options;
      options.log_dir = log_root;
      options.level_text = v.level;
      options.colour = false;
      auto guards = app::logging::init_logging(options);
      if (!guards) {
        std::fprintf(report, "logging set-up failed\n");
        return 1;
      }
      {
        RunningApp server(threads, v.local);
        const auto r = run_wrk(server.url(), conns, seconds);
        std::fprintf(report, "%-40s %6d %12.0f %10s", v.name, conns, r.rps, r.p99.c_str());
        if (nginx_rps && *nginx_rps > 0) std::fprintf(report, "   %.0f%% of nginx", 100.0 * r.rps / *nginx_rps);
        std::fprintf(report, "\n");
        std::fflush(report);
      }
      app::logging::shutdown_logging();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(log_root, ec);
  std::fclose(report);
  return 0;
}
