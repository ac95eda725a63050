#include "kalvexcore-mcp/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_mcp::routes {
namespace {

namespace api = kalvex::api;
using kalvex::http::Request;
using kalvex::http::Response;
using McpReply = boost::asio::awaitable<Response>;

Response mcp_failure(const McpError& error) { return Response::from(error.to_api_error().into_response()); }

template <class T>
Response mcp_ok(T data, std::uint16_t status = 200) {
  return Response::from(api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}

McpReply list_servers(McpRouterState& st, Request&) {
  auto servers = co_await st.config->list_servers();
  if (!servers) co_return mcp_failure(servers.error());
  co_return mcp_ok(std::move(*servers));
}

McpReply add_server(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::CreateMcpServerRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await st.config->add_server(std::move(*body));
  if (!created) co_return mcp_failure(created.error());
  co_return mcp_ok(std::move(*created), 201);
}

McpReply batch_import(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::BatchImportMcpServersRequest>(req);
  if (!body) co_return std::move(body.error());
  auto imported = co_await st.config->batch_import(std::move(*body));
  if (!imported) co_return mcp_failure(imported.error());
  co_return mcp_ok(std::move(*imported));
}

McpReply get_server(McpRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto server = co_await st.config->get_server(std::move(*id));
  if (!server) co_return mcp_failure(server.error());
  co_return mcp_ok(std::move(*server));
}

McpReply edit_server(McpRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<api::UpdateMcpServerRequest>(req);
  if (!body) co_return std::move(body.error());
  auto server = co_await st.config->edit_server(std::move(*id), std::move(*body));
  if (!server) co_return mcp_failure(server.error());
  co_return mcp_ok(std::move(*server));
}

McpReply delete_server(McpRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto removed = co_await st.config->delete_server(std::move(*id));
  if (!removed) co_return mcp_failure(removed.error());
  co_return Response::from(api::ApiResponse<>{}.into_response());
}

// A body, if any, is not read.
McpReply toggle_server(McpRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto server = co_await st.config->toggle_server(std::move(*id));
  if (!server) co_return mcp_failure(server.error());
  co_return mcp_ok(std::move(*server));
}

std::uint16_t failed_test_status(const std::optional<api::McpConnectionTestErrorCode>& code) {
  using C = api::McpConnectionTestErrorCode;
  if (!code) return 502;
  switch (*code) {
    case C::CommandNotFound:
    case C::CommandPermissionDenied:
    case C::CommandStartFailed: return 422;
    case C::Timeout: return 504;
    default: return 502;
  }
}

// The outcome on the record: status, last connection when it worked, and
// the tools found (none after a failure).
boost::asio::awaitable<std::expected<void, McpError>> store_test_outcome(McpRouterState& st, const std::string& id,
                                                                         const api::McpConnectionTestResult& result) {
  std::optional<std::string> tools;
  if (result.tools) tools = kalvex::to_json_text(*result.tools);
  const auto& repo = st.config->repository();
  std::optional<std::int64_t> connected;
  if (result.success) connected = kalvex::timestamp::now_ms();
  auto status = co_await repo->update_status(id, result.success ? "connected" : "error", connected);
  if (!status) co_return std::unexpected(McpError::database(status.error()));
  auto stored = co_await repo->update_tools(id, std::move(tools));
  if (!stored) co_return std::unexpected(McpError::database(stored.error()));
  co_return std::expected<void, McpError>{};
}

McpReply test_connection(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::TestMcpConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> scope = body->runtime_scope_id ? body->runtime_scope_id : body->id;
  auto result = co_await st.tests->test_connection_with_runtime_scope(std::move(body->name), std::move(body->transport),
                                                                      std::move(scope));
  if (body->id) {
    // A record the id does not name (or a deleted one) is a failure of the
    // request: the test ran, but its outcome has nowhere to go.
    if (auto stored = co_await store_test_outcome(st, *body->id, result); !stored) co_return mcp_failure(stored.error());
  }
  if (result.success || result.needs_auth.value_or(false)) co_return mcp_ok(std::move(result));
  const std::string code =
      "MCP_" + std::string(result.code ? kalvex::enum_text(*result.code) : std::string_view("CONNECTION_FAILED"));
  auto error = kalvex::ApiError::custom(result.error.value_or("MCP connection test failed"), code,
                                        failed_test_status(result.code), result.details);
  co_return Response::from(error.into_response());
}

McpReply oauth_check_status(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::OAuthCheckStatusRequest>(req);
  if (!body) co_return std::move(body.error());
  auto valid = co_await st.oauth->check_oauth_status(std::move(body->server_url));
  if (!valid) co_return mcp_failure(valid.error());
  api::OAuthCheckStatusResponse out;
  out.authenticated = *valid;
  co_return mcp_ok(std::move(out));
}

// One long request: answered once the tokens are stored, the flow failed or
// the wait for the browser's redirect ended.
McpReply oauth_login(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::OAuthLoginRequest>(req);
  if (!body) co_return std::move(body.error());
  auto answer = co_await st.oauth->login(std::move(body->server_url));
  if (!answer) co_return mcp_failure(answer.error());
  co_return mcp_ok(std::move(*answer));
}

McpReply oauth_logout(McpRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<api::OAuthLogoutRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.oauth->logout(std::move(body->server_url));
  if (!done) co_return mcp_failure(done.error());
  co_return mcp_ok(kalvex::json());
}

McpReply oauth_authenticated(McpRouterState& st, Request&) {
  auto urls = co_await st.oauth->authenticated();
  if (!urls) co_return mcp_failure(urls.error());
  co_return mcp_ok(std::move(*urls));
}

McpReply get_agent_configs(McpRouterState& st, Request&) {
  auto configs = co_await st.sync->get_agent_configs();
  co_return mcp_ok(std::move(configs));
}

}  // namespace

kalvex::http::RouteGroup mcp_routes(std::shared_ptr<McpRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.get("/api/mcp/servers", with_state(state, list_servers));
  g.post("/api/mcp/servers", with_state(state, add_server));
  g.post("/api/mcp/servers/import", with_state(state, batch_import));
  g.get("/api/mcp/servers/{id}", with_state(state, get_server));
  g.put("/api/mcp/servers/{id}", with_state(state, edit_server));
  g.del("/api/mcp/servers/{id}", with_state(state, delete_server));
  g.post("/api/mcp/servers/{id}/toggle", with_state(state, toggle_server));
  g.post("/api/mcp/test-connection", with_state(state, test_connection));
  g.get("/api/mcp/agent-configs", with_state(state, get_agent_configs));
  g.post("/api/mcp/oauth/check-status", with_state(state, oauth_check_status));
  g.post("/api/mcp/oauth/login", with_state(state, oauth_login));
  g.post("/api/mcp/oauth/logout", with_state(state, oauth_logout));
  g.get("/api/mcp/oauth/authenticated", with_state(state, oauth_authenticated));
  return g;
}

}  // namespace kalvexcore_mcp::routes
