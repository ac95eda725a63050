#pragma once
// The "/api/agents" route group: logos, the management list, health checks
// and overrides. Mounted behind sign-in; handlers answer the success
// envelope without "message" and map agent errors to API errors.
#include <memory>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_ai_agent::routes {

struct AgentRouterState {
  std::shared_ptr<registry::AgentRegistry> registry;
  std::shared_ptr<services::agent::AgentService> service;
};

kalvex::http::RouteGroup agent_routes(std::shared_ptr<AgentRouterState> state);

}  // namespace kalvexcore_ai_agent::routes
