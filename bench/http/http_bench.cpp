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

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_peers.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-http/server.hpp"

namespace {

using namespace kalvex::http;
using namespace kalvex::bench;
using boost::asio::awaitable;

const std::string kBody = R"({"status":"ok","version":"0.1.0","build_time":"1700000000"})";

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
    const std::optional<double> nginx_rps = nginx_baseline(threads, kBody, conns, seconds);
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
