#pragma once
// The runtime team-tools routes: the team command-line fallback of a member
// agent reads its team context and runs team tools here. Callers prove who
// they are by the runtime token the server gave their agent process (the
// user, conversation, capability and scope it was issued for), not by a
// user session, so the group stands outside sign-in and CSRF. Every answer
// a handler gives is the team CLI envelope with "meta"; only a call body
// the JSON reader refuses gets the general error envelope.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-ai-agent/runtime_token.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvex::app::router {

struct RuntimeTeamToolsState {
  std::shared_ptr<kalvexcore_team::TeamSessionService> team_service;
  std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> runtime_tokens;
};

// GET /api/runtime/team-tools/context and POST /api/runtime/team-tools/call.
http::RouteGroup runtime_team_tools_routes(std::shared_ptr<kalvexcore_team::TeamSessionService> team_service,
                                           std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> runtime_tokens);

namespace runtime_team_tools {

// The first value, trimmed; none when missing, empty, or holding a byte
// other than TAB or visible ASCII.
std::optional<std::string> required_header(const http::Headers& headers, std::string_view name);

// The caller's user id and conversation id when the three runtime headers
// are there and the token was issued for them, the capability and the
// default scope; which check failed is not told.
std::optional<std::pair<std::string, std::string>> runtime_headers(
    const http::Headers& headers, kalvexcore_ai_agent::RuntimeCapability capability,
    const kalvexcore_ai_agent::RuntimeTokenService& tokens);

}  // namespace runtime_team_tools

}  // namespace kalvex::app::router
