#pragma once
// The "/api/remote-agents" route group: list, create, get, update, delete,
// the connection test of an unsaved URL and the handshake of a stored
// record. Mounted behind sign-in; every signed-in user sees the same
// records. Successes answer the envelope without "message" (create with
// 201); agent errors map to API errors, so a failed or timed-out attempt
// shows only the fixed gateway text.
#include <memory>

#include "kalvexcore-ai-agent/services/remote.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_ai_agent::routes {

struct RemoteAgentRouterState {
  std::shared_ptr<services::remote::RemoteAgentService> service;
};

kalvex::http::RouteGroup remote_agent_routes(std::shared_ptr<RemoteAgentRouterState> state);

}  // namespace kalvexcore_ai_agent::routes
