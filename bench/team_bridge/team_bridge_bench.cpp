// tools/call round trips per second through `mcp-bridge` (one connection for
// the run, Content-Length framing on its standard streams) against the same
// Node driver speaking the framed TCP protocol straight to the same tool
// server, in the same run. Goal: at least half the direct rate. Both sides
// frame with the same few lines of driver code (one write a message, the
// answers cut out of the stream), so the ratio is the relay's and not a
// client library's. Beside them: the bridge under vscode-jsonrpc's reader
// and writer (two writes a message, its own header parser), and the same
// calls through `mcp-team-stdio`, which opens a new connection and
// authenticates for every call.
//
// The tool server is a framed JSON-RPC stand-in in this process (the team
// tool server's own frame codec), answering at once, so the figures compare
// the relays and not a tool.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"
#include "../support/rate_comparison.hpp"

namespace {

namespace asio = boost::asio;
using kalvex::json;
namespace mcp = kalvexcore_team::mcp;

constexpr int kCalls = 3000;

// Answers every request on its connection at once.
class FramedToolServer {
 public:
  FramedToolServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FramedToolServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    const json members = {{"content", {{{"type", "text"}, {"text", "{\"members\":[]}"}}}}};
    const json hello = {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}};
    for (;;) {
      auto request = co_await mcp::read_request(socket);
      if (!request) co_return;
      if (!request->id) continue;
      const json& result = request->method == "initialize" ? hello : members;
      const auto answer = mcp::JsonRpcResponse::success(request->id, result);
      auto written = co_await mcp::write_response(socket, answer);
      if (!written) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

FramedToolServer& server() {
  static FramedToolServer s;
  return s;
}

void install_driver_packages() {
  static bool done = false;
  if (done) return;
  const std::string cmd = std::string("'") + KALVEX_NODE_TEST_DEPS + "' '" + KALVEX_BENCH_BUILD_DIR + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("installing tests/node failed");
  done = true;
}

double driver_seconds(const std::string& mode) {
  const json env = {{"TEAM_MCP_PORT", std::to_string(server().port())},
                    {"TEAM_MCP_TOKEN", "bench-token"},
                    {"TEAM_AGENT_SLOT_ID", "slot-1"},
                    {"SHELL", "sh"}};
  const json config = {{"mode", mode}, {"program", KALVEX_SERVER_BINARY}, {"env", env},
                       {"port", server().port()}, {"rounds", kCalls}};
  const std::string path = std::string(KALVEX_BENCH_BUILD_DIR) + "/team_bridge_bench." + mode + ".json";
  std::ofstream(path) << config.dump();
  return kalvex::bench::node_client_seconds("NODE_PATH='" + std::string(KALVEX_BENCH_BUILD_DIR) +
                                            "/node-tests/node_modules' node '" + KALVEX_BRIDGE_DRIVER + "' '@" + path + "'");
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, mode] : {std::pair{"BM_VscodeJsonrpcClientCallsThroughMcpBridge", "bridge-jsonrpc"},
                                   std::pair{"BM_TeamStdioCalls_NewConnectionEach", "stdio"}}) {
    benchmark::RegisterBenchmark(name, [mode = std::string(mode)](benchmark::State& state) {
      install_driver_packages();
      for (auto _ : state) state.SetIterationTime(driver_seconds(mode));
      state.counters["calls_per_s"] =
          benchmark::Counter(static_cast<double>(state.iterations()) * kCalls, benchmark::Counter::kIsRate);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  return kalvex::bench::run_rate_benchmarks(
      argc, argv,
      {{"BM_McpBridgeCalls", [] { return driver_seconds("bridge"); }},
       {"BM_DirectFramedTcpCalls", [] { return driver_seconds("tcp"); }},
       "calls_per_s",
       kCalls,
       "tools/call round trips through mcp-bridge: %.0f/s; the same driver on framed TCP: %.0f/s; ratio %.3f\n",
       install_driver_packages});
}
