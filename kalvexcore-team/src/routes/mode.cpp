// The team's session mode and the options of a member conversation.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply set_session_mode(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::SetModeRequest>(req);
  if (!body) co_return std::move(body.error());
  auto set = co_await service->set_session_mode(std::move(*user), std::move(*id), std::move(body->mode));
  if (!set) co_return team_failure(set.error());
  co_return team_ok_empty();
}

Reply get_conversation_config_options(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto conversation = kalvex::http::path_param(req, "conversation_id");
  if (!conversation) co_return std::move(conversation.error());
  auto options = co_await service->get_conversation_config_options(std::move(*user), std::move(*id),
                                                                   std::move(*conversation));
  if (!options) co_return team_failure(options.error());
  kalvex::api::GetConfigOptionsResponse response;
  response.config_options = std::move(*options);
  co_return team_ok(std::move(response));
}

}  // namespace kalvexcore_team::routes::detail
