#pragma once
// `mcp-team-stdio`: an MCP server on standard input and output (one JSON-RPC
// message per line) for one member of a team. It answers the handshake and
// the requests it does not serve by itself; every "tools/list" and
// "tools/call" is forwarded to the team tool server over a new loopback
// connection (framed JSON-RPC: "initialize" with the member's token and slot
// as id 1, the request as id 2). Each request runs in a task of its own, so
// answers may leave out of order; a tool call never fails at the protocol
// level once routed: failures come back as tool results with "isError".
//
//   const int status = co_await cmd_team_stdio::run_team_stdio();
//
// Below the entry: the pieces the tests drive directly (the catalog and its
// argument decoding, the answer parsers, the tool results).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-types/team_tools.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore/failure.hpp"
#include "kalvexcore/mcp_helper.hpp"

namespace kalvex::app::cmd_team_stdio {

inline constexpr std::string_view kSubcommand = "mcp-team-stdio";

// The whole command: 0 when the session ended, 2 for the environment, 1 when
// the handshake or the session failed.
boost::asio::awaitable<int> run_team_stdio();

using TeamStdioEnv = mcp_helper::TeamMcpEnv;
std::expected<TeamStdioEnv, CliBoundaryError> team_stdio_env_from_env();

// ---------------------------------------------------------------- the handshake

// The requested revision when it is one of the five known, else "2025-11-25".
std::string negotiate_protocol_version(const json& initialize_params);
// The "initialize" result.
json server_info(const json& initialize_params);

// ---------------------------------------------------------------- the catalog

// The ten tools this server routes: name, description (the team tool
// catalogue's own) and the input schema of its parameter record.
struct ToolDescriptor {
  api::TeamToolName tool;
  std::string name;
  std::string description;
  json input_schema;
};
const std::vector<ToolDescriptor>& tool_router();
const ToolDescriptor* get_tool(std::string_view name);

// The forwarded argument object of one call, or the decoder's message
// ("missing field `name`"). `document_keys` is the order in which the keys
// appeared in the request (the first faulty key in that order is reported);
// keys missing from it are taken in the object's order after it.
std::expected<json, std::string> decode_arguments(api::TeamToolName tool, const json& arguments,
                                                  const std::vector<std::string>& document_keys = {});

// ---------------------------------------------------------------- forwarding

// Why an exchange gave no usable answer: a failure at this side, or an error
// the tool server reported (with its codes, each a number or a string).
struct RemoteToolError {
  std::optional<json> upstream_code;
  std::optional<json> domain_code;
};
using ToolForwardError = std::variant<CliBoundaryError, RemoteToolError>;

// The "result" of a JSON-RPC answer payload.
std::expected<json, ToolForwardError> parse_json_rpc_success(std::string_view payload);
// The tools of a "tools/list" answer, each {"description", "inputSchema", "name"}.
std::expected<std::vector<json>, ToolForwardError> parse_tools_list_response(std::string_view payload);
// The text of a tool call's answer payload.
std::expected<std::string, ToolForwardError> tool_call_text(std::string_view payload);

// value[first][second] when it is a number or a string.
std::optional<json> extract_nested_code(const json& value, std::string_view first, std::string_view second);

// The MCP tool results.
json tool_success(std::string text);
json tool_error(CliErrorKind code, std::string_view message, const std::optional<json>& upstream,
                const std::optional<json>& domain);
// What a failed forward answers: the remote error, or the boundary error with
// the message its code is given.
json tool_error_for(const ToolForwardError& error);

// One tool call forwarded over a new connection; never fails (failures are
// results with "isError" true, boundary failures also written to standard error).
boost::asio::awaitable<json> forward_to_tcp(const TeamStdioEnv& env, std::string tool, json arguments);
// The tool list over a new connection; the JSON-RPC error answer on any failure.
boost::asio::awaitable<std::expected<std::vector<json>, ToolForwardError>> list_tools_from_tcp(const TeamStdioEnv& env);

}  // namespace kalvex::app::cmd_team_stdio
