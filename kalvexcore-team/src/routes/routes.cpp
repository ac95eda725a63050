#include "route_support.hpp"

namespace kalvexcore_team::routes {

kalvex::http::RouteGroup team_routes(std::shared_ptr<TeamRouterState> state) {
  using kalvex::http::with_state;
  using namespace detail;
  kalvex::http::RouteGroup g;
  g.post("/api/teams", with_state(state, create_team))
      .get("/api/teams", with_state(state, list_teams))
      .get("/api/teams/{id}", with_state(state, get_team))
      .del("/api/teams/{id}", with_state(state, remove_team))
      .get("/api/teams/{id}/run-state", with_state(state, get_run_state))
      .patch("/api/teams/{id}/name", with_state(state, rename_team))
      .post("/api/teams/{id}/agents", with_state(state, add_agent))
      .del("/api/teams/{id}/agents/{slot_id}", with_state(state, remove_agent))
      .patch("/api/teams/{id}/agents/{slot_id}/name", with_state(state, rename_agent))
      .post("/api/teams/{id}/messages", with_state(state, send_message))
      .post("/api/teams/{id}/agents/{slot_id}/messages", with_state(state, send_message_to_agent))
      .get("/api/teams/{id}/conversations/{conversation_id}/config-options",
           with_state(state, get_conversation_config_options))
      .post("/api/teams/{id}/runs/{team_run_id}/cancel", with_state(state, cancel_run))
      .post("/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel", with_state(state, cancel_child_turn))
      .post("/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/pause", with_state(state, pause_slot_work))
      .post("/api/teams/{id}/session", with_state(state, ensure_session))
      .del("/api/teams/{id}/session", with_state(state, stop_session))
      .post("/api/teams/{id}/active-lease", with_state(state, active_lease))
      .post("/api/teams/{id}/session-mode", with_state(state, set_session_mode));
  return g;
}

}  // namespace kalvexcore_team::routes
