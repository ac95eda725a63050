#pragma once
// The team side of the idle scan: members of a live team are never killed one
// by one; a team idle as a whole is stopped with all its agents.
#include <memory>

#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-ai-agent/idle_scanner.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

class TeamIdleCleanupCoordinator final : public kalvexcore_ai_agent::IdleCleanupCoordinator {
 public:
  TeamIdleCleanupCoordinator(std::shared_ptr<TeamSessionService> service,
                             std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases)
      : service_(std::move(service)), leases_(std::move(leases)) {}

  // The given ids that are still the scanner's to stop, in their order: every
  // member of a live team with an idle member is the team's.
  boost::asio::awaitable<std::vector<std::string>> cleanup_idle_conversations(
      std::vector<std::string> idle_conversation_ids, std::int64_t team_idle_timeout_ms) override;

 private:
  std::shared_ptr<TeamSessionService> service_;
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases_;
};

// What the team routes keep: the service and the activity leases.
struct TeamRouterState {
  std::shared_ptr<TeamSessionService> service;
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> active_leases;
};

}  // namespace kalvexcore_team
