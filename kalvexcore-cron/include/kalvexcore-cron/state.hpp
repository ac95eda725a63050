#pragma once
// The state of the scheduled-job module: the service and the conversation
// service built for scheduled jobs.
#include <memory>

#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-cron/service.hpp"

namespace kalvexcore_cron {

struct CronRouterState {
  std::shared_ptr<CronService> service;
  kalvexcore_conversation::ConversationService conversations;
};

}  // namespace kalvexcore_cron
