#include "kalvexcore-mcp/connection_test/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvex-process/runner.hpp"
#include "kalvexcore-ai-agent/runtime_status.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_mcp {

namespace asio = boost::asio;
namespace spawn = kalvexcore_runtime::spawn;
namespace node_runtime = kalvexcore_runtime::node_runtime;
namespace protocol = connection_test::protocol;
using Code = kalvex::api::McpConnectionTestErrorCode;

namespace {

constexpr std::string_view kTestTarget = "kalvexcore_mcp::connection_test";
constexpr std::string_view kDiagnosticsTarget = "kalvexcore_feedback_diagnostics";

std::string_view error_class(const McpConnectionTestService::TestResult& r) {
  if (!r.code) return "none";
  switch (*r.code) {
    case Code::CommandNotFound: return "command_not_found";
    case Code::CommandPermissionDenied: return "permission_denied";
    case Code::CommandStartFailed: return "unknown";
    case Code::ConnectionFailed:
    case Code::HttpError: return "network";
    case Code::Timeout: return "timeout";
    case Code::RpcError:
    case Code::ProtocolError: return "schema_error";
  }
  return "none";
}

}  // namespace

namespace connection_test {

std::string resolve_stdio_command(std::string_view command) {
  if (!command.empty() && command.find_first_of("/\\") == std::string_view::npos) {
    if (auto found = kalvexcore_runtime::resolver::resolve_command_path(command)) return found->string();
  }
  return std::string(command);
}

std::error_code runtime_resolution_error(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const std::string_view phrase : {"not found", "unsupported", "unavailable", "system node"})
    if (lower.find(phrase) != std::string::npos) return std::make_error_code(std::errc::no_such_file_or_directory);
  return std::make_error_code(std::errc::io_error);
}

void log_mcp_transport_start(std::string_view label, std::string_view transport_type) {
  constexpr std::string_view event = "feedback.runtime.mcp_transport_start";
  kalvex::log::info(kDiagnosticsTarget, event,
                    {{"diagnostic_event", std::string(event)},
                     {"mcp_server_id", std::string(label)},
                     {"transport_type", std::string(transport_type)}});
}

void log_mcp_transport_result(std::string_view label, std::string_view transport_type,
                              const McpConnectionTestService::TestResult& result) {
  constexpr std::string_view event = "feedback.runtime.mcp_transport_result";
  kalvex::log::warn(kDiagnosticsTarget, event,
                    {{"diagnostic_event", std::string(event)},
                     {"mcp_server_id", std::string(label)},
                     {"transport_type", std::string(transport_type)},
                     {"status", result.success ? "success" : "error"},
                     {"error_class", std::string(error_class(result))},
                     {"tool_count", result.tools ? result.tools->size() : 0}});
}

}  // namespace connection_test

McpConnectionTestService::McpConnectionTestService(std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
                                                   kalvexcore_runtime::http_client::AsyncHttpClient client,
                                                   std::chrono::milliseconds timeout)
    : events_(std::move(events)), client_(std::move(client)), timeout_(timeout) {}

node_runtime::NodeRuntimeProgressReporter McpConnectionTestService::runtime_reporter(std::string runtime_scope_id) const {
  kalvex::api::RuntimeStatusScope scope;
  scope.kind = kalvex::api::RuntimeStatusScopeKind::Mcp;
  scope.id = std::move(runtime_scope_id);
  return kalvexcore_ai_agent::runtime_status::node_runtime_reporter(std::move(scope), events_);
}

