#include "kalvexcore-team/scheduler.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/text_case.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kLifecycleTarget = "kalvexcore_team::scheduler::agent_lifecycle";
constexpr std::string_view kStateTarget = "kalvexcore_team::scheduler::state";

bool busy(TeammateStatus s) {
  return s == TeammateStatus::Working || s == TeammateStatus::Thinking || s == TeammateStatus::ToolUse;
}
}  // namespace

std::string normalize_name(std::string_view name) {
  const std::string_view trimmed = kalvex::text::trim(name);
  std::string kept;
  kept.reserve(trimmed.size());
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const std::size_t start = i;
    const char32_t c = kalvex::text::next_code_point(trimmed, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(trimmed.substr(start, i - start));
  }
  return kalvex::text::unicode_lower(kept);
}

TeammateManager::TeammateManager(std::string team_id, std::vector<TeamAgent> members, std::shared_ptr<Mailbox> mailbox,
                                 std::shared_ptr<TaskBoard> task_board,
                                 std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster)
    : team_id_(std::move(team_id)),
      events_(std::make_shared<TeamEventEmitter>(team_id_, std::move(broadcaster))),
      mailbox_(std::move(mailbox)),
      task_board_(std::move(task_board)) {
  for (auto& member : members) {
    member.status = TeammateStatus::Idle;
    const std::string key = member.slot_id;
    roster_.insert_or_assign(key, AgentSlot{std::move(member), true, TeammateStatus::Idle});
  }
}

boost::asio::awaitable<void> TeammateManager::add_agent(TeamAgent agent) {
  auto guard = co_await roster_lock_.lock();
  const std::string slot_id = agent.slot_id;
  const std::string name = agent.name;
  roster_.insert_or_assign(slot_id, AgentSlot{agent, true, TeammateStatus::Idle});
  events_->broadcast_agent_spawned(agent);
  kalvex::log::debug(kLifecycleTarget, "agent added to scheduler",
                     {{"team_id", team_id_}, {"slot_id", slot_id}, {"name", name}});
}

