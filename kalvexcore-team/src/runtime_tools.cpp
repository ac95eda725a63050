#include "kalvexcore-team/runtime_tools.hpp"

namespace kalvexcore_team::runtime_tools {

using kalvex::api::TeamToolErrorCode;
using kalvex::api::TeamToolErrorPayload;

TeamToolErrorPayload error_payload(TeamToolErrorCode code, std::string message) {
  return TeamToolErrorPayload::make(code, std::move(message));
}

std::expected<TeamAgent, TeamToolErrorPayload> agent_for_conversation(const std::vector<TeamAgent>& members,
                                                                      std::string_view conversation_id,
                                                                      const kalvex::api::TeamSessionBinding& binding) {
  for (const auto& member : members) {
    if (member.conversation_id != conversation_id) continue;
    if (binding.slot_id && *binding.slot_id != member.slot_id) {
      return std::unexpected(
          error_payload(TeamToolErrorCode::PermissionDenied, "team binding slot_id does not match caller agent"));
    }
    return member;
  }
  return std::unexpected(error_payload(TeamToolErrorCode::AgentNotFound, "caller agent not found in team"));
}

}  // namespace kalvexcore_team::runtime_tools
