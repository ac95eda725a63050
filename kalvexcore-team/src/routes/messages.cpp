// Messages from the user to the team's lead or to one member.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply send_message(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = kalvex::http::record_body<kalvex::api::SendTeamMessageRequest>(req);
  if (!body) co_return std::move(body.error());
  auto ack = co_await service->send_message(std::move(*user), std::move(*id), std::move(body->content),
                                            std::move(body->files));
  if (!ack) co_return team_failure(ack.error());
  co_return team_ok(std::move(*ack));
}

Reply send_message_to_agent(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto slot = kalvex::http::path_param(req, "slot_id");
  if (!slot) co_return std::move(slot.error());
  auto body = kalvex::http::record_body<kalvex::api::SendAgentMessageRequest>(req);
  if (!body) co_return std::move(body.error());
  auto ack = co_await service->send_message_to_agent(std::move(*user), std::move(*id), std::move(*slot),
                                                     std::move(body->content), std::move(body->files));
  if (!ack) co_return team_failure(ack.error());
  co_return team_ok(std::move(*ack));
}

}  // namespace kalvexcore_team::routes::detail
