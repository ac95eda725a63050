// Echo tool calls per second through the engine's stdio MCP client (manager,
// transport, answer matching, result reading) against the official SDK's
// Client over its StdioClientTransport, both on the reference server, in the
// same run. The servers' node_modules are installed with `npm ci` from the
// committed lock when the benchmark runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "kalvex-mcp/manager.hpp"
#include "kalvexcore-common/log.hpp"
#include "../support/rate_comparison.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;

const std::string kPeers = KALVEX_MCP_PEERS_DIR;

void install_peers() { kalvex::bench::install_node_peer(KALVEX_NODE_FIXTURE_INSTALL, KALVEX_MCP_PEERS_SRC, kPeers); }

double ours_once() {
  double seconds = 0;
  kalvex_bench::run_on_two_threads([&]() -> asio::awaitable<void> {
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
  });
  return seconds;
}

double sdk_once() {
  const std::string cmd = "node '" + kPeers + "/bench-client.mjs' " + std::to_string(kCalls);
  return kalvex::bench::node_client_seconds(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_benchmarks(
      argc, argv,
      {{"BM_EngineStdioEchoCalls", ours_once},
       {"BM_SdkClientEchoCalls", sdk_once},
       "calls_per_s",
       kCalls,
       "echo calls through the engine's stdio MCP client: %.0f/s; the SDK's own client: %.0f/s; ratio %.3f\n",
       install_peers});
}
