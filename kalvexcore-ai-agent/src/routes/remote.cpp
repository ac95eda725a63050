#include "kalvexcore-ai-agent/routes/remote.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-ai-agent/routes/error_mapping.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_ai_agent::routes {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using RemoteReply = boost::asio::awaitable<Response>;
using RemoteState = RemoteAgentRouterState;

Response remote_failure(AgentError error) {
  return Response::from(error_mapping::agent_error_to_api_error(std::move(error)).into_response());
}

template <class T>
Response remote_ok(T data, std::uint16_t status = 200) {
  return Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}

// {"success": true} alone.
Response remote_done() { return Response::from(kalvex::api::ApiResponse<>{}.into_response()); }

RemoteReply remote_list(RemoteState& st, Request&) {
  auto items = co_await st.service->list();
  if (!items) co_return remote_failure(std::move(items.error()));
  co_return remote_ok(std::move(*items));
}

RemoteReply remote_create(RemoteState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::CreateRemoteAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await st.service->create(std::move(*body));
  if (!created) co_return remote_failure(std::move(created.error()));
  co_return remote_ok(std::move(*created), 201);
}

RemoteReply remote_test_connection(RemoteState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::TestRemoteAgentConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto tested = co_await st.service->test_connection(std::move(*body));
  if (!tested) co_return remote_failure(std::move(tested.error()));
  co_return remote_done();
}

RemoteReply remote_get_one(RemoteState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto record = co_await st.service->get(std::move(*id));
  if (!record) co_return remote_failure(std::move(record.error()));
  co_return remote_ok(std::move(*record));
}

RemoteReply remote_update(RemoteState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::UpdateRemoteAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto record = co_await st.service->update(std::move(*id), std::move(*body));
  if (!record) co_return remote_failure(std::move(record.error()));
  co_return remote_ok(std::move(*record));
}

RemoteReply remote_delete_one(RemoteState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto removed = co_await st.service->remove(std::move(*id));
  if (!removed) co_return remote_failure(std::move(removed.error()));
  co_return remote_done();
}

RemoteReply remote_handshake(RemoteState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto answer = co_await st.service->handshake(std::move(*id));
  if (!answer) co_return remote_failure(std::move(answer.error()));
  co_return remote_ok(std::move(*answer));
}

}  // namespace

kalvex::http::RouteGroup remote_agent_routes(std::shared_ptr<RemoteAgentRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.get("/api/remote-agents", with_state(state, remote_list));
  g.post("/api/remote-agents", with_state(state, remote_create));
  g.post("/api/remote-agents/test-connection", with_state(state, remote_test_connection));
  g.get("/api/remote-agents/{id}", with_state(state, remote_get_one));
  g.put("/api/remote-agents/{id}", with_state(state, remote_update));
  g.del("/api/remote-agents/{id}", with_state(state, remote_delete_one));
  g.post("/api/remote-agents/{id}/handshake", with_state(state, remote_handshake));
  return g;
}

}  // namespace kalvexcore_ai_agent::routes
