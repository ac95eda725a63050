#include "kalvexcore-conversation/state.hpp"

namespace kalvexcore_conversation {

ConversationRouterState build_conversation_state(
    const ConversationService& app_service, std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
    std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases,
    std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher,
    std::shared_ptr<kalvex::hooks::OnConversationDelete> cron_delete_hook) {
  ConversationService service = app_service;
  if (assistant_dispatcher) service.with_assistant_dispatcher(std::move(assistant_dispatcher));
  if (cron_delete_hook) service.with_delete_hook(std::move(cron_delete_hook));
  return ConversationRouterState{std::move(service), std::move(task_manager), std::move(active_leases)};
}

}  // namespace kalvexcore_conversation
