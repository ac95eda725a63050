// Prompt turns per second through AcpAgentManager::send_message (session
// open, prelude hook, "session/prompt", the agent's streamed answer through
// the reader, translation, tracker and broadcast, one terminal event), against
// the official SDK's own client driving the same agent for the same number of
// turns, in the same run.
//
// The agent is the scripted fixture on the official ACP SDK; its
// node_modules are installed here with `npm ci` from the committed lock when
// the benchmark runs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"
#include "../support/rate_comparison.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::acp_agent;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 500;

void install_agent() {
  kalvex::bench::install_node_peer(KALVEX_NODE_FIXTURE_INSTALL, KALVEX_SDK_AGENT_SRC, KALVEX_SDK_AGENT_DIR,
                                   KALVEX_SDK_CLIENT_SCRIPT);
}

double ours_once() {
  double seconds = 0;
  kalvex_bench::run_on_two_threads([&]() -> asio::awaitable<void> {
    const fs::path dir = fs::temp_directory_path() / "kalvex-acp-manager-bench";
    fs::create_directories(dir / "data");
    auto params = std::make_shared<AcpSessionParams>();
    params->metadata.id = "bench-agent";
    params->conversation_id = "bench";
    params->cwd = dir.string();
    params->data_dir = (dir / "data").string();
    params->command.program = "node";
    params->command.args = {(fs::path(KALVEX_SDK_AGENT_DIR) / "manager-agent.mjs").string()};
    auto [catalog, catalog_rx] = CatalogSender::channel();
    auto skills = AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr);
    auto built = co_await AcpAgentManager::build(params, skills, std::nullopt, catalog);
    if (!built) throw std::runtime_error(built.error().to_string());
    auto manager = built->manager;
    auto sync_rx = std::move(built->session_events);
    if (auto w = co_await manager->warmup_session(); !w) throw std::runtime_error(w.error().to_string());
    // A relay consuming the turn's events, as a conversation has.
    auto events = manager->subscribe();
    auto relay = [&]() -> asio::awaitable<void> {
      while (true) {
        auto e = co_await events.async_recv();
        if (!e && e.error().code != kalvex::ChannelErrc::lagged) co_return;
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, relay(), asio::detached);
    const auto start = Clock::now();
    for (int i = 0; i < kTurns; ++i) {
      SendMessageData m;
      m.content = "turn " + std::to_string(i);
      m.msg_id = "m" + std::to_string(i);
      auto sent = co_await manager->send_message(std::move(m));
      if (!sent) throw std::runtime_error(sent.error().to_string());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await manager->kill_and_wait(std::nullopt);
    manager.reset();
  });
  return seconds;
}

double sdk_once() {
  const std::string cmd = std::string("node '") + KALVEX_SDK_AGENT_DIR + "/sdk_client.mjs' " + std::to_string(kTurns);
  return kalvex::bench::node_client_seconds(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_benchmarks(
      argc, argv,
      {{"BM_SendMessageTurns", ours_once},
       {"BM_SdkClientTurns", sdk_once},
       "turns_per_s",
       kTurns,
       "prompt turns through send_message: %.0f/s; the SDK's own client: %.0f/s; ratio %.3f\n",
       install_agent});
}
