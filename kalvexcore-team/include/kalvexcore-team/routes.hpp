#pragma once
// The team route group under /api/teams: team records, members, messages to
// the lead or one member, the run state and run commands, the live session
// and its activity lease, the team's session mode and a member
// conversation's options. Mounted behind sign-in; every route checks that
// the team is the caller's before it acts. Answers are the success envelope
// (201 when a team or member is created) or the ApiError of the TeamError.
//
//   tree.guarded.push_back(kalvexcore_team::routes::team_routes(states.team));
#include <memory>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-team/idle_cleanup.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team::routes {

// The 19 routes on 16 paths; other methods get the router's 405.
kalvex::http::RouteGroup team_routes(std::shared_ptr<TeamRouterState> state);

// The one answer of every team failure: status, code, the text the client
// sees and the details.
kalvex::ApiError team_error_to_api_error(const TeamError& error);

}  // namespace kalvexcore_team::routes
