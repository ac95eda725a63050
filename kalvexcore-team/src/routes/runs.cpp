// The run state and the three run commands.
#include "route_support.hpp"

namespace kalvexcore_team::routes::detail {

namespace {

// What a run command reads before it calls the service, in the order of its
// rejections: the signed-in user, the team id, the team run id, the slot id
// where the route names one, and the JSON body.
template <class Body>
struct RunCommandInput {
  std::string user_id;
  std::string team_id;
  std::string team_run_id;
  std::string slot_id;
  Body body;
};

enum class RunCommandPath : bool { Run, RunAndSlot };

template <class Body>
kalvex::http::Extracted<RunCommandInput<Body>> run_command_input(Request& req, RunCommandPath path) {
  RunCommandInput<Body> in;
  auto user = signed_in_user(req);
  if (!user) return std::unexpected(std::move(user.error()));
  in.user_id = std::move(*user);
  auto id = kalvex::http::path_param(req, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  in.team_id = std::move(*id);
  auto run = kalvex::http::path_param(req, "team_run_id");
  if (!run) return std::unexpected(std::move(run.error()));
  in.team_run_id = std::move(*run);
  if (path == RunCommandPath::RunAndSlot) {
    auto slot = kalvex::http::path_param(req, "slot_id");
    if (!slot) return std::unexpected(std::move(slot.error()));
    in.slot_id = std::move(*slot);
  }
  auto body = kalvex::http::record_body<Body>(req);
  if (!body) return std::unexpected(std::move(body.error()));
  in.body = std::move(*body);
  return in;
}

}  // namespace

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
  auto in = run_command_input<kalvex::api::CancelTeamRunRequest>(req, RunCommandPath::Run);
  if (!in) co_return std::move(in.error());
  auto cancelled = co_await service->cancel_run(std::move(in->user_id), std::move(in->team_id),
                                                std::move(in->team_run_id), std::move(in->body.target_slot_id),
                                                std::move(in->body.reason));
  if (!cancelled) co_return team_failure(cancelled.error());
  co_return team_ok_empty();
}

Reply cancel_child_turn(State& st, Request& req) {
  auto service = st.service;
  auto in = run_command_input<kalvex::api::CancelTeamChildTurnRequest>(req, RunCommandPath::RunAndSlot);
  if (!in) co_return std::move(in.error());
  auto cancelled = co_await service->cancel_child_turn(std::move(in->user_id), std::move(in->team_id),
                                                       std::move(in->team_run_id), std::move(in->slot_id),
                                                       std::move(in->body.reason));
  if (!cancelled) co_return team_failure(cancelled.error());
  co_return team_ok_empty();
}

Reply pause_slot_work(State& st, Request& req) {
  auto service = st.service;
  auto in = run_command_input<kalvex::api::PauseTeamSlotRequest>(req, RunCommandPath::RunAndSlot);
  if (!in) co_return std::move(in.error());
  auto paused = co_await service->pause_slot_work(std::move(in->user_id), std::move(in->team_id),
                                                  std::move(in->team_run_id), std::move(in->slot_id),
                                                  std::move(in->body.reason));
  if (!paused) co_return team_failure(paused.error());
  co_return team_ok_empty();
}

}  // namespace kalvexcore_team::routes::detail
