#pragma once
// The roster of one live team: members by slot with their scheduling status,
// renames under the normalised-name rule, the idle and shutdown notices, the
// lead's wake-up once every teammate has settled, and the task board's front.
// One asynchronous lock; no mailbox write happens while it is held.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-team/events.hpp"
#include "kalvexcore-team/mailbox.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore-team/task_board.hpp"

namespace kalvexcore_team {

// Trimmed, control characters (U+0000-001F, U+007F-009F) dropped, lower-cased
// by the Unicode rules: the form in which member names are compared.
std::string normalize_name(std::string_view name);

class TeammateManager {
 public:
  TeammateManager(std::string team_id, std::vector<TeamAgent> members, std::shared_ptr<Mailbox> mailbox,
                  std::shared_ptr<TaskBoard> task_board,
                  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster);

  const std::string& team_id() const { return team_id_; }
  const std::shared_ptr<TeamEventEmitter>& events() const { return events_; }

  boost::asio::awaitable<void> add_agent(TeamAgent agent);
  boost::asio::awaitable<TeamResult<void>> remove_agent(std::string slot_id);
  boost::asio::awaitable<TeamResult<void>> rename_agent(std::string slot_id, std::string new_name);
  boost::asio::awaitable<TeamResult<TeamAgent>> get_agent(std::string slot_id);
  boost::asio::awaitable<std::vector<TeamAgent>> list_agents();
  boost::asio::awaitable<std::optional<std::string>> find_lead_slot_id();
  boost::asio::awaitable<TeamResult<void>> set_status(std::string slot_id, TeammateStatus status);
  // The end of a member's turn: the lead's slot to wake, or none.
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> mark_idle(std::string slot_id,
                                                                         std::optional<std::string> summary);
  boost::asio::awaitable<TeamResult<MailboxMessage>> request_shutdown_agent(std::string requester, std::string target,
                                                                           std::optional<std::string> reason);
  void notify_shutdown_acknowledged(const std::string& slot_id) const;
  // Mails the lead "Teammate '{}' declined shutdown: {}"; nothing when the
  // team has no lead or the lead itself declined.
  boost::asio::awaitable<TeamResult<void>> notify_shutdown_rejected(std::string slot_id, std::string reason);
  // Reads and clears the slot's needs-role-prompt flag in one step; false for
  // a slot not on the roster.
  boost::asio::awaitable<bool> take_needs_role_prompt(std::string slot_id);

  // ---- task board
  boost::asio::awaitable<TeamResult<TeamTask>> create_task(std::string subject, std::vector<std::string> blocked_by,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> owner);
  boost::asio::awaitable<TeamResult<TeamTask>> update_task(std::string task_id, std::optional<std::string> status,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> owner,
                                                           std::optional<std::vector<std::string>> blocked_by);
  boost::asio::awaitable<TeamResult<std::vector<TeamTask>>> list_tasks();

 private:
  struct AgentSlot {
    TeamAgent agent;
    bool needs_role_prompt = true;
    TeammateStatus slot_status = TeammateStatus::Idle;
  };

  std::string team_id_;
  std::shared_ptr<TeamEventEmitter> events_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<TaskBoard> task_board_;
  kalvexcore_runtime::AsyncMutex roster_lock_;
  std::unordered_map<std::string, AgentSlot> roster_;
};

}  // namespace kalvexcore_team
