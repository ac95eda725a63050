#include "kalvexcore-ai-agent/routes/agent.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-ai-agent/routes/error_mapping.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_ai_agent::routes {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;

Response agent_failure(AgentError error) {
  return Response::from(error_mapping::agent_error_to_api_error(std::move(error)).into_response());
}

template <class T>
Response agent_ok(T data) {
  return Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response());
}

// "true" in any ASCII letter case; any other value is a full check.
bool is_bare(const Request& req) {
  auto value = kalvex::http::query_param(req, "bare");
  if (!value || value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*value)[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTrue[i]) return false;
  }
  return true;
}

Reply list_agent_logos(AgentRouterState& st, Request&) { co_return agent_ok(st.service->list_agent_logos()); }

Reply list_management_agents(AgentRouterState& st, Request&) { co_return agent_ok(st.registry->list_management_rows()); }

Reply health_check_by_id(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  const bool persist = !is_bare(req);
  auto row = co_await st.service->availability().run_manual_health_check(std::move(*id), persist);
  if (!row) co_return agent_failure(std::move(row.error()));
  co_return agent_ok(std::move(*row));
}

Reply provider_health_check(AgentRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::ProviderHealthCheckRequest>(req);
  if (!body) co_return std::move(body.error());
  auto answer = co_await st.service->provider_health_check(std::move(*body));
  if (!answer) co_return agent_failure(std::move(answer.error()));
  co_return agent_ok(std::move(*answer));
}

Reply get_agent_overrides(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto overrides = co_await st.service->get_agent_overrides(std::move(*id));
  if (!overrides) co_return agent_failure(std::move(overrides.error()));
  co_return agent_ok(std::move(*overrides));
}

Reply set_agent_overrides(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::SetAgentOverridesRequest>(req);
  if (!body) co_return std::move(body.error());
  auto row = co_await st.service->set_agent_overrides(std::move(*id), std::move(*body));
  if (!row) co_return agent_failure(std::move(row.error()));
  co_return agent_ok(std::move(*row));
}

Reply create_custom(AgentRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::CustomAgentUpsertRequest>(req);
  if (!body) co_return std::move(body.error());
  auto record = co_await st.service->create_custom_agent(std::move(*body));
  if (!record) co_return agent_failure(std::move(record.error()));
  co_return agent_ok(std::move(*record));
}

Reply update_custom(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::CustomAgentUpsertRequest>(req);
  if (!body) co_return std::move(body.error());
  auto record = co_await st.service->update_custom_agent(std::move(*id), std::move(*body));
  if (!record) co_return agent_failure(std::move(record.error()));
  co_return agent_ok(std::move(*record));
}

Reply delete_custom(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto deleted = co_await st.service->delete_custom_agent(std::move(*id));
  if (!deleted) co_return agent_failure(std::move(deleted.error()));
  co_return agent_ok(std::move(*deleted));
}

Reply set_agent_enabled(AgentRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::SetEnabledRequest>(req);
  if (!body) co_return std::move(body.error());
  auto record = co_await st.service->set_agent_enabled(std::move(*id), body->enabled);
  if (!record) co_return agent_failure(std::move(record.error()));
  co_return agent_ok(std::move(*record));
}

Reply try_connect_custom(AgentRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::TryConnectCustomAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto outcome = co_await st.service->try_connect_custom_agent(std::move(*body));
  if (!outcome) co_return agent_failure(std::move(outcome.error()));
  co_return agent_ok(std::move(*outcome));
}

}  // namespace

kalvex::http::RouteGroup agent_routes(std::shared_ptr<AgentRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.get("/api/agents/logos", with_state(state, list_agent_logos));
  g.get("/api/agents/management", with_state(state, list_management_agents));
  g.post("/api/agents/{id}/health-check", with_state(state, health_check_by_id));
  g.post("/api/agents/provider-health-check", with_state(state, provider_health_check));
  g.get("/api/agents/{id}/overrides", with_state(state, get_agent_overrides));
  g.put("/api/agents/{id}/overrides", with_state(state, set_agent_overrides));
  g.post("/api/agents/custom", with_state(state, create_custom));
  g.put("/api/agents/custom/{id}", with_state(state, update_custom));
  g.del("/api/agents/custom/{id}", with_state(state, delete_custom));
  g.patch("/api/agents/{id}/enabled", with_state(state, set_agent_enabled));
  g.post("/api/agents/custom/try-connect", with_state(state, try_connect_custom));
  return g;
}

}  // namespace kalvexcore_ai_agent::routes
