#pragma once
// What every team handler shares: the signed-in user, the two success
// envelopes, the failure answer, and the handlers of each group for the
// route table.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-team/routes.hpp"

namespace kalvexcore_team::routes::detail {

using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;
using State = TeamRouterState;

inline Response team_failure(const TeamError& error) {
  return Response::from(team_error_to_api_error(error).into_response());
}

template <class T>
Response team_ok(T data, std::uint16_t status = 200) {
  return Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}

inline Response team_ok_empty() { return Response::from(kalvex::api::ApiResponse<>{}.into_response()); }

// The id of the signed-in user, or the 500 of a route mounted without sign-in.
inline kalvex::http::Extracted<std::string> signed_in_user(Request& req) {
  auto user = kalvex::http::extension<kalvex::auth::CurrentUser>(req);
  if (!user) return std::unexpected(std::move(user.error()));
  return user->get().id;
}

// records.cpp
Reply create_team(State& st, Request& req);
Reply list_teams(State& st, Request& req);
Reply get_team(State& st, Request& req);
Reply remove_team(State& st, Request& req);
Reply rename_team(State& st, Request& req);
// members.cpp
Reply add_agent(State& st, Request& req);
Reply remove_agent(State& st, Request& req);
Reply rename_agent(State& st, Request& req);
// messages.cpp
Reply send_message(State& st, Request& req);
Reply send_message_to_agent(State& st, Request& req);
// runs.cpp
Reply get_run_state(State& st, Request& req);
Reply cancel_run(State& st, Request& req);
Reply cancel_child_turn(State& st, Request& req);
Reply pause_slot_work(State& st, Request& req);
// session_routes.cpp
Reply ensure_session(State& st, Request& req);
Reply stop_session(State& st, Request& req);
Reply active_lease(State& st, Request& req);
// mode.cpp
Reply set_session_mode(State& st, Request& req);
Reply get_conversation_config_options(State& st, Request& req);

}  // namespace kalvexcore_team::routes::detail
