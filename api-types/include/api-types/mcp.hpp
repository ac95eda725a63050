#pragma once
// Records of the MCP server management routes under /api/mcp/. The tool list
// of a server is also stored as JSON text (an array of `McpToolResponse`) with
// each server record and read back with the same rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// How the server reaches one MCP server; tagged by "type".

struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const McpStdioTransport&, const McpStdioTransport&) = default;
};
KALVEX_RECORD(McpStdioTransport);

struct McpSseTransport {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const McpSseTransport&, const McpSseTransport&) = default;
};
KALVEX_RECORD(McpSseTransport);

struct McpHttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const McpHttpTransport&, const McpHttpTransport&) = default;
};
KALVEX_RECORD(McpHttpTransport);

using McpTransport = std::variant<McpStdioTransport, McpSseTransport, McpHttpTransport>;
KALVEX_UNION(McpTransport, "type", "stdio", "sse", "http");

// One tool that an MCP server offers.
struct McpToolResponse {
  std::string name;
  std::optional<std::string> description;
  std::optional<json> input_schema;
  friend bool operator==(const McpToolResponse&, const McpToolResponse&) = default;
};
KALVEX_RECORD(McpToolResponse);

// Why a connection test failed.
enum class McpConnectionTestErrorCode {
  CommandNotFound,
  CommandPermissionDenied,
  CommandStartFailed,
  ConnectionFailed,
  HttpError,
  Timeout,
  RpcError,
  ProtocolError,
};
KALVEX_ENUM(McpConnectionTestErrorCode, "COMMAND_NOT_FOUND", "COMMAND_PERMISSION_DENIED", "COMMAND_START_FAILED",
            "CONNECTION_FAILED", "HTTP_ERROR", "TIMEOUT", "RPC_ERROR", "PROTOCOL_ERROR");

// One stored MCP server. `tools` is absent when the tools are not known, and
// an empty array when the server offers none.
struct McpServerResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpTransport transport;
  std::optional<std::vector<McpToolResponse>> tools;
  McpServerStatus last_test_status = McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;  // the configuration text given at creation or import
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const McpServerResponse&, const McpServerResponse&) = default;
};
KALVEX_RECORD(McpServerResponse);

// A server found in an agent's own configuration: the server's fields, then
// whether it can be imported and why not.
struct DetectedMcpServerEntry : McpServerResponse {
  bool importable = false;
  std::optional<std::string> import_skip_reason;
  friend bool operator==(const DetectedMcpServerEntry&, const DetectedMcpServerEntry&) = default;
};
KALVEX_RECORD(DetectedMcpServerEntry);

// The servers found in one agent kind's configuration.
struct DetectedMcpServerResponse {
  McpSource source = McpSource::Claude;
  std::vector<DetectedMcpServerEntry> servers;
  friend bool operator==(const DetectedMcpServerResponse&, const DetectedMcpServerResponse&) = default;
};
KALVEX_RECORD(DetectedMcpServerResponse);

struct McpConnectionTestResult {
  bool success = false;
  std::optional<std::vector<McpToolResponse>> tools;
  std::optional<std::string> error;
  std::optional<McpConnectionTestErrorCode> code;
  std::optional<json> details;
  std::optional<bool> needs_auth;
  std::optional<std::string> auth_method;       // "oauth" or "basic"
  std::optional<std::string> www_authenticate;  // the server's authentication challenge
  friend bool operator==(const McpConnectionTestResult&, const McpConnectionTestResult&) = default;
};
KALVEX_RECORD(McpConnectionTestResult);

struct OAuthLoginResponse {
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const OAuthLoginResponse&, const OAuthLoginResponse&) = default;
};
KALVEX_RECORD(OAuthLoginResponse);

// The answer of /api/mcp/oauth/check-status.
struct OAuthCheckStatusResponse {
  bool authenticated = false;
  friend bool operator==(const OAuthCheckStatusResponse&, const OAuthCheckStatusResponse&) = default;
};
KALVEX_RECORD(OAuthCheckStatusResponse);

// Request bodies

struct CreateMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;
  friend bool operator==(const CreateMcpServerRequest&, const CreateMcpServerRequest&) = default;
};
KALVEX_RECORD(CreateMcpServerRequest);

// The description and the original text can be cleared with null; the other
// fields keep their value when absent or null.
struct UpdateMcpServerRequest {
  std::optional<std::string> name;
  Patch<std::string> description;
  std::optional<McpTransport> transport;
  Patch<std::string> original_json;
  std::optional<bool> builtin;
  friend bool operator==(const UpdateMcpServerRequest&, const UpdateMcpServerRequest&) = default;
};
KALVEX_RECORD(UpdateMcpServerRequest);

struct ImportMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<bool> enabled;  // absent or null: not given
  friend bool operator==(const ImportMcpServerRequest&, const ImportMcpServerRequest&) = default;
};
KALVEX_RECORD(ImportMcpServerRequest);

struct BatchImportMcpServersRequest {
  std::vector<ImportMcpServerRequest> servers;
  friend bool operator==(const BatchImportMcpServersRequest&, const BatchImportMcpServersRequest&) = default;
};
KALVEX_RECORD(BatchImportMcpServersRequest);

struct TestMcpConnectionRequest {
  std::optional<std::string> id;  // of a stored server
  std::string name;
  McpTransport transport;
  std::optional<std::string> runtime_scope_id;
  friend bool operator==(const TestMcpConnectionRequest&, const TestMcpConnectionRequest&) = default;
};
KALVEX_RECORD(TestMcpConnectionRequest);

struct OAuthLoginRequest {
  std::string server_url;
  friend bool operator==(const OAuthLoginRequest&, const OAuthLoginRequest&) = default;
};
KALVEX_RECORD(OAuthLoginRequest);

struct OAuthLogoutRequest {
  std::string server_url;
  friend bool operator==(const OAuthLogoutRequest&, const OAuthLogoutRequest&) = default;
};
KALVEX_RECORD(OAuthLogoutRequest);

struct OAuthCheckStatusRequest {
  std::string server_url;
  friend bool operator==(const OAuthCheckStatusRequest&, const OAuthCheckStatusRequest&) = default;
};
KALVEX_RECORD(OAuthCheckStatusRequest);

}  // namespace kalvex::api
