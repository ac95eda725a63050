#pragma once
// Team capability rules: from an agent's back-end name and the capabilities
// object it reports, whether it can join a team and over which transport.
// Only JSON booleans count as capability values; a missing capabilities
// object is passed as nullptr.
#include <string_view>

#include "kalvexcore-common/json.hpp"

namespace kalvex::constants {

// The back-end name of the built-in engine, which always speaks team MCP.
inline constexpr std::string_view kBuiltinEngineBackend = "kalvexng";

// Can reach the team's tool server over MCP.
bool supports_team_mcp(std::string_view backend, const json* capabilities);

// Can reach the team through the command-line tool instead.
bool supports_team_cli_fallback(const json* capabilities);

// A non-blank back end that supports either transport.
bool is_team_capable(std::string_view backend, const json* capabilities);

}  // namespace kalvex::constants
