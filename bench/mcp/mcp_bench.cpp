// Echo tool calls per second through the engine's stdio MCP client (manager,
// transport, answer matching, result reading) against the official SDK's
// Client over its StdioClientTransport, both on the reference server, in the
// same run. The servers' node_modules are installed with `npm ci` from the
// committed lock when the benchmark runs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kalvex-mcp/manager.hpp"
#include "kalvexcore-common/log.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;

struct Rates {
  double ours = 0;
  double sdk = 0;
};
Rates g_rates;

const std::string kPeers = KALVEX_MCP_PEERS_DIR;

void install_peers() {
  static const bool done = [] {
    const std::string cmd =
        std::string("sh '") + KALVEX_NODE_FIXTURE_INSTALL + "' '" + KALVEX_MCP_PEERS_SRC + "' '" + kPeers + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("installing the MCP peers failed");
    return true;
  }();
  (void)done;
}

double ours_once() {
  asio::io_context ctx;
  double seconds = 0;
  std::exception_ptr failure;
  auto body = [&]() -> asio::awaitable<void> {
    kalvex_config::McpServerConfig server;
    server.command = "node";
    server.args = std::vector<std::string>{kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                                           "stdio"};
    std::map<std::string, kalvex_config::McpServerConfig> servers{{"s", server}};
    auto manager = co_await kalvex_mcp::McpManager::connect_all(servers);
    if (manager->server_names().empty()) throw std::runtime_error("the reference server did not connect");
    const kalvex::json args = {{"message", "hi"}};
    (void)co_await manager->call_tool("s", "echo", args);
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await manager->call_tool("s", "echo", args);
      if (!r || r->content.empty() || std::get<kalvex_mcp::McpTextContent>(r->content[0]).text != "Echo: hi") {
        throw std::runtime_error("bad answer");
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  };
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { failure = e; });
  std::thread helper([&] { ctx.run(); });
  ctx.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return seconds;
}

double sdk_once() {
  const std::string cmd = "node '" + kPeers + "/bench-client.mjs' " + std::to_string(kCalls);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start the SDK client");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("the SDK client failed");
  return kalvex::json::parse(text).at("seconds").get<double>();
}

void BM_EngineStdioEchoCalls(benchmark::State& state) {
  install_peers();
  for (auto _ : state) state.SetIterationTime(ours_once());
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate);
}

void BM_SdkClientEchoCalls(benchmark::State& state) {
  install_peers();
  for (auto _ : state) state.SetIterationTime(sdk_once());
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EngineStdioEchoCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SdkClientEchoCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const double rate = static_cast<double>(r.iterations) * kCalls / r.real_accumulated_time;
      if (r.benchmark_name().starts_with("BM_EngineStdioEchoCalls")) g_rates.ours = rate;
      if (r.benchmark_name().starts_with("BM_SdkClientEchoCalls")) g_rates.sdk = rate;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::error; });
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_rates.ours > 0 && g_rates.sdk > 0) {
    std::printf("echo calls through the engine's stdio client: %.0f/s; the SDK's own client: %.0f/s; ratio %.3f\n",
                g_rates.ours, g_rates.sdk, g_rates.ours / g_rates.sdk);
  }
  return 0;
}
