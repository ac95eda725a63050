#pragma once
// Test support: coroutines run on two threads through the shared runner, agent
// processes are started from the fixtures, log events are captured, and a
// process test fails when it leaves any process behind.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace agent_test {

namespace fs = std::filesystem;
using kalvex::json;

// Agent tests run their coroutines on two threads, as the server does.
inline constexpr kalvex::testkit::RunOptions kOnTwoThreads{.threads = 2};
using kalvex::testkit::run_coroutine;

// The agent tests' short form of run_coroutine: two threads, as the server
// runs, and a limit in seconds.
template <class T>
T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60), int threads = 2) {
  return run_coroutine(std::move(aw), kalvex::testkit::RunOptions{.limit = limit, .threads = threads});
}

fs::path fixtures_dir();
// python3 fake_agent.py SCENARIO [ARG]
kalvexcore_ai_agent::CommandSpec fake_agent(const std::string& scenario, const std::string& arg = "");

// Log events recorded while the object lives (all levels, all targets).
using LogCapture = kalvex::testkit::LogCapture;
using TempDir = kalvex::testkit::TempDir;

// Process tests: this process adopts orphans, and nothing a test started may
// survive it.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// One started and connected agent with its queues and event hub.
struct ConnectedAgent {
  std::shared_ptr<kalvexcore_ai_agent::CliAgentProcess> process;
  kalvexcore_ai_agent::AgentRuntime hub{"conversation-1", "/tmp", kalvexcore_ai_agent::kAcpEventCapacity};
  std::optional<kalvexcore_ai_agent::EventReceiver> events;
  std::optional<kalvexcore_ai_agent::protocol::NotificationReceiver> notifications;
  std::optional<kalvexcore_ai_agent::protocol::PermissionReceiver> permissions;
  std::optional<kalvexcore_ai_agent::protocol::AcpProtocol> client;
  std::optional<kalvexcore_ai_agent::protocol::AcpError> connect_error;
};

// Starts the program and connects to it; the hub is subscribed first.
boost::asio::awaitable<std::shared_ptr<ConnectedAgent>> start_agent(
    kalvexcore_ai_agent::CommandSpec spec, kalvexcore_ai_agent::protocol::AcpSettings settings = {},
    std::size_t notification_capacity = kalvexcore_ai_agent::protocol::kNotificationQueueCapacity);

// Events received so far, without waiting.
std::vector<kalvexcore_ai_agent::protocol::AgentStreamEvent> drain(kalvexcore_ai_agent::EventReceiver& rx);

// Waits until `n` events arrived (or the limit passed).
boost::asio::awaitable<std::vector<kalvexcore_ai_agent::protocol::AgentStreamEvent>> collect(
    kalvexcore_ai_agent::EventReceiver& rx, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Lays the machine's node out as the managed Node.js under a runtime root
// owned by this test process (once per process).
void provide_managed_node();

// Suspends for a while.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace agent_test
