// The members: add a teammate, remove one, rename one.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply add_agent(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::AddAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto added = co_await service->add_agent(std::move(*user), std::move(*id), std::move(*body));
  if (!added) co_return team_failure(added.error());
  co_return team_ok(std::move(*added), 201);
}

Reply remove_agent(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto slot = kalvex::http::path_param(req, "slot_id");
  if (!slot) co_return std::move(slot.error());
  auto removed = co_await service->remove_agent(std::move(*user), std::move(*id), std::move(*slot));
  if (!removed) co_return team_failure(removed.error());
  co_return team_ok_empty();
}

Reply rename_agent(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto slot = kalvex::http::path_param(req, "slot_id");
  if (!slot) co_return std::move(slot.error());
  auto body = kalvex::http::record_body<kalvex::api::RenameAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto renamed =
      co_await service->rename_agent(std::move(*user), std::move(*id), std::move(*slot), std::move(body->name));
  if (!renamed) co_return team_failure(renamed.error());
  co_return team_ok_empty();
}

}  // namespace kalvexcore_team::routes::detail
