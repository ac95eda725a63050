#pragma once
// The MCP server record as the rest of the system sees it, its transport and
// the conversions between a row of "mcp_servers", the record and the API
// forms. Plain, synchronous and side-effect free.
//
//   auto server = McpServer::from_row(std::move(row));      // McpError on a bad row
//   auto response = std::move(*server).into_response();
//   row.transport_config = *transport::to_config_json(t);   // same text for one transport
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/mcp.hpp"
#include "kalvexcore-db/models/agents.hpp"
#include "kalvexcore-mcp/error.hpp"

namespace kalvexcore_mcp {

// The record's transport has the API transport's shape exactly, so the two
// are one type: stdio (command, args, env), sse or http (url, headers).
using McpServerTransport = kalvex::api::McpTransport;
using McpTool = kalvex::api::McpToolResponse;

namespace transport {

// "stdio", "sse" or "http": the transport_type column.
std::string_view type_name(const McpServerTransport& t);

// Reads the two transport columns. Config text that is not JSON is the Json
// kind; an unknown type, a stdio config without a string "command" or an
// sse/http config without a string "url" is InvalidTransport. Missing or
// odd args, env and headers read as empty (non-string members dropped).
std::expected<McpServerTransport, McpError> from_db(std::string_view transport_type, std::string_view transport_config);

// The transport_config text: compact, keys in byte order at every level,
// args, env and headers always present.
std::expected<std::string, McpError> to_config_json(const McpServerTransport& t);

}  // namespace transport

struct McpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpServerTransport transport;
  std::vector<McpTool> tools;  // empty when none are known
  kalvex::McpServerStatus last_test_status = kalvex::McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The whole record or the first column that cannot be read; a status text
  // other than "connected", "error" and "testing" reads as disconnected.
  static std::expected<McpServer, McpError> from_row(kalvex::db::McpServerRow row);
  // An empty tool list becomes an absent "tools".
  kalvex::api::McpServerResponse into_response() &&;
};

// A whole command line typed into a stdio server's command field becomes the
// command and its arguments, when the args are empty and the first word is
// a known launcher ("npx -y pkg"); everything else comes back unchanged. An
// unclosed quote is InvalidTransport "Unterminated quoted command string".
std::expected<McpServerTransport, McpError> normalize_transport(McpServerTransport t);

// The shell-like splitter behind normalize_transport: unquoted white space
// separates words, single quotes are literal, a backslash escapes the next
// character outside single quotes; empty words are dropped.
std::expected<std::vector<std::string>, McpError> split_command_words(std::string_view text);

}  // namespace kalvexcore_mcp
