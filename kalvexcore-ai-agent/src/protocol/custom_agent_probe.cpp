#include "kalvexcore-ai-agent/protocol/custom_agent_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-ai-agent/factory/engine_node_routing.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvex::api::TryConnectFailAcp;
using kalvex::api::TryConnectFailAuth;
using kalvex::api::TryConnectFailCli;
using kalvex::api::TryConnectSuccess;

namespace {

constexpr std::string_view kProbeTarget = "kalvexcore_ai_agent::protocol::custom_agent_probe";
constexpr auto kProbeKillGrace = std::chrono::milliseconds(500);
// After the connection ended on its own, how long to wait for the exit
// status that explains it.
constexpr auto kExitSettle = std::chrono::seconds(2);

HandshakeResult failed(std::string text) { return {HandshakeResult::Kind::Failed, std::move(text)}; }

HandshakeResult exited_before_initialize(CliAgentProcess& process) {
  const auto status = process.exit_status();
  const std::string status_text = status ? status->to_string() : "unknown";
  const std::string err = process.take_stderr();
  const auto trimmed = kalvex::text::trim(err);
  if (trimmed.empty()) return failed("CLI exited before ACP initialize completed (status=" + status_text + ")");
  return failed("CLI exited before ACP initialize completed (status=" + status_text + "): " + std::string(trimmed));
}

TryConnectCustomAgentResponse to_response(HandshakeResult r) {
  switch (r.kind) {
    case HandshakeResult::Kind::Success: return TryConnectSuccess{};
    case HandshakeResult::Kind::AuthRequired: return TryConnectFailAuth{std::move(r.text)};
    case HandshakeResult::Kind::Failed: break;
  }
  return TryConnectFailAcp{std::move(r.text)};
}

std::string first_word(const std::string& command) {
  const auto words = detail::split_white_space(command);
  return words.empty() ? command : std::string(words.front());
}

}  // namespace

asio::awaitable<HandshakeResult> run_handshake(CliAgentProcess& process, AcpSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto stdio = process.take_stdio();
  if (!stdio) co_return failed("stdio not available after spawn_for_sdk");

  EventSender events(kProbeEventCapacity);
  auto [permissions, permissions_rx] = kalvex::Mpsc<PermissionRequest>::make(kProbePermissionCapacity);
  auto [notifications, notifications_rx] = kalvex::Mpsc<acp::SessionNotification>::make(kProbeNotificationCapacity);

  auto connect = AcpProtocol::connect(std::move(stdio->first), std::move(stdio->second), events,
                                      std::move(notifications), std::move(permissions), settings);
  auto raced = co_await kalvex::serialized(std::move(connect) || process.wait_for_exit());
  if (raced.index() == 1) co_return exited_before_initialize(process);
  auto& connected = std::get<0>(raced);
  if (!connected) {
    // A connection that ended by itself: the process exit tells why.
    if (connected.error().kind() == AcpError::Kind::Disconnected) {
      const auto ex = co_await asio::this_coro::executor;
      asio::steady_timer settle(ex, kExitSettle);
      auto waited = co_await kalvex::serialized(process.wait_for_exit() || settle.async_wait(asio::use_awaitable));
      if (waited.index() == 0 && process.exit_status()) co_return exited_before_initialize(process);
    }
    co_return failed("ACP initialize failed: " + connected.error().to_string());
  }
  AcpProtocol client = std::move(*connected);

  acp::NewSessionRequest request;
  request.cwd = fs::temp_directory_path().string();
  auto session = co_await client.new_session(std::move(request));
  if (session) co_return HandshakeResult{HandshakeResult::Kind::Success, {}};
  if (session.error().kind() == AcpError::Kind::AuthRequired) {
    co_return HandshakeResult{HandshakeResult::Kind::AuthRequired, "Agent reachable but requires login/authorization"};
  }
  co_return failed("ACP session/new failed: " + session.error().to_string());
}

fs::path probe_workspace() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / "kalvexcore-probe";
  fs::create_directories(dir, ec);
  return dir;
}

asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, std::string>> spawn_probe_process(CommandSpec spec) {
  auto process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec));
  if (!process) co_return std::unexpected("spawn failed: " + process.error().to_string());
  co_return std::move(*process);
}

asio::awaitable<TryConnectCustomAgentResponse> try_connect_custom_agent(
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter, std::string command,
    std::vector<std::string> acp_args, std::map<std::string, std::string> env, ProbeSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  const std::string program = first_word(command);
  auto resolved = co_await kalvexcore_runtime::node_runtime::ensure_runtime_command_with_reporter(program, reporter);
  if (!resolved) co_return TryConnectFailCli{resolved.error().message};
  kalvex::log::debug(kProbeTarget, "probe step 1 ok", {{"program", resolved->program.string()}});

  if (!env.contains("PATH")) {
    const auto routing = factory::engine_node_routing(resolved->program);
    if (const auto* bundled = std::get_if<factory::BundledNodeDir>(&routing)) {
      env["PATH"] = factory::managed_node_path_value(bundled->bin_dir);
    } else if (std::holds_alternative<factory::NodeMissing>(routing)) {
      co_return TryConnectFailAcp{
          "the engine package carries no bundled node runtime and no system node is on PATH — reinstall the engine "
          "from the market"};
    }
  }

  CommandSpec spec;
  spec.program = resolved->program.string();
  spec.args = resolved->args;
  spec.args.insert(spec.args.end(), acp_args.begin(), acp_args.end());
  for (const auto& [name, value] : env) spec.env.push_back(EnvVar{name, value});
  for (const auto& [name, value] : resolved->env) spec.env.push_back(EnvVar{name, value});
  spec.cwd = kalvex::text::lossy_utf8(probe_workspace().string());

  auto process = co_await spawn_probe_process(std::move(spec));
  if (!process) co_return TryConnectFailAcp{std::move(process.error())};

  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, settings.handshake_limit);
  auto raced =
      co_await kalvex::serialized(run_handshake(**process, settings.acp) || limit.async_wait(asio::use_awaitable));
  TryConnectCustomAgentResponse outcome =
      raced.index() == 0 ? to_response(std::move(std::get<0>(raced)))
                         : TryConnectCustomAgentResponse(TryConnectFailAcp{"ACP handshake did not complete within 35s"});

  if (auto killed = co_await (*process)->kill(kProbeKillGrace); !killed) {
    kalvex::log::warn(kProbeTarget, "probe failed to kill process group",
                      {{"pid", (*process)->pid()}, {"error", killed.error().to_string()}});
  }
  co_return outcome;
}

asio::awaitable<TryConnectCustomAgentResponse> acp_probe_command_spec(CommandSpec spec, AcpSettings settings) {
  auto process = co_await spawn_probe_process(std::move(spec));
  if (!process) co_return TryConnectFailAcp{std::move(process.error())};
  // Abandoned or finished, the group goes at once.
  struct KillOnExit {
    CliAgentProcess* process;
    ~KillOnExit() { process->force_kill_tree(); }
  } kill_on_exit{process->get()};
  co_return to_response(co_await run_handshake(**process, settings));
}

}  // namespace kalvexcore_ai_agent::protocol