boost::asio::awaitable<TeamResult<void>> TeammateManager::remove_agent(std::string slot_id) {
  {
    auto guard = co_await roster_lock_.lock();
    if (roster_.erase(slot_id) == 0) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  }
  events_->broadcast_agent_removed(slot_id);
  kalvex::log::debug(kLifecycleTarget, "agent removed from scheduler", {{"team_id", team_id_}, {"slot_id", slot_id}});
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<void>> TeammateManager::rename_agent(std::string slot_id, std::string new_name) {
  const std::string wanted = normalize_name(new_name);
  if (wanted.empty()) {
    co_return std::unexpected(TeamError::invalid_request("rename_agent.new_name is empty after normalization"));
  }
  {
    auto guard = co_await roster_lock_.lock();
    auto it = roster_.find(slot_id);
    if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
    for (const auto& [other, entry] : roster_) {
      if (other != slot_id && normalize_name(entry.agent.name) == wanted) {
        co_return std::unexpected(TeamError::agent_name_taken(new_name));
      }
    }
    it->second.agent.name = new_name;
  }
  events_->broadcast_agent_renamed(slot_id, new_name);
  kalvex::log::debug(kLifecycleTarget, "agent renamed",
                     {{"team_id", team_id_}, {"slot_id", slot_id}, {"new_name", new_name}});
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<TeamAgent>> TeammateManager::get_agent(std::string slot_id) {
  auto guard = co_await roster_lock_.lock();
  auto it = roster_.find(slot_id);
  if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  co_return it->second.agent;
}

boost::asio::awaitable<std::vector<TeamAgent>> TeammateManager::list_agents() {
  auto guard = co_await roster_lock_.lock();
  std::vector<TeamAgent> out;
  out.reserve(roster_.size());
  for (const auto& [id, entry] : roster_) out.push_back(entry.agent);
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> TeammateManager::find_lead_slot_id() {
  auto guard = co_await roster_lock_.lock();
  for (const auto& [id, entry] : roster_) {
    if (entry.agent.role == TeammateRole::Lead) co_return id;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<TeamResult<void>> TeammateManager::set_status(std::string slot_id, TeammateStatus status) {
  {
    auto guard = co_await roster_lock_.lock();
    auto it = roster_.find(slot_id);
    if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
    it->second.agent.status = status;
    it->second.slot_status = status;
  }
  events_->broadcast_agent_status(slot_id, status);
  if (kalvex::log::enabled(kalvex::log::Level::debug, kStateTarget)) {
    kalvex::log::debug(kStateTarget, "agent status changed",
                       {{"team_id", team_id_}, {"slot_id", slot_id}, {"status", kalvex::enum_text(status)}});
  }
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<std::optional<std::string>>> TeammateManager::mark_idle(
    std::string slot_id, std::optional<std::string> summary) {
  auto idle = co_await set_status(slot_id, TeammateStatus::Idle);
  if (!idle) co_return std::unexpected(std::move(idle.error()));
  TeammateRole role{};
  {
    auto guard = co_await roster_lock_.lock();
    auto it = roster_.find(slot_id);
    if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
    role = it->second.agent.role;
  }
  if (role == TeammateRole::Lead) co_return std::optional<std::string>{};
  auto lead = co_await find_lead_slot_id();
  if (lead && *lead != slot_id) {
    std::string content = summary ? *summary : std::string("idle");
    auto written = co_await mailbox_->write(team_id_, *lead, slot_id, MailboxMessageType::IdleNotification,
                                            std::move(content), summary);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  std::optional<std::string> wake;
  {
    auto guard = co_await roster_lock_.lock();
    std::optional<std::string> lead_slot;
    std::optional<TeammateStatus> lead_status;
    bool teammate_seen = false;
    for (const auto& [id, entry] : roster_) {
      if (entry.agent.role == TeammateRole::Lead) {
        lead_slot = id;
        lead_status = entry.slot_status;
      } else {
        teammate_seen = true;
        if (busy(entry.slot_status)) co_return std::optional<std::string>{};
      }
    }
    if (teammate_seen && lead_slot && lead_status == TeammateStatus::Idle) wake = lead_slot;
  }
  if (wake) {
    kalvex::log::debug(kStateTarget, "all teammates settled — signaling to wake leader",
                       {{"team_id", team_id_}, {"lead_slot_id", *wake}});
  }
  co_return wake;
}

boost::asio::awaitable<TeamResult<MailboxMessage>> TeammateManager::request_shutdown_agent(
    std::string requester, std::string target, std::optional<std::string> reason) {
  {
    auto guard = co_await roster_lock_.lock();
    auto it = roster_.find(requester);
    if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(requester));
    if (it->second.agent.role != TeammateRole::Lead) {
      co_return std::unexpected(TeamError::invalid_request("only lead can shutdown agents"));
    }
  }
  {
    auto guard = co_await roster_lock_.lock();
    auto it = roster_.find(target);
    if (it == roster_.end()) co_return std::unexpected(TeamError::agent_not_found(target));
    if (it->second.agent.role == TeammateRole::Lead) {
      co_return std::unexpected(TeamError::invalid_request("cannot shutdown the team lead"));
    }
  }
  std::string content = reason ? std::move(*reason) : std::string("shutdown requested");
  co_return co_await mailbox_->write(team_id_, target, requester, MailboxMessageType::ShutdownRequest,
                                     std::move(content), std::nullopt);
}

boost::asio::awaitable<TeamResult<void>> TeammateManager::notify_shutdown_rejected(std::string slot_id,
                                                                                  std::string reason) {
  auto lead = co_await find_lead_slot_id();
  if (!lead || *lead == slot_id) co_return TeamResult<void>{};
  auto member = co_await get_agent(slot_id);
  const std::string name = member ? member->name : slot_id;
  auto written = co_await mailbox_->write(team_id_, *lead, slot_id, MailboxMessageType::Message,
                                          "Teammate '" + name + "' declined shutdown: " + reason, std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return TeamResult<void>{};
}

void TeammateManager::notify_shutdown_acknowledged(const std::string& slot_id) const {
  kalvex::log::debug(kLifecycleTarget, "agent shutdown acknowledged", {{"team_id", team_id_}, {"slot_id", slot_id}});
}

boost::asio::awaitable<bool> TeammateManager::take_needs_role_prompt(std::string slot_id) {
  auto guard = co_await roster_lock_.lock();
  auto it = roster_.find(slot_id);
  if (it == roster_.end()) co_return false;
  const bool needed = it->second.needs_role_prompt;
  it->second.needs_role_prompt = false;
  co_return needed;
}

boost::asio::awaitable<TeamResult<TeamTask>> TeammateManager::create_task(std::string subject,
                                                                         std::vector<std::string> blocked_by,
                                                                         std::optional<std::string> description,
                                                                         std::optional<std::string> owner) {
  co_return co_await task_board_->create_task(team_id_, std::move(subject), std::move(blocked_by),
                                              std::move(description), std::move(owner));
}

boost::asio::awaitable<TeamResult<TeamTask>> TeammateManager::update_task(
    std::string task_id, std::optional<std::string> status, std::optional<std::string> description,
    std::optional<std::string> owner, std::optional<std::vector<std::string>> blocked_by) {
  TaskUpdate update;
  if (status) update.status = parse_task_status(*status);
  update.description = std::move(description);
  update.owner = std::move(owner);
  update.blocked_by = std::move(blocked_by);
  co_return co_await task_board_->update_task(team_id_, std::move(task_id), std::move(update));
}

boost::asio::awaitable<TeamResult<std::vector<TeamTask>>> TeammateManager::list_tasks() {
  co_return co_await task_board_->list_tasks(team_id_);
}

}  // namespace kalvexcore_team
