#pragma once
// The block that tells a member which team tools it has and how to call
// them, for either transport.
#include <string>

#include "api-types/team.hpp"

namespace kalvexcore_team_prompts::team_tool_usage {

// Every line ends with a line break. The lead sees all ten tools, a teammate
// only those open to any member, followed by the lead-only note.
std::string build_team_tool_usage(kalvex::api::TeammateRole role, bool cli_transport);

}  // namespace kalvexcore_team_prompts::team_tool_usage
