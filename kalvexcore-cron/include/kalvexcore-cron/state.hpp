#pragma once
// The state of the scheduled-job module: the service, the conversation
// service built for scheduled jobs, and whether the server runs in local
// mode (outside it the agent helper routes also require the acting user to
// be the signed-in one).
#include <memory>

#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-cron/service.hpp"

namespace kalvexcore_cron {

struct CronRouterState {
  std::shared_ptr<CronService> service;
  kalvexcore_conversation::ConversationService conversations;
  bool local = false;
};

}  // namespace kalvexcore_cron
