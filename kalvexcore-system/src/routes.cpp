#include "kalvexcore-system/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-system/diagnostics.hpp"
#include "kalvexcore-system/protocol.hpp"
#include "kalvexcore-system/runtime_prepare.hpp"
#include "kalvexcore-system/settings.hpp"
#include "kalvexcore-system/sysinfo.hpp"

namespace kalvexcore_system::routes {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;

Response fail(const SystemError& e) { return Response::from(e.to_api_error().into_response()); }

template <class T>
Response ok(T data) {
  return Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response());
}

Response ok_empty() { return Response::from(kalvex::api::ApiResponse<>{}.into_response()); }

// A query record, refused by the router's plain-text 400.
template <class T>
kalvex::http::Extracted<T> read_query(const Request& req) {
  return kalvex::http::query<T>(req, [](const kalvex::http::Params& p) -> std::expected<T, std::string> {
    auto r = kalvex::from_query<T>(p);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  });
}


Reply get_settings(SystemRouterState& st, Request&) {
  auto s = co_await SettingsService(st.settings_repo).get_settings();
  if (!s) co_return fail(s.error());
  co_return ok(std::move(*s));
}

Reply update_settings(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::UpdateSettingsRequest>(req);
  if (!body) co_return std::move(body.error());
  auto s = co_await SettingsService(st.settings_repo).update_settings(std::move(*body));
  if (!s) co_return fail(s.error());
  co_return ok(std::move(*s));
}

Reply get_client_preferences(SystemRouterState& st, Request& req) {
  auto q = read_query<ClientPrefQuery>(req);
  if (!q) co_return std::move(q.error());
  std::vector<std::string> keys;
  if (q->keys) {
    std::string_view rest(*q->keys);
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = kalvex::text::trim(rest.substr(0, comma));
      if (!piece.empty()) keys.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto prefs = co_await st.client_prefs.get_preferences(std::move(keys));
  if (!prefs) co_return fail(prefs.error());
  co_return ok(std::move(*prefs));
}

Reply update_client_preferences(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<PreferenceMap>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.client_prefs.update_preferences(std::move(*body));
  if (!done) co_return fail(done.error());
  co_return ok_empty();
}

Reply get_system_info(SystemRouterState& s, Request&) { co_return ok(sysinfo::get_system_info(s.folders)); }

Reply ensure_node_runtime(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::EnsureNodeRuntimeRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await RuntimePrepareService(st.event_bus).ensure_node_runtime(std::move(body->scope));
  if (!done) co_return fail(done.error());
  co_return ok(kalvex::api::EnsureNodeRuntimeResponse{true});
}

Reply ensure_managed_acp_tool(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::EnsureManagedAcpToolRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await RuntimePrepareService(st.event_bus)
                  .ensure_managed_acp_tool(std::move(body->tool_id), std::move(body->scope));
  if (!done) co_return fail(done.error());
  co_return ok(kalvex::api::EnsureNodeRuntimeResponse{true});
}

Reply get_feedback_diagnostics(SystemRouterState& st, Request& req) {
  auto user = kalvex::http::extension<kalvex::auth::CurrentUser>(req);
  if (!user) co_return std::move(user.error());
  auto q = read_query<kalvex::api::FeedbackDiagnosticsQuery>(req);
  if (!q) co_return std::move(q.error());
  auto report = co_await FeedbackDiagnosticsService(st.diagnostics_repo).collect(user->get().id, std::move(*q));
  if (!report) co_return fail(report.error());
  co_return ok(std::move(*report));
}

Reply list_providers(SystemRouterState& st, Request&) {
  auto list = co_await st.providers.list();
  if (!list) co_return fail(list.error());
  co_return ok(std::move(*list));
}

Reply create_provider(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::CreateProviderRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await st.providers.create(std::move(*body));
  if (!created) co_return fail(created.error());
  co_return Response::from(kalvex::api::ApiResponse<kalvex::api::ProviderResponse>::ok(std::move(*created)).into_response(201));
}

Reply update_provider(SystemRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::UpdateProviderRequest>(req);
  if (!body) co_return std::move(body.error());
  auto updated = co_await st.providers.update(std::move(*id), std::move(*body));
  if (!updated) co_return fail(updated.error());
  co_return ok(std::move(*updated));
}

Reply delete_provider(SystemRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto done = co_await st.providers.remove(std::move(*id));
  if (!done) co_return fail(done.error());
  co_return ok_empty();
}

Reply fetch_models(SystemRouterState& st, Request& req) {
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::FetchModelsRequest>(req);
  if (!body) co_return std::move(body.error());
  auto listed = co_await st.model_fetch.fetch_models(std::move(*id), body->try_fix);
  if (!listed) co_return fail(listed.error());
  co_return ok(std::move(*listed));
}

Reply fetch_models_anonymous(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::FetchModelsAnonymousRequest>(req);
  if (!body) co_return std::move(body.error());
  auto listed = co_await st.model_fetch.fetch_models_anonymous(std::move(*body));
  if (!listed) co_return fail(listed.error());
  co_return ok(std::move(*listed));
}

Reply detect_protocol(SystemRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::DetectProtocolRequest>(req);
  if (!body) co_return std::move(body.error());
  auto found = co_await ProtocolDetectionService(st.model_fetch.client()).detect_protocol(std::move(*body));
  if (!found) co_return fail(found.error());
  co_return ok(std::move(*found));
}

}  // namespace

kalvex::http::RouteGroup system_routes(std::shared_ptr<SystemRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.get("/api/settings", with_state(state, get_settings));
  g.patch("/api/settings", with_state(state, update_settings));
  g.get("/api/settings/client", with_state(state, get_client_preferences));
  g.put("/api/settings/client", with_state(state, update_client_preferences));
  g.get("/api/providers", with_state(state, list_providers));
  g.post("/api/providers", with_state(state, create_provider));
  g.post("/api/providers/detect-protocol", with_state(state, detect_protocol));
  g.post("/api/providers/fetch-models", with_state(state, fetch_models_anonymous));
  g.del("/api/providers/{id}", with_state(state, delete_provider));
  g.put("/api/providers/{id}", with_state(state, update_provider));
  g.post("/api/providers/{id}/models", with_state(state, fetch_models));
  g.get("/api/system/info", with_state(state, get_system_info));
  g.post("/api/system/ensure-node-runtime", with_state(state, ensure_node_runtime));
  g.post("/api/system/ensure-managed-acp-tool", with_state(state, ensure_managed_acp_tool));
  g.get("/api/system/diagnostics/feedback-report", with_state(state, get_feedback_diagnostics));
  return g;
}

}  // namespace kalvexcore_system::routes