asio::awaitable<McpConnectionTestService::TestResult> McpConnectionTestService::test_connection_with_runtime_scope(
    std::string name, McpServerTransport transport, std::optional<std::string> runtime_scope_id) const {
  const std::string_view kind = transport::type_name(transport);
  // The transport's kind only: its environment and headers may hold keys.
  kalvex::log::debug(kTestTarget, "starting MCP connection test",
                     {{"name", name}, {"transport_type", std::string(kind)}});
  const std::string label = runtime_scope_id.value_or(name);
  connection_test::log_mcp_transport_start(label, kind);
  TestResult result;
  if (auto* stdio = std::get_if<kalvex::api::McpStdioTransport>(&transport)) {
    result = co_await test_stdio_inner(std::move(stdio->command), std::move(stdio->args), std::move(stdio->env),
                                       std::move(runtime_scope_id));
  } else {
    using namespace asio::experimental::awaitable_operators;
    const bool sse = std::holds_alternative<kalvex::api::McpSseTransport>(transport);
    auto& url = sse ? std::get<kalvex::api::McpSseTransport>(transport).url : std::get<kalvex::api::McpHttpTransport>(transport).url;
    auto& headers =
        sse ? std::get<kalvex::api::McpSseTransport>(transport).headers : std::get<kalvex::api::McpHttpTransport>(transport).headers;
    asio::steady_timer limit(co_await asio::this_coro::executor, timeout_);
    // The test is abandoned where it waits when the limit comes first.
    // Named first: g++ 12 destroys the temporary of a conditional inside a
    // co_await expression twice.
    auto test = sse ? test_sse_inner(std::move(url), std::move(headers)) : test_http_inner(std::move(url), std::move(headers));
    auto first = co_await kalvex::serialized(std::move(test) || limit.async_wait(asio::use_awaitable));
    result = first.index() == 0 ? std::move(std::get<0>(first)) : protocol::timeout_result(timeout_);
  }
  connection_test::log_mcp_transport_result(label, kind, result);
  co_return result;
}

asio::awaitable<McpConnectionTestService::TestResult> McpConnectionTestService::test_stdio_inner(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::optional<std::string> runtime_scope_id) const {
  using namespace asio::experimental::awaitable_operators;
  std::optional<node_runtime::NodeRuntimeProgressReporter> reporter;
  if (runtime_scope_id) reporter = runtime_reporter(*runtime_scope_id);

  const auto probe = node_runtime::probe_runtime_command(command);
  std::optional<spawn::Builder> builder;
  if (probe.kind == node_runtime::RuntimeCommandProbe::Kind::ManagedTool) {
    auto resolved = co_await node_runtime::ensure_runtime_command_with_reporter(command, reporter ? &*reporter : nullptr);
    if (!resolved)
      co_return protocol::spawn_error_result(command, connection_test::runtime_resolution_error(resolved.error().message),
                                             resolved.error().message);
    builder.emplace(spawn::Builder::from_resolved(*resolved));
  } else {
    builder.emplace(spawn::Builder(connection_test::resolve_stdio_command(command)));
    spawn::strip_pollution(*builder);
  }
  builder->args(std::span<const std::string>(args));
  for (auto& [k, v] : env) builder->env(k, v);
  // The server's own secrets never reach a server that a user configured.
  kalvex_process::strip_server_secrets(*builder);
  builder->stdin_mode(spawn::Stdio::Piped).stdout_mode(spawn::Stdio::Piped).stderr_mode(spawn::Stdio::Null);

  const auto ex = co_await asio::this_coro::executor;
  auto child = std::move(*builder).spawn(ex);
  if (!child) co_return protocol::spawn_error_result(command, child.error());

  TestResult result;
  {
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    asio::steady_timer limit(ex, timeout_);
    auto first = co_await kalvex::serialized(protocol::run_stdio_protocol(std::move(*in), std::move(*out)) ||
                                             limit.async_wait(asio::use_awaitable));
    result = first.index() == 0 ? std::move(std::get<0>(first)) : protocol::timeout_result(timeout_);
  }
  // Whatever the outcome, the server and what it started go first.
  if (auto ec = child->kill_tree()) {
    kalvex::log::warn(kTestTarget, "failed to clean up MCP stdio connection test process tree", {{"error", ec.message()}});
  } else if (auto waited = co_await child->wait(); !waited) {
    kalvex::log::warn(kTestTarget, "failed to clean up MCP stdio connection test process tree",
                      {{"error", waited.error().message()}});
  }
  co_return result;
}

}  // namespace kalvexcore_mcp
