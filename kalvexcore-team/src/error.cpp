#include "kalvexcore-team/error.hpp"

namespace kalvexcore_team::error {

std::optional<PublicTeamError> classify_public_error(std::string_view text) {
  if (text == "Missing required field: assistant_id" || text == "spawn_agent.assistant_id is required" ||
      text == "assistant_id is required when the caller conversation is not assistant-backed") {
    return PublicTeamError{"TEAM_ASSISTANT_ID_REQUIRED", kalvex::json{{"field", "assistant_id"}}};
  }
  constexpr std::string_view kNotFound = "Preset assistant not found: ";
  if (text.starts_with(kNotFound)) {
    return PublicTeamError{"TEAM_ASSISTANT_NOT_FOUND",
                           kalvex::json{{"assistant_id", std::string(text.substr(kNotFound.size()))}}};
  }
  for (std::string_view field : {"backend", "agent_type", "custom_agent_id"}) {
    if (text == std::string(field) + " is no longer accepted; use assistant_id") {
      return PublicTeamError{"TEAM_ASSISTANT_FIELD_UNSUPPORTED",
                             kalvex::json{{"field", std::string(field)}, {"required_field", "assistant_id"}}};
    }
  }
  if (text == "Team service not available") return PublicTeamError{"TEAM_SERVICE_UNAVAILABLE", std::nullopt};
  if (text == "team_list_assistants does not accept arguments") {
    return PublicTeamError{"TEAM_TOOL_ARGUMENTS_NOT_ALLOWED", kalvex::json{{"tool", "team_list_assistants"}}};
  }
  if (text == "model is no longer accepted; use the assistant configuration or UI model selector") {
    return PublicTeamError{"TEAM_ASSISTANT_FIELD_UNSUPPORTED",
                           kalvex::json{{"field", "model"}, {"required_field", "assistant_id"}}};
  }
  return std::nullopt;
}

}  // namespace kalvexcore_team::error
