// Custom-agent try-connect round trips per second (resolve the command,
// start the agent in the probe workspace, "initialize", "session/new", stop
// its process group) against the official SDK's own client doing the same
// start, "initialize", "session/new" and stop on the same agent, in the same
// run.
//
// The agent is the ACP fixture on the official SDK behind a small launcher
// script; its node_modules are installed here with `npm ci` from the
// committed lock when the benchmark runs.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kalvexcore-ai-agent/protocol/custom_agent_probe.hpp"
#include "../support/rate_comparison.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;

// The launcher both sides start: the SDK agent under Node.js.
const std::string& launcher() {
  static const std::string path = [] {
    kalvex::bench::install_node_peer(KALVEX_NODE_FIXTURE_INSTALL, KALVEX_SDK_AGENT_SRC, KALVEX_SDK_AGENT_DIR,
                                     KALVEX_SDK_CLIENT_SCRIPT);
    const fs::path script = fs::path(KALVEX_SDK_AGENT_DIR) / "launch-agent.sh";
    std::ofstream(script) << "#!/bin/sh\nexec node '" << (fs::path(KALVEX_SDK_AGENT_DIR) / "agent.mjs").string()
                          << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    return script.string();
  }();
  return path;
}

double ours_once() {
  double seconds = 0;
  kalvex_bench::run_on_two_threads([&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto outcome = co_await kalvexcore_ai_agent::protocol::try_connect_custom_agent(nullptr, launcher(), {}, {});
      if (!std::holds_alternative<kalvex::api::TryConnectSuccess>(outcome)) throw std::runtime_error("try-connect failed: " + kalvex::to_json_text(outcome));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  return seconds;
}

double sdk_once() {
  const std::string cmd = std::string("node '") + KALVEX_SDK_AGENT_DIR + "/sdk_connect.mjs' '" + launcher() + "' " +
                          std::to_string(kRounds);
  return kalvex::bench::node_client_seconds(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_benchmarks(
      argc, argv,
      {{"BM_TryConnectRoundTrips", ours_once},
       {"BM_SdkClientConnects", sdk_once},
       "round_trips_per_s",
       kRounds,
       "try-connect round trips: %.2f/s; the SDK's own client: %.2f/s; ratio %.3f\n"});
}
