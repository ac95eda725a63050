#include "kalvexcore/app/assistant_catalog.hpp"

namespace kalvex::app {

kalvexcore_assistant::Result<std::vector<kalvex::api::AgentManagementRow>>
RegistryAssistantAgentCatalog::list_management_agents() {
  co_return registry_->list_management_rows();
}

std::vector<kalvexcore_team::TeamAssistantCatalogEntry> team_catalog_entries(
    std::span<const kalvex::api::AssistantResponse> assistants) {
  std::vector<kalvexcore_team::TeamAssistantCatalogEntry> out;
  for (const auto& a : assistants) {
    if (!a.team_selectable || !a.agent) continue;
    kalvexcore_team::TeamAssistantCatalogEntry entry;
    entry.assistant_id = a.id;
    entry.name = a.name;
    entry.backend = a.agent->acp_backend ? *a.agent->acp_backend : std::string(kalvex::enum_text(a.agent->type));
    entry.description = a.description.value_or("");
    entry.skills = a.enabled_skills;
    entry.skills.insert(entry.skills.end(), a.custom_skill_names.begin(), a.custom_skill_names.end());
    out.push_back(std::move(entry));
  }
  return out;
}

boost::asio::awaitable<kalvexcore_team::TeamResult<std::vector<kalvexcore_team::TeamAssistantCatalogEntry>>>
AssistantServiceTeamCatalog::list_team_selectable_assistants() {
  auto listed = co_await assistants_->list();
  if (!listed) {
    co_return std::unexpected(
        kalvexcore_team::TeamError::invalid_request("assistant catalog unavailable: " + listed.error().to_string()));
  }
  co_return team_catalog_entries(*listed);
}

}  // namespace kalvex::app
