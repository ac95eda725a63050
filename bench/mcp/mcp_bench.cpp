// Echo tool calls per second through the engine's stdio MCP client (manager,
// transport, answer matching, result reading) against the official SDK's
// Client over its StdioClientTransport, both on the reference server, in the
// same run. The servers' node_modules are installed with `npm ci` from the
// committed lock when the benchmark runs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kalvex-mcp/manager.hpp"
#include "kalvexcore-common/log.hpp"
#include "../support/rate_comparison.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;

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
  return kalvex::bench::node_client_seconds(cmd);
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

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_comparison(
      argc, argv,
      {"BM_EngineStdioEchoCalls", "BM_SdkClientEchoCalls", kCalls,
       "echo calls through the engine's stdio MCP client: %.0f/s; the SDK's own client: %.0f/s; ratio %.3f\n"});
}
