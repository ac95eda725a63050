#include "kalvexcore/app/assistant_catalog.hpp"

namespace kalvex::app {

kalvexcore_assistant::Result<std::vector<kalvex::api::AgentManagementRow>>
RegistryAssistantAgentCatalog::list_management_agents() {
  co_return registry_->list_management_rows();
}

}  // namespace kalvex::app
