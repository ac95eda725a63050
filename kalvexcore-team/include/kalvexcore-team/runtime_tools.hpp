#pragma once
// The two small pieces around the runtime team-tools route: its own
// refusals, and which member a calling conversation is.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team_mcp.hpp"
#include "api-types/team_tools.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team::runtime_tools {

kalvex::api::TeamToolErrorPayload error_payload(kalvex::api::TeamToolErrorCode code, std::string message);

// The first member on that conversation; agent_not_found "caller agent not
// found in team" when none is, permission_denied "team binding slot_id does
// not match caller agent" when the binding names another slot.
std::expected<TeamAgent, kalvex::api::TeamToolErrorPayload> agent_for_conversation(
    const std::vector<TeamAgent>& members, std::string_view conversation_id,
    const kalvex::api::TeamSessionBinding& binding);

}  // namespace kalvexcore_team::runtime_tools
