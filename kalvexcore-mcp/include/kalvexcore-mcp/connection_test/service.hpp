#pragma once
// McpConnectionTestService: tries one MCP server configuration once and
// answers with a McpConnectionTestResult; never fails as an operation. A
// stdio server is started as a child in a group of its own (a bare "node",
// "npm" or "npx" on the managed Node.js runtime, whose preparation progress
// goes out as "runtime.statusChanged" for the test's scope), spoken to under
// the time limit, and killed with its group before the answer.
//
//   McpConnectionTestService tests(events, std::chrono::seconds(30));
//   auto result = co_await tests.test_connection_with_runtime_scope(name, transport, scope);
//
// Shared read-only; any number of tests may run at once from any thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/mcp.hpp"
#include "kalvexcore-mcp/connection_test/protocol.hpp"
#include "kalvexcore-mcp/types.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_mcp {

class McpConnectionTestService {
 public:
  using TestResult = connection_test::protocol::TestResult;

  // The limit is a setting: KALVEX_MCP_TEST_TIMEOUT_MS (30 s by default).
  McpConnectionTestService(std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
                           kalvexcore_runtime::http_client::AsyncHttpClient client, std::chrono::milliseconds timeout);

  boost::asio::awaitable<TestResult> test_connection_with_runtime_scope(
      std::string name, McpServerTransport transport, std::optional<std::string> runtime_scope_id) const;

  boost::asio::awaitable<TestResult> test_stdio_inner(std::string command, std::vector<std::string> args,
                                                      std::map<std::string, std::string> env,
                                                      std::optional<std::string> runtime_scope_id) const;

  // Streamable HTTP: each message one POST, its answer in the POST's own
  // response (JSON or an event stream), the session id carried along.
  boost::asio::awaitable<TestResult> test_http_inner(std::string url, std::map<std::string, std::string> headers) const;
  // SSE: a GET opens the event stream, whose "endpoint" event names where
  // the messages are posted (on the same origin only); answers arrive on the
  // stream.
  boost::asio::awaitable<TestResult> test_sse_inner(std::string url, std::map<std::string, std::string> headers) const;

  // Publishes each preparation step of the managed Node.js for the scope.
  kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter runtime_reporter(std::string runtime_scope_id) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<kalvex::realtime::EventBroadcaster> events_;
  kalvexcore_runtime::http_client::AsyncHttpClient client_;
  std::chrono::milliseconds timeout_;
};

namespace connection_test {

// The configured headers that are valid, names in lower case.
std::map<std::string, std::string> build_http_headers(const std::map<std::string, std::string>& configured);
// The endpoint of an SSE server's "endpoint" event against its URL; an
// endpoint on another scheme, host or port is refused.
std::expected<std::string, std::string> resolve_endpoint_url(std::string_view server_url, std::string_view endpoint);

// A bare name found on the PATH becomes its path; anything else is kept.
std::string resolve_stdio_command(std::string_view command);
// A runtime failure text as the error of a start: not found when it speaks
// of "not found", "unsupported", "unavailable" or "system node".
std::error_code runtime_resolution_error(std::string_view text);

// The two diagnostic events (target "kalvexcore_feedback_diagnostics"):
// ids, kinds and counts only.
void log_mcp_transport_start(std::string_view label, std::string_view transport_type);
void log_mcp_transport_result(std::string_view label, std::string_view transport_type,
                              const McpConnectionTestService::TestResult& result);

}  // namespace connection_test
}  // namespace kalvexcore_mcp
