#include "kalvexcore-team/idle_cleanup.hpp"

#include <set>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kIdleTarget = "kalvexcore_team::idle_cleanup";

struct ToStop {
  std::shared_ptr<TeamSession> session;
  std::vector<TeamAgent> members;
  std::size_t matched = 0;
};
}  // namespace

boost::asio::awaitable<std::vector<std::string>> TeamIdleCleanupCoordinator::cleanup_idle_conversations(
    std::vector<std::string> idle_conversation_ids, std::int64_t team_idle_timeout_ms) {
  if (idle_conversation_ids.empty()) co_return std::vector<std::string>{};
  const std::set<std::string> idle(idle_conversation_ids.begin(), idle_conversation_ids.end());
  const std::int64_t now = kalvex::timestamp::now_ms();
  const auto tasks = service_->deps().worker_task_manager;
  std::set<std::string> handled;
  std::vector<ToStop> stop;
  for (const auto& session : service_->published_sessions()) {
    const std::vector<TeamAgent> members = co_await session->teammates()->list_agents();
    std::size_t matched = 0;
    for (const auto& m : members) matched += idle.contains(m.conversation_id);
    if (matched == 0) continue;
    for (const auto& m : members) handled.insert(m.conversation_id);
    const std::string& team_id = session->team_id();
    if (session->run_manager()->current_active_run_id()) {
      kalvex::log::debug(kIdleTarget, "team idle cleanup skipped because team run is active",
                         {{"team_id", team_id}, {"matched_idle_count", matched}});
      continue;
    }
    bool leased = false;
    for (const auto& m : members) leased |= leases_ && leases_->active_until(m.conversation_id).has_value();
    if (leased) {
      kalvex::log::debug(kIdleTarget, "team idle cleanup skipped because at least one member has an active lease",
                         {{"team_id", team_id}, {"matched_idle_count", matched}});
      continue;
    }
    bool busy = false;
    for (const auto& m : members) {
      auto task = tasks ? tasks->get_task(m.conversation_id) : std::nullopt;
      if (!task) continue;
      const bool running = task->status() == kalvex::ConversationStatus::Running;
      const std::int64_t last = task->last_activity_at();
      const std::int64_t quiet = last > 0 && now < std::numeric_limits<std::int64_t>::min() + last
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : now - last;
      busy |= running || quiet <= team_idle_timeout_ms;
    }
    if (busy) {
      kalvex::log::debug(kIdleTarget, "team idle cleanup skipped because at least one member runtime task is active",
                         {{"team_id", team_id}, {"matched_idle_count", matched}});
      continue;
    }
    stop.push_back(ToStop{session, members, matched});
  }
  for (const auto& s : stop) {
    const std::string team_id = s.session->team_id();
    kalvex::log::info(kIdleTarget, "team idle cleanup stopping idle team session",
                      {{"team_id", team_id}, {"matched_idle_count", s.matched}, {"member_count", s.members.size()}});
    kalvex::log::info(kIdleTarget, "broadcasting team session stopped", {{"team_id", team_id}, {"reason", "idle_cleanup"}});
    service_->broadcast_session_status(team_id, kalvex::api::TeamSessionStatus::Stopped, std::nullopt, std::nullopt,
                                       std::nullopt);
    service_->stop_session_unchecked(team_id);
    for (const auto& m : s.members) {
      if (tasks) co_await tasks->kill_and_wait(m.conversation_id, kalvex::AgentKillReason::IdleTimeout);
    }
  }
  // The scanner stops what is left.
  std::vector<std::string> remaining;
  for (auto& id : idle_conversation_ids) {
    if (!handled.contains(id)) remaining.push_back(std::move(id));
  }
  co_return remaining;
}

}  // namespace kalvexcore_team
