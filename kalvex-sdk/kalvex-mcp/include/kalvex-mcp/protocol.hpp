#pragma once
// The JSON-RPC 2.0 messages of the engine's MCP client and the records of the
// five methods it uses. Requests are written as one compact JSON text;
// answers and results are read strictly (a missing member, a member given
// twice or a wrong type makes the record unreadable), unknown members are
// ignored, null optional members read as absent.
//
//   auto text = JsonRpcRequest::make(2, "tools/list").to_text();
//   auto answer = read_response(line);             // or the reader's message
//   auto tools = read_result<ToolsListResult>(*answer->result);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_mcp {

using kalvex::json;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kClientName = "kalvex";
inline constexpr std::string_view kClientVersion = "0.3.0";

// A request (with id) or a notification (without).
struct JsonRpcRequest {
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<json> params;  // left out when absent; a null value is written as null

  static JsonRpcRequest make(std::uint64_t id, std::string method, std::optional<json> params = std::nullopt);
  static JsonRpcRequest notification(std::string method, std::optional<json> params = std::nullopt);
  // {"jsonrpc":"2.0","id":..,"method":..,"params":..}, compact. Text that is
  // not UTF-8 is written with U+FFFD, so writing never fails.
  std::string to_text() const;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json> data;
};
KALVEX_RECORD(JsonRpcError);

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<json> result;
  std::optional<JsonRpcError> error;
  // Present on a message the server started (a request or notification);
  // such a message is never the answer to one of ours.
  std::optional<json> method;

  bool is_server_message() const { return method.has_value(); }
};
KALVEX_RECORD(JsonRpcResponse);

struct ClientInfo {
  std::string name;
  std::string version;
};
KALVEX_RECORD(ClientInfo);

struct ClientCapabilities {
  json tools = json::object();
};
KALVEX_RECORD(ClientCapabilities);

struct InitializeParams {
  std::string protocol_version{kProtocolVersion};
  ClientCapabilities capabilities;
  ClientInfo client_info{std::string(kClientName), std::string(kClientVersion)};
};
KALVEX_RECORD(InitializeParams);

struct InitializeResult {
  std::string protocol_version;
  json capabilities;  // null accepted
  std::optional<json> server_info;
};
KALVEX_RECORD(InitializeResult);

struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  json input_schema;  // any value, null kept
};
KALVEX_RECORD(McpToolDef);

struct ToolsListResult {
  std::vector<McpToolDef> tools;
};
KALVEX_RECORD(ToolsListResult);

struct McpTextContent {
  std::string text;
};
KALVEX_RECORD(McpTextContent);
struct McpImageContent {
  std::string data;
  std::string mime_type;
};
KALVEX_RECORD(McpImageContent);
struct McpResourceContent {
  json resource;
};
KALVEX_RECORD(McpResourceContent);
using McpContent = std::variant<McpTextContent, McpImageContent, McpResourceContent>;

struct McpToolResult {
  std::vector<McpContent> content;
};
KALVEX_RECORD(McpToolResult);

struct McpResource {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
KALVEX_RECORD(McpResource);

struct ResourcesListResult {
  std::vector<McpResource> resources;
};
KALVEX_RECORD(ResourcesListResult);

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;  // a "blob" piece reads without text
};
KALVEX_RECORD(ResourceContent);

struct ResourcesReadResult {
  std::vector<ResourceContent> contents;
};
KALVEX_RECORD(ResourcesReadResult);

// The reader's message when a text is not one JSON-RPC answer.
std::expected<JsonRpcResponse, std::string> read_response(std::string_view text);

// A result record from an answer's "result" value.
template <class T>
std::expected<T, std::string> read_result(const json& value);

extern template std::expected<InitializeResult, std::string> read_result<InitializeResult>(const json&);
extern template std::expected<ToolsListResult, std::string> read_result<ToolsListResult>(const json&);
extern template std::expected<McpToolResult, std::string> read_result<McpToolResult>(const json&);
extern template std::expected<ResourcesListResult, std::string> read_result<ResourcesListResult>(const json&);
extern template std::expected<ResourcesReadResult, std::string> read_result<ResourcesReadResult>(const json&);

}  // namespace kalvex_mcp

// The records name themselves in the reader's messages ("expected struct
// McpToolDef"), and one content item is chosen by its "type".
namespace kalvex::record {
#define KALVEX_MCP_NAMED_RECORDS(X)                                                                \
  X(JsonRpcError) X(JsonRpcResponse) X(InitializeResult) X(McpToolDef) X(ToolsListResult) X(McpToolResult) \
  X(McpResource) X(ResourcesListResult) X(ResourceContent) X(ResourcesReadResult)
#define KALVEX_MCP_NAMED_RECORD(T)                                     \
  template <>                                                          \
  struct Codec<::kalvex_mcp::T> {                                      \
    static bool read(const json& v, ::kalvex_mcp::T& out, ReadCtx& c); \
  };
KALVEX_MCP_NAMED_RECORDS(KALVEX_MCP_NAMED_RECORD)
#undef KALVEX_MCP_NAMED_RECORD

template <>
struct Codec<::kalvex_mcp::McpContent> {
  static bool read(const json& v, ::kalvex_mcp::McpContent& out, ReadCtx& c);
};
}  // namespace kalvex::record
