// Requests per second and p99 latency of the logo route (the 20 KB
// "brand/kalvex.svg", ETag computed per request) over keep-alive
// connections, measured with wrk, next to nginx serving the same bytes as a
// static file on loopback in the same run. Goal: at least 0.3x nginx.
//
//   KALVEX_BENCH_THREADS   server threads and nginx workers (default 4)
//   KALVEX_BENCH_SECONDS   length of each wrk run (default 5)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_peers.hpp"
#include "kalvexcore-assets/assets.hpp"
#include "kalvexcore-http/server.hpp"

namespace {

using namespace kalvex::bench;

constexpr const char* kLogo = "brand/kalvex.svg";

struct LogoServer {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  std::unique_ptr<kalvex::http::Server> server;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  explicit LogoServer(int n) {
    auto routes = kalvexcore_assets::asset_routes(kalvexcore_assets::AssetRouterState::make_default());
    server = std::make_unique<kalvex::http::Server>(ioc.get_executor(),
                                                    kalvex::http::Router::build(std::move(routes), {}).value());
    port = server->listen("127.0.0.1", 0).value().port;
    server->start();
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~LogoServer() {
    boost::asio::co_spawn(ioc, server->shutdown(), boost::asio::use_future).get();
    guard.reset();
    for (auto& t : threads) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/assets/logos/" + kLogo; }
};

}  // namespace

int main() {
  const int threads = env_int("KALVEX_BENCH_THREADS", 4);
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 5);
  if (!wrk_installed()) {
    std::printf("wrk is not installed (scripts/bench.sh installs it)\n");
    return 1;
  }
  const auto logo = kalvexcore_assets::LogoAssets::get(kLogo);
  if (!logo) return 1;
  const std::string body(*logo);
  std::printf("GET of the %zu-byte logo %s, keep-alive, %d server threads / nginx workers, %d s per run\n", body.size(),
              kLogo, threads, seconds);
  std::printf("%-26s %6s %12s %10s\n", "server", "conns", "requests/s", "p99");
  for (int conns : {1, 64}) {
    const std::optional<double> nginx_rps = nginx_baseline(threads, body, conns, seconds);
    LogoServer server(threads);
    const auto r = run_wrk(server.url(), conns, seconds);
    std::printf("%-26s %6d %12.0f %10s", "kalvexcore logo route", conns, r.rps, r.p99.c_str());
    if (nginx_rps && *nginx_rps > 0) std::printf("   ratio %.3f (goal >= 0.3)", r.rps / *nginx_rps);
    std::printf("\n");
  }
  return 0;
}
