// The office preview proxy (/api/office-watch-proxy/{port}/...) of the built
// server in front of the VQDX-CLI stand-in's preview server, next to the same
// requests sent to the stand-in directly, by wrk in the same run: a 1 MiB file
// and the HTML page (whose head gets the navigation guard). Goal: the proxy
// at least 0.5 of the direct requests/s.
//
//   KALVEX_BENCH_SECONDS      length of each wrk run (default 5)
//   KALVEX_BENCH_CONNECTIONS  wrk connections (default 8)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/bench_server.hpp"
#include "../support/loopback_peers.hpp"
#include "kalvexcore-common/json.hpp"

namespace {

namespace fs = std::filesystem;

const int kSeconds = kalvex::bench::env_int("KALVEX_BENCH_SECONDS", 5);
const int kConnections = kalvex::bench::env_int("KALVEX_BENCH_CONNECTIONS", 8);

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kalvexcore-office-proxy-bench-" + std::to_string(::getpid()));
  std::unique_ptr<kalvex::bench::Server> server;
  std::string proxy;   // http://127.0.0.1:S/api/office-watch-proxy/P
  std::string direct;  // http://127.0.0.1:P

  Fixture() {
    fs::create_directories(dir / "docs");
    const fs::path doc = dir / "docs" / "report.docx";
    std::ofstream(doc) << "x";
    server = std::make_unique<kalvex::bench::Server>(KALVEX_SERVER_BINARY, dir / "data",
                                                     std::vector<std::string>{std::string("KALVEX_VQDX_CLI_PATH=") + KALVEX_VQDX_STAND_IN});
    const kalvex::json body = {{"file_path", doc.string()}, {"workspace", (dir / "docs").string()}};
    kalvex::json answer;
    for (int i = 0; i < 600; ++i) {
      auto r = kalvex::bench::call(server->port(), "POST", "/api/word-preview/start", body.dump());
      if (r.status == 200) {
        answer = kalvex::json::parse(r.body, nullptr, false);
        break;
      }
      ::usleep(50'000);
    }
    std::string url;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object() && answer["data"].contains("url") &&
        answer["data"]["url"].is_string())
      url = answer["data"]["url"].get<std::string>();
    const std::string prefix = "/api/office-watch-proxy/";
    if (url.rfind(prefix, 0) != 0) throw std::runtime_error("the preview did not start: " + answer.dump());
    const std::string port = url.substr(prefix.size(), url.find('/', prefix.size()) - prefix.size());
    proxy = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/office-watch-proxy/" + port;
    direct = "http://127.0.0.1:" + port;
    // Both ways answer the same before anything is measured.
    const auto page = kalvex::bench::call(server->port(), "GET", "/api/office-watch-proxy/" + port);
    const auto big = kalvex::bench::call(server->port(), "GET", "/api/office-watch-proxy/" + port + "/big");
    if (page.status != 200 || page.body.find("preview") == std::string::npos || big.status != 200 ||
        big.body.size() != (1u << 20))
      throw std::runtime_error("the proxy does not answer as the preview server does: " + std::to_string(page.status) + " " + std::to_string(big.status) + " " + std::to_string(big.body.size()) + " " + page.body.substr(0, 200));
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double rate(benchmark::State& state, const std::string& url) {
  double rps = 0;
  for (auto _ : state) {
    const auto r = kalvex::bench::run_wrk(url, kConnections, kSeconds);
    if (!r.ok) {
      state.SkipWithError("wrk failed");
      return 0;
    }
    rps = r.rps;
    state.counters["requests/s"] = r.rps;
    state.SetLabel("p99 " + r.p99);
  }
  return rps;
}

double g_rates[4];
void BM_ProxyBig(benchmark::State& s) { g_rates[0] = rate(s, fixture().proxy + "/big"); }
void BM_DirectBig(benchmark::State& s) { g_rates[1] = rate(s, fixture().direct + "/big"); }
void BM_ProxyPage(benchmark::State& s) { g_rates[2] = rate(s, fixture().proxy); }
void BM_DirectPage(benchmark::State& s) { g_rates[3] = rate(s, fixture().direct + "/"); }
BENCHMARK(BM_ProxyBig)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectBig)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kalvex::bench::wrk_installed()) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rates[1] > 0) std::printf("1 MiB file: proxy %.0f/s vs direct %.0f/s; ratio %.3f (goal >= 0.5)\n", g_rates[0], g_rates[1], g_rates[0] / g_rates[1]);
  if (g_rates[3] > 0) std::printf("HTML page: proxy %.0f/s vs direct %.0f/s; ratio %.3f (goal >= 0.5)\n", g_rates[2], g_rates[3], g_rates[2] / g_rates[3]);
  return 0;
}
