#include "support/harness.hpp"

#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <stdlib.h>

#include "kalvexcore-common/serialized.hpp"
#include "support/process_table.hpp"

namespace agent_test {

namespace asio = boost::asio;
using namespace kalvexcore_ai_agent;

fs::path fixtures_dir() { return fs::path(KALVEX_AGENT_FIXTURES); }

CommandSpec fake_agent(const std::string& scenario, const std::string& arg) {
  CommandSpec spec;
  spec.program = "python3";
  spec.args = {(fixtures_dir() / "fake_agent.py").string(), scenario};
  if (!arg.empty()) spec.args.push_back(arg);
  return spec;
}

void ProcessTest::SetUp() {
  ::signal(SIGPIPE, SIG_IGN);
  // The agent environment's login-shell probe belongs to the runtime's
  // tests; an interactive shell that waits for a terminal would cost every
  // test binary its 5 s limit.
  ::setenv("SHELL", "sh", 1);
  kalvex_test::become_subreaper();
}

void ProcessTest::TearDown() {
  const auto left = kalvex_test::settle_descendants();
  EXPECT_TRUE(left.empty()) << "left running: " << kalvex_test::describe(left);
}

asio::awaitable<std::shared_ptr<ConnectedAgent>> start_agent(CommandSpec spec, protocol::AcpSettings settings,
                                                             std::size_t notification_capacity) {
  auto agent = std::make_shared<ConnectedAgent>();
  auto process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec));
  if (!process) throw std::runtime_error(process.error().to_string());
  agent->process = *process;
  agent->events.emplace(agent->hub.subscribe());
  auto [ntx, nrx] = kalvex::Mpsc<acp::SessionNotification>::make(notification_capacity);
  auto [ptx, prx] = kalvex::Mpsc<protocol::PermissionRequest>::make(protocol::kPermissionQueueCapacity);
  agent->notifications.emplace(std::move(nrx));
  agent->permissions.emplace(std::move(prx));
  auto stdio = agent->process->take_stdio();
  auto client = co_await protocol::AcpProtocol::connect(std::move(stdio->first), std::move(stdio->second),
                                                        agent->hub.sender(), std::move(ntx), std::move(ptx), settings);
  if (client) {
    agent->client.emplace(std::move(*client));
  } else {
    agent->connect_error.emplace(std::move(client.error()));
  }
  co_return agent;
}

std::vector<protocol::AgentStreamEvent> drain(EventReceiver& rx) {
  std::vector<protocol::AgentStreamEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

asio::awaitable<std::vector<protocol::AgentStreamEvent>> collect(EventReceiver& rx, std::size_t n,
                                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<protocol::AgentStreamEvent> out;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  while (out.size() < n) {
    auto r = co_await kalvex::serialized(rx.async_recv() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    auto& got = std::get<0>(r);
    if (!got) {
      if (got.error().code == kalvex::ChannelErrc::lagged) continue;
      break;
    }
    out.push_back(std::move(*got));
  }
  co_return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void provide_managed_node() {
  static const bool done = [] {
    const fs::path root = fs::temp_directory_path() / ("kalvex-agent-node-" + std::to_string(::getpid()));
    kalvexcore_runtime::cache::init(root);
    const auto spec = kalvexcore_runtime::node_runtime::managed::platform_spec();
    const fs::path node_root = root / "runtime" / "node" / spec->directory_name();
    fs::create_directories(node_root / "bin");
    fs::create_directories(node_root / "lib" / "node_modules");
    std::error_code ec;
    fs::create_symlink("/usr/bin/node", node_root / "bin" / "node", ec);
    fs::path npm = "/usr/lib/node_modules/npm";
    if (!fs::exists(npm)) npm = "/usr/share/nodejs/npm";
    fs::create_symlink(npm, node_root / "lib" / "node_modules" / "npm", ec);
    return true;
  }();
  (void)done;
}

}  // namespace agent_test
