#pragma once
// The "/api/mcp" route group: the server records (list, create, batch
// import, get, edit, delete, toggle), the connection test (which stores its
// outcome on a record it names) and the servers already configured in each
// agent kind's own configuration. Mounted behind sign-in. The record
// routes change the records only: they write no agent configuration, start
// no process and publish no event.
//
// The connection test answers 200 when the server answered (or asks for
// authorization), else the error envelope with an "MCP_" code: 422 for a
// command that cannot start, 504 for the time limit, 502 otherwise.
#include <memory>

#include "kalvexcore-http/router.hpp"
#include "kalvexcore-mcp/config_service.hpp"
#include "kalvexcore-mcp/connection_test/service.hpp"
#include "kalvexcore-mcp/oauth_service.hpp"
#include "kalvexcore-mcp/sync_service.hpp"

namespace kalvexcore_mcp {

// Built once at start-up; every member is a shared handle.
struct McpRouterState {
  std::shared_ptr<McpConfigService> config;
  std::shared_ptr<McpSyncService> sync;
  std::shared_ptr<McpConnectionTestService> tests;
  std::shared_ptr<McpOAuthService> oauth;
};

namespace routes {

kalvex::http::RouteGroup mcp_routes(std::shared_ptr<McpRouterState> state);

}  // namespace routes
}  // namespace kalvexcore_mcp
