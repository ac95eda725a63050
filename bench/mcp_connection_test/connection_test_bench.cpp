// Stdio connection tests per second (start the server in a group of its own,
// "initialize", the initialized notification, "tools/list", kill the group
// and reap it) against the official SDK's Client doing connect plus
// listTools and the same stop, both on the reference server under the same
// Node.js, in the same run. The server's node_modules are installed with
// `npm ci` from the committed lock when the benchmark runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-mcp/connection_test/service.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "../support/rate_comparison.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;

const std::string kPeers = KALVEX_MCP_PEERS_DIR;

void install_peers() {
  kalvex::bench::install_node_peer(KALVEX_NODE_FIXTURE_INSTALL, KALVEX_MCP_PEERS_SRC, kPeers, KALVEX_SDK_CLIENT_SCRIPT);
}

// The same Node.js the SDK's client runs on, by its absolute path, so the
// test starts it directly rather than through the managed runtime.
const std::string& node() {
  static const std::string path = [] {
    auto found = kalvexcore_runtime::resolver::resolve_command_path("node");
    if (!found) throw std::runtime_error("node is not on the PATH");
    return found->string();
  }();
  return path;
}

double ours_once() {
  double seconds = 0;
  kalvex_bench::run_on_two_threads([&]() -> asio::awaitable<void> {
    kalvexcore_mcp::McpConnectionTestService tests(nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(),
                                                   std::chrono::seconds(30));
    const kalvex::api::McpStdioTransport server{
        node(), {kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}, {}};
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto result = co_await tests.test_connection_with_runtime_scope("bench", server, std::nullopt);
      const bool echo = result.tools && std::any_of(result.tools->begin(), result.tools->end(),
                                                    [](const auto& t) { return t.name == "echo"; });
      if (!result.success || !echo) throw std::runtime_error("connection test failed: " + kalvex::to_json_text(result));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  return seconds;
}

double sdk_once() {
  return kalvex::bench::node_client_seconds("'" + node() + "' '" + kPeers + "/sdk_connect_list.mjs' " +
                                            std::to_string(kRounds));
}

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_benchmarks(
      argc, argv,
      {{"BM_StdioConnectionTests", ours_once},
       {"BM_SdkClientConnectListTools", sdk_once},
       "tests_per_s",
       kRounds,
       "stdio connection tests: %.2f/s; the SDK's Client connect plus listTools: %.2f/s; ratio %.3f\n",
       install_peers});
}
