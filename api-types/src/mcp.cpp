#include "api-types/mcp.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(McpStdioTransport) {
  f.field(&R::command, "command");
  f.field(&R::args, "args").defaulted().omit_when_empty();
  f.field(&R::env, "env").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(McpSseTransport) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(McpHttpTransport) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(McpToolResponse) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::input_schema, "input_schema");
}

namespace mcp_fields {

// A detected entry starts with every field of the stored server.
template <class T>
void server(record::Builder<T>& f) {
  f.field(&T::id, "id");
  f.field(&T::name, "name");
  f.field(&T::description, "description");
  f.field(&T::enabled, "enabled");
  f.field(&T::transport, "transport");
  f.field(&T::tools, "tools");
  f.field(&T::last_test_status, "last_test_status");
  f.field(&T::last_connected, "last_connected");
  f.field(&T::original_json, "original_json");
  f.field(&T::builtin, "builtin");
  f.field(&T::created_at, "created_at");
  f.field(&T::updated_at, "updated_at");
}

}  // namespace mcp_fields

KALVEX_RECORD_FIELDS(McpServerResponse) { mcp_fields::server(f); }

KALVEX_RECORD_FIELDS(DetectedMcpServerEntry) {
  mcp_fields::server(f);
  f.field(&R::importable, "importable");
  f.field(&R::import_skip_reason, "import_skip_reason");
}

KALVEX_RECORD_FIELDS(DetectedMcpServerResponse) {
  f.field(&R::source, "source");
  f.field(&R::servers, "servers");
}

KALVEX_RECORD_FIELDS(McpConnectionTestResult) {
  f.field(&R::success, "success");
  f.field(&R::tools, "tools");
  f.field(&R::error, "error");
  f.field(&R::code, "code");
  f.field(&R::details, "details");
  f.field(&R::needs_auth, "needs_auth");
  f.field(&R::auth_method, "auth_method");
  f.field(&R::www_authenticate, "www_authenticate");
}

KALVEX_RECORD_FIELDS(OAuthLoginResponse) {
  f.field(&R::success, "success");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(OAuthCheckStatusResponse) { f.field(&R::authenticated, "authenticated"); }

KALVEX_RECORD_FIELDS(CreateMcpServerRequest) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::transport, "transport");
  f.field(&R::original_json, "original_json");
  f.field(&R::builtin, "builtin").defaulted();
}

KALVEX_RECORD_FIELDS(UpdateMcpServerRequest) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::transport, "transport");
  f.field(&R::original_json, "original_json");
  f.field(&R::builtin, "builtin");
}

KALVEX_RECORD_FIELDS(ImportMcpServerRequest) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::transport, "transport");
  f.field(&R::original_json, "original_json");
  f.field(&R::builtin, "builtin").defaulted();
  f.field(&R::enabled, "enabled");
}

KALVEX_RECORD_FIELDS(BatchImportMcpServersRequest) { f.field(&R::servers, "servers"); }

KALVEX_RECORD_FIELDS(TestMcpConnectionRequest) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::transport, "transport");
  f.field(&R::runtime_scope_id, "runtime_scope_id");
}

KALVEX_RECORD_FIELDS(OAuthLoginRequest) { f.field(&R::server_url, "server_url"); }

KALVEX_RECORD_FIELDS(OAuthLogoutRequest) { f.field(&R::server_url, "server_url"); }

KALVEX_RECORD_FIELDS(OAuthCheckStatusRequest) { f.field(&R::server_url, "server_url"); }

}  // namespace kalvex::api
