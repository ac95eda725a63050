#include "kalvexcore-assistant/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_assistant::routes {

namespace {

using kalvex::ApiError;
using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;

// An uploaded SVG opened directly would run its script on the API's origin;
// an <img> still renders it under this policy.
constexpr std::string_view kAvatarPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

Response failure(const AssistantError& error) {
  return Response::from(assistant_error_to_api_error(error).into_response());
}

template <class T>
Response ok(T data, std::uint16_t status = 200) {
  return Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}

Reply list(AssistantRouterState& st, Request&) {
  auto service = st.service;
  auto listed = co_await service->list();
  if (!listed) co_return failure(listed.error());
  co_return ok(std::move(*listed));
}

Reply create(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto body = kalvex::http::record_body<kalvex::api::CreateAssistantRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await service->create_assistant(std::move(*body));
  if (!created) co_return failure(created.error());
  co_return ok(std::move(*created), 201);
}

Reply import_all(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto body = kalvex::http::record_body<kalvex::api::ImportAssistantsRequest>(req);
  if (!body) co_return std::move(body.error());
  auto imported = co_await service->import_assistants(std::move(*body));
  if (!imported) co_return failure(imported.error());
  co_return ok(std::move(*imported));
}

Reply get_one(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto detail = co_await service->get_detail(std::move(*id), kalvex::http::query_param(req, "locale"));
  if (!detail) co_return failure(detail.error());
  co_return ok(std::move(*detail));
}

Reply update(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::UpdateAssistantRequest>(req);
  if (!body) co_return std::move(body.error());
  auto updated = co_await service->update(std::move(*id), std::move(*body));
  if (!updated) co_return failure(updated.error());
  co_return ok(std::move(*updated));
}

Reply delete_one(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto deleted = co_await service->delete_assistant(std::move(*id));
  if (!deleted) co_return failure(deleted.error());
  co_return Response::from(kalvex::api::ApiResponse<>{}.into_response());
}

Reply set_state(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::SetAssistantStateRequest>(req);
  if (!body) co_return std::move(body.error());
  auto changed = co_await service->set_state(std::move(*id), std::move(*body));
  if (!changed) co_return failure(changed.error());
  co_return ok(std::move(*changed));
}

Reply get_avatar(AssistantRouterState& st, Request& req) {
  auto service = st.service;
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto asset = co_await service->avatar_asset(*id);
  if (!asset) co_return Response::from(ApiError::not_found("avatar '" + *id + "' not found").into_response());
  Response res;
  res.status = 200;
  std::optional<std::string_view> extension;
  if (asset->extension) extension = *asset->extension;
  res.headers.set("content-type", std::string(content_type_for_extension(extension)));
  res.headers.set("cache-control", "no-store");
  res.headers.set("content-security-policy", std::string(kAvatarPolicy));
  res.body = std::move(asset->bytes);
  co_return res;
}

}  // namespace

ApiError assistant_error_to_api_error(const AssistantError& error) {
  switch (error.kind()) {
    case AssistantError::Kind::NotFound: return ApiError::not_found(error.message());
    case AssistantError::Kind::BadRequest: return ApiError::bad_request(error.message());
    case AssistantError::Kind::Forbidden: return ApiError::forbidden(error.message());
    case AssistantError::Kind::Conflict: return ApiError::conflict(error.message());
    case AssistantError::Kind::Internal: break;
  }
  return ApiError::internal(error.message());
}

std::string_view content_type_for_extension(std::optional<std::string_view> extension) {
  if (!extension) return "application/octet-stream";
  if (*extension == "jpg" || *extension == "jpeg") return "image/jpeg";
  if (*extension == "png") return "image/png";
  if (*extension == "gif") return "image/gif";
  if (*extension == "webp") return "image/webp";
  if (*extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

kalvex::http::RouteGroup assistant_routes(std::shared_ptr<AssistantService> service) {
  using kalvex::http::with_state;
  auto st = std::make_shared<AssistantRouterState>(AssistantRouterState{std::move(service)});
  kalvex::http::RouteGroup g("/api/assistants");
  g.get("", with_state(st, list)).post("", with_state(st, create));
  g.get("/{id}", with_state(st, get_one)).put("/{id}", with_state(st, update)).del("/{id}", with_state(st, delete_one));
  g.patch("/{id}/state", with_state(st, set_state));
  g.get("/{id}/avatar", with_state(st, get_avatar));
  g.post("/import", with_state(st, import_all));
  return g;
}

}  // namespace kalvexcore_assistant::routes
