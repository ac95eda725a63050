#include "kalvexcore-mcp/routes.hpp"

#include "api-types/response.hpp"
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
  g.get("/api/mcp/agent-configs", with_state(state, get_agent_configs));
  return g;
}

}  // namespace kalvexcore_mcp::routes
