#pragma once
// The protocol side of the MCP connection test: the three JSON-RPC messages
// of the opening ("initialize", "notifications/initialized", "tools/list"),
// reading answers, and the builders of every result. No operation fails:
// each outcome is one McpConnectionTestResult.
//
//   auto result = co_await protocol::run_stdio_protocol(std::move(in), std::move(out));
//   if (!result.success) log(result.code, result.details);
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api-types/mcp.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_mcp::connection_test::protocol {

using TestResult = kalvex::api::McpConnectionTestResult;

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

// An answer of the server: "jsonrpc" present; id, result and error optional
// (null reads as absent).
struct JsonRpcResponse {
  std::optional<std::uint64_t> id;
  std::optional<kalvex::json> result;
  std::optional<JsonRpcError> error;
};

// The exact lines the test writes (without their "\n").
std::string initialize_request();    // id 1
std::string initialized_notification();
std::string tools_list_request();    // id 2

// One message read as an answer: none for text that is not a JSON-RPC
// response, for a notification (no id) and for a request of the server
// (a "method" member), which is never the answer to ours.
std::optional<JsonRpcResponse> read_answer(std::string_view text);
std::optional<JsonRpcResponse> read_answer_value(const kalvex::json& value);  // the same, already parsed
// A line (or an event's data line) of a server that mixes answers with other
// output, as read_answer takes it, except that JSON nested too deeply to be
// read is an error ("Invalid JSON-RPC response: ..."): it may well be the
// answer, which then could never be heard.
std::expected<std::optional<JsonRpcResponse>, std::string> read_output_line(std::string_view text);

TestResult success_result(const std::optional<kalvex::json>& result);
TestResult timeout_result(std::chrono::milliseconds limit);
TestResult rpc_error_result(std::string_view method, const JsonRpcError& error);
// By the error's kind: not found (runtime hint), permission denied, other.
TestResult spawn_error_result(std::string_view command, std::error_code error, std::string_view text = {});
TestResult auth_result(std::optional<std::string_view> www_authenticate);
TestResult failure(kalvex::api::McpConnectionTestErrorCode code, std::string error, kalvex::json details);

// "node", "deno", "python", "uv", "bun" or "generic" by the command's file name.
std::string_view missing_command_runtime(std::string_view command);

// initialize, notifications/initialized and tools/list over a started
// server's standard input and output; both ends are closed when it returns.
boost::asio::awaitable<TestResult> run_stdio_protocol(boost::asio::posix::stream_descriptor in,
                                                      boost::asio::posix::stream_descriptor out);

}  // namespace kalvexcore_mcp::connection_test::protocol
