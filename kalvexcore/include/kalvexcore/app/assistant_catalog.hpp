#pragma once
// The adapters between the assistant service and the modules it must not
// know: the agent list it binds assistants to comes from the agent registry.
#include <memory>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-assistant/service.hpp"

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

}  // namespace kalvex::app
