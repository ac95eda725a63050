// The run state and the three run commands.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

Reply get_run_state(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto state = co_await service->run_state(std::move(*user), std::move(*id));
  if (!state) co_return team_failure(state.error());
  co_return team_ok(std::move(*state));
}

Reply cancel_run(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto run = kalvex::http::path_param(req, "team_run_id");
  if (!run) co_return std::move(run.error());
  auto body = kalvex::http::record_body<kalvex::api::CancelTeamRunRequest>(req);
  if (!body) co_return std::move(body.error());
  auto cancelled = co_await service->cancel_run(std::move(*user), std::move(*id), std::move(*run),
                                                std::move(body->target_slot_id), std::move(body->reason));
  if (!cancelled) co_return team_failure(cancelled.error());
  co_return team_ok_empty();
}

Reply cancel_child_turn(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto run = kalvex::http::path_param(req, "team_run_id");
  if (!run) co_return std::move(run.error());
  auto slot = kalvex::http::path_param(req, "slot_id");
  if (!slot) co_return std::move(slot.error());
  auto body = kalvex::http::record_body<kalvex::api::CancelTeamChildTurnRequest>(req);
  if (!body) co_return std::move(body.error());
  auto cancelled = co_await service->cancel_child_turn(std::move(*user), std::move(*id), std::move(*run),
                                                       std::move(*slot), std::move(body->reason));
  if (!cancelled) co_return team_failure(cancelled.error());
  co_return team_ok_empty();
}

Reply pause_slot_work(State& st, Request& req) {
  auto service = st.service;
  auto user = signed_in_user(req);
  if (!user) co_return std::move(user.error());
  auto id = kalvex::http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto run = kalvex::http::path_param(req, "team_run_id");
  if (!run) co_return std::move(run.error());
  auto slot = kalvex::http::path_param(req, "slot_id");
  if (!slot) co_return std::move(slot.error());
  auto body = kalvex::http::record_body<kalvex::api::PauseTeamSlotRequest>(req);
  if (!body) co_return std::move(body.error());
  auto paused = co_await service->pause_slot_work(std::move(*user), std::move(*id), std::move(*run), std::move(*slot),
                                                  std::move(body->reason));
  if (!paused) co_return team_failure(paused.error());
  co_return team_ok_empty();
}

}  // namespace kalvexcore_team::routes::detail
