// The live session: start, stop, and the members' activity lease.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply ensure_session(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto started = co_await service->ensure_session(std::move(*id), std::move(*user));
  if (!started) co_return team_failure(started.error());
  co_return team_ok_empty();
}

Reply stop_session(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto stopped = co_await service->stop_session(std::move(*id), std::move(*user));
  if (!stopped) co_return team_failure(stopped.error());
  co_return team_ok_empty();
}

Reply active_lease(State& st, Request& req) {
  auto service = st.service;
  auto leases = st.active_leases;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto renewed = co_await service->renew_active_lease(std::move(leases), std::move(*id), std::move(*user));
  if (!renewed) co_return team_failure(renewed.error());
  co_return team_ok_empty();
}

}  // namespace kalvexcore_team::routes::detail
