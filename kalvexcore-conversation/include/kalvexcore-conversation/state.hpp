#pragma once
// The state both conversation route groups share: the service and the
// process's agent task and activity lease tables.
#include <memory>

#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_conversation {

struct ConversationRouterState {
  ConversationService service;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases;
};

// A copy of the application service (slots and hooks stay shared with it),
// with the assistant dispatcher and the scheduled-job delete hook when given.
ConversationRouterState build_conversation_state(
    const ConversationService& app_service, std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
    std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases,
    std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher = nullptr,
    std::shared_ptr<kalvex::hooks::OnConversationDelete> cron_delete_hook = nullptr);

}  // namespace kalvexcore_conversation
