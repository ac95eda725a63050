#include "kalvex-mcp/protocol.hpp"

namespace kalvex_mcp {

KALVEX_RECORD_FIELDS(JsonRpcError) {
  f.field(&R::code, "code");
  f.field(&R::message, "message");
  f.field(&R::data, "data");
}

KALVEX_RECORD_FIELDS(JsonRpcResponse) {
  f.field(&R::jsonrpc, "jsonrpc");
  f.field(&R::id, "id");
  f.field(&R::result, "result");
  f.field(&R::error, "error");
  f.field(&R::method, "method");
}

KALVEX_RECORD_FIELDS(ClientInfo) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
}

KALVEX_RECORD_FIELDS(ClientCapabilities) { f.field(&R::tools, "tools"); }

KALVEX_RECORD_FIELDS(InitializeParams) {
  f.field(&R::protocol_version, "protocolVersion");
  f.field(&R::capabilities, "capabilities");
  f.field(&R::client_info, "clientInfo");
}

KALVEX_RECORD_FIELDS(InitializeResult) {
  f.field(&R::protocol_version, "protocolVersion");
  f.field(&R::capabilities, "capabilities");
  f.field(&R::server_info, "serverInfo");
}

KALVEX_RECORD_FIELDS(McpToolDef) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::input_schema, "inputSchema");
}

KALVEX_RECORD_FIELDS(ToolsListResult) { f.field(&R::tools, "tools"); }

KALVEX_RECORD_FIELDS(McpTextContent) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(McpImageContent) {
  f.field(&R::data, "data");
  f.field(&R::mime_type, "mimeType");
}
KALVEX_RECORD_FIELDS(McpResourceContent) { f.field(&R::resource, "resource"); }

KALVEX_RECORD_FIELDS(McpToolResult) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(McpResource) {
  f.field(&R::uri, "uri");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::mime_type, "mimeType");
}

KALVEX_RECORD_FIELDS(ResourcesListResult) { f.field(&R::resources, "resources"); }

KALVEX_RECORD_FIELDS(ResourceContent) {
  f.field(&R::uri, "uri");
  f.field(&R::mime_type, "mimeType");
  f.field(&R::text, "text");
}

KALVEX_RECORD_FIELDS(ResourcesReadResult) { f.field(&R::contents, "contents"); }

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method, std::optional<json> params) {
  return JsonRpcRequest{id, std::move(method), std::move(params)};
}

JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<json> params) {
  return JsonRpcRequest{std::nullopt, std::move(method), std::move(params)};
}

std::string JsonRpcRequest::to_text() const {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) {
    out += R"(,"id":)";
    out += std::to_string(*id);
  }
  out += R"(,"method":)";
  out += kalvex::dump_json(json(method));
  if (params) {
    out += R"(,"params":)";
    out += kalvex::dump_json(*params);
  }
  out += '}';
  return out;
}

std::expected<JsonRpcResponse, std::string> read_response(std::string_view text) {
  auto r = kalvex::from_json_text<JsonRpcResponse>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

template <class T>
std::expected<T, std::string> read_result(const json& value) {
  auto r = kalvex::from_json<T>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

template std::expected<InitializeResult, std::string> read_result<InitializeResult>(const json&);
template std::expected<ToolsListResult, std::string> read_result<ToolsListResult>(const json&);
template std::expected<McpToolResult, std::string> read_result<McpToolResult>(const json&);
template std::expected<ResourcesListResult, std::string> read_result<ResourcesListResult>(const json&);
template std::expected<ResourcesReadResult, std::string> read_result<ResourcesReadResult>(const json&);

}  // namespace kalvex_mcp

namespace kalvex::record {

#define KALVEX_MCP_NAMED_RECORD(T)                                                   \
  bool Codec<::kalvex_mcp::T>::read(const json& v, ::kalvex_mcp::T& out, ReadCtx& c) { \
    if (!v.is_object()) return c.wrong_type(v, "struct " #T);                        \
    return read_record(info_of<::kalvex_mcp::T>(), v, &out, c);                      \
  }
KALVEX_MCP_NAMED_RECORDS(KALVEX_MCP_NAMED_RECORD)
#undef KALVEX_MCP_NAMED_RECORD

bool Codec<::kalvex_mcp::McpContent>::read(const json& v, ::kalvex_mcp::McpContent& out, ReadCtx& c) {
  using Kind = JsonReadError::Kind;
  if (!v.is_object()) return c.wrong_type(v, "internally tagged enum McpContent");
  const auto& obj = v.get_ref<const json::object_t&>();
  auto it = obj.find("type");
  if (it == obj.end()) {
    c.fail(Kind::MissingField, "missing field `type`");
    return false;
  }
  if (!it->second.is_string()) {
    c.wrong_type(it->second, "variant identifier");
    c.at_key("type");
    return false;
  }
  const auto& type = it->second.get_ref<const std::string&>();
  if (type == "text") return read_record(info_of<::kalvex_mcp::McpTextContent>(), v, &out.emplace<0>(), c, "type");
  if (type == "image") return read_record(info_of<::kalvex_mcp::McpImageContent>(), v, &out.emplace<1>(), c, "type");
  if (type == "resource") {
    return read_record(info_of<::kalvex_mcp::McpResourceContent>(), v, &out.emplace<2>(), c, "type");
  }
  c.fail(Kind::InvalidValue, "unknown variant `" + type + "`, expected one of `text`, `image`, `resource`");
  c.at_key("type");
  return false;
}

}  // namespace kalvex::record
