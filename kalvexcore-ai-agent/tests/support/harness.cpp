#include "support/harness.hpp"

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

LogCapture::LogCapture() {
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return true; });
  kalvex::log::set_sink([this](const kalvex::log::Record& r) {
    std::lock_guard lock(mu_);
    events_.push_back(Event{r.level, std::string(r.target), std::string(r.message), r.fields});
  });
}

LogCapture::~LogCapture() {
  kalvex::log::set_sink([](const kalvex::log::Record&) {});
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::warn; });
}

std::vector<LogCapture::Event> LogCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<LogCapture::Event> LogCapture::with_message(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::vector<std::string> LogCapture::messages_of(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& e : events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kalvex-agent-XXXXXX").string();
  path_ = fs::canonical(::mkdtemp(tmpl.data()));
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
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

}  // namespace agent_test
