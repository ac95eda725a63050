#pragma once
// The adapters between the assistant service and the modules it must not
// know: the agent list it binds assistants to comes from the agent registry,
// and the assistants a team may use come from its list.
#include <memory>
#include <span>
#include <vector>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-team/ports.hpp"

namespace kalvex::app {

// The registry's management rows as they are (sort order, then name). Any
// task may call it; the registry takes its read locks inside.
class RegistryAssistantAgentCatalog final : public kalvexcore_assistant::AssistantAgentCatalogPort {
 public:
  explicit RegistryAssistantAgentCatalog(std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> registry)
      : registry_(std::move(registry)) {}

  kalvexcore_assistant::Result<std::vector<kalvex::api::AgentManagementRow>> list_management_agents() override;

 private:
  std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> registry_;
};

// The team entries of an assistant list, in its order: only assistants that
// are team-selectable and bound to an agent; the backend is the agent's
// bound backend, else its type's name; skills are the enabled ones, then
// the custom names, as they are.
std::vector<kalvexcore_team::TeamAssistantCatalogEntry> team_catalog_entries(
    std::span<const kalvex::api::AssistantResponse> assistants);

// The assistants a team may use, read from the assistant service's list on
// every call (it reconciles the generated assistants first), so a team sees
// an assistant as soon as the assistant list shows it. A failed list is
// "assistant catalog unavailable: …" and answers nothing.
class AssistantServiceTeamCatalog final : public kalvexcore_team::TeamAssistantCatalogPort {
 public:
  explicit AssistantServiceTeamCatalog(std::shared_ptr<kalvexcore_assistant::AssistantService> assistants)
      : assistants_(std::move(assistants)) {}

  boost::asio::awaitable<kalvexcore_team::TeamResult<std::vector<kalvexcore_team::TeamAssistantCatalogEntry>>>
  list_team_selectable_assistants() override;

 private:
  std::shared_ptr<kalvexcore_assistant::AssistantService> assistants_;
};

}  // namespace kalvex::app
