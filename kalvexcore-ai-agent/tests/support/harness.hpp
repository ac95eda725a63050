#pragma once
// Test support: coroutines run on a small multi-threaded io_context, agent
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

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace agent_test {

namespace fs = std::filesystem;
using kalvex::json;

// Runs the awaitable to completion on `threads` threads; fails the test when
// it takes longer than `limit` (something hangs) or leaves tasks running.
void run_context(boost::asio::io_context& ctx, std::chrono::seconds limit, int threads);

template <class T>
T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60), int threads = 2) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { error = e; });
  run_context(ctx, limit, threads);
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*result);
}

void run(boost::asio::awaitable<void> aw, std::chrono::seconds limit = std::chrono::seconds(60), int threads = 2);

fs::path fixtures_dir();
// python3 fake_agent.py SCENARIO [ARG]
kalvexcore_ai_agent::CommandSpec fake_agent(const std::string& scenario, const std::string& arg = "");

// Log events recorded while the object lives (all levels, all targets).
class LogCapture {
 public:
  struct Event {
    kalvex::log::Level level;
    std::string target;
    std::string message;
    json fields;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Event> events() const;
  std::vector<Event> with_message(std::string_view message) const;
  std::vector<std::string> messages_of(std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
