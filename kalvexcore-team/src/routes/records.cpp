// The team records: list, create, read, rename, delete.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply create_team(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto body = kalvex::http::record_body<kalvex::api::CreateTeamRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await service->create_team(std::move(*user), std::move(*body));
  if (!created) co_return team_failure(created.error());
  co_return team_ok(std::move(*created), 201);
}

Reply list_teams(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto teams = co_await service->list_teams(std::move(*user));
  if (!teams) co_return team_failure(teams.error());
  co_return team_ok(std::move(*teams));
}

Reply get_team(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto team = co_await service->load_owned_team(std::move(*id), std::move(*user));
  if (!team) co_return team_failure(team.error());
  auto response = co_await service->build_team_response(std::move(*team));
  if (!response) co_return team_failure(response.error());
  co_return team_ok(std::move(*response));
}

Reply remove_team(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto removed = co_await service->remove_team(std::move(*user), std::move(*id));
  if (!removed) co_return team_failure(removed.error());
  co_return team_ok_empty();
}

Reply rename_team(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::RenameTeamRequest>(req);
  if (!body) co_return std::move(body.error());
  auto renamed = co_await service->rename_team(std::move(*user), std::move(*id), std::move(body->name));
  if (!renamed) co_return team_failure(renamed.error());
  co_return team_ok_empty();
}

}  // namespace kalvexcore_team::routes::detail
