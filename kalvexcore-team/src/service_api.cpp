// What the team routes ask of the service beyond sessions and members: the
// list, rename and removal of teams, the member rename, messages, the run
// state and the run commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kApiTarget = "kalvexcore_team::service";

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// One member's agent stopped for a team deletion; reports when it is done.
awaitable<void> kill_member_for_team_delete(std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                                            std::string conversation_id, kalvex::Mpsc<bool>::Sender done) {
  co_await tasks->kill_and_wait(std::move(conversation_id), kalvex::AgentKillReason::TeamDeleted);
  (void)done.try_send(true);
}

// All kills run at once; past the limit the rest are left to finish alone.
awaitable<void> kill_members_within(std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                                    const std::vector<TeamAgent>& members, std::chrono::milliseconds limit) {
  if (!tasks || members.empty()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = kalvex::Mpsc<bool>::make(members.size());
  for (const auto& member : members) {
    boost::asio::co_spawn(executor, kill_member_for_team_delete(tasks, member.conversation_id, tx),
                          boost::asio::detached);
  }
  boost::asio::steady_timer deadline(executor);
  deadline.expires_after(limit);
  for (std::size_t left = members.size(); left > 0; --left) {
    auto raced = co_await kalvex::serialized(rx.async_recv() || deadline.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) co_return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Team records

awaitable<TeamResult<std::vector<kalvex::api::TeamResponse>>> TeamSessionService::list_teams(std::string user_id) {
  auto rows = co_await deps_.team_repository->list_teams_by_user(user_id);
  if (!rows) co_return std::unexpected(TeamError::database(std::move(rows.error())));
  std::vector<kalvex::api::TeamResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto team = Team::from_row(row);
    if (!team) {
      kalvex::log::warn(kApiTarget, "skipping team with invalid agents JSON",
                        {{"team_id", row.id}, {"error", team.error().text()}});
      continue;
    }
    auto response = co_await build_team_response(std::move(*team));
    if (!response) {
      kalvex::log::warn(kApiTarget, "skipping team with build error",
                        {{"team_id", row.id}, {"error", response.error().message()}});
      continue;
    }
    out.push_back(std::move(*response));
  }
  co_return out;
}

awaitable<TeamResult<void>> TeamSessionService::rename_team(std::string user_id, std::string team_id,
                                                           std::string name) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  kalvex::db::UpdateTeamParams params;
  params.name = name;
  auto stored = co_await deps_.team_repository->update_team(team_id, std::move(params));
  if (!stored) co_return std::unexpected(TeamError::database(std::move(stored.error())));
  broadcast_team_renamed(team_id, name);
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSessionService::remove_team(std::string user_id, std::string team_id) {
  auto lock = team_lock(team_id);
  {
    // A start that is under way publishes its session before we stop it; a
    // start or member change that comes later finds no team.
    auto guard = co_await lock->lock();
    auto team = co_await load_owned_team(team_id, user_id);
    if (!team) co_return std::unexpected(std::move(team.error()));
    stop_session_unchecked(team_id);
    co_await kill_members_within(deps_.worker_task_manager, team->agents, deps_.team_delete_kill_wait);
    for (const auto& member : team->agents) {
      // The team goes whatever becomes of a member conversation.
      (void)co_await deps_.conversation_provisioning->delete_team_conversation(user_id, member.conversation_id);
    }
    auto mailbox = co_await deps_.team_repository->delete_mailbox_by_team(team_id);
    if (!mailbox) co_return std::unexpected(TeamError::database(std::move(mailbox.error())));
    auto tasks = co_await deps_.team_repository->delete_tasks_by_team(team_id);
    if (!tasks) co_return std::unexpected(TeamError::database(std::move(tasks.error())));
    auto row = co_await deps_.team_repository->delete_team(team_id);
    if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
    team_locks_.erase(team_id);
  }
  kalvex::log::info(kApiTarget, "Team removed", {{"team_id", team_id}});
  broadcast_team_removed(team_id);
  co_return TeamResult<void>{};
}

// ---------------------------------------------------------------------------
// Members

awaitable<TeamResult<void>> TeamSessionService::rename_agent(std::string user_id, std::string team_id,
                                                            std::string slot_id, std::string name) {
  auto lock = team_lock(team_id);
  auto guard = co_await lock->lock();
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  const std::string wanted = normalize_name(name);
  if (wanted.empty()) {
    co_return std::unexpected(TeamError::invalid_request("rename_agent.name is empty after normalization"));
  }
  for (const auto& member : team->agents) {
    if (member.slot_id != slot_id && normalize_name(member.name) == wanted) {
      co_return std::unexpected(TeamError::agent_name_taken(name));
    }
  }
  auto it = std::find_if(team->agents.begin(), team->agents.end(),
                         [&](const TeamAgent& a) { return a.slot_id == slot_id; });
  if (it == team->agents.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  it->name = name;
  kalvex::db::UpdateTeamParams params;
  params.agents = kalvex::to_json_text(team->agents);
  auto stored = co_await deps_.team_repository->update_team(team_id, std::move(params));
  if (!stored) co_return std::unexpected(TeamError::database(std::move(stored.error())));
  if (auto roster = get_session_scheduler(team_id)) {
    // The stored name stands; the roster checks again under its own lock.
    auto renamed = co_await roster->rename_agent(slot_id, name);
    if (!renamed) {
      kalvex::log::debug(kApiTarget, "live roster rename skipped",
                         {{"team_id", team_id}, {"slot_id", slot_id}, {"error", renamed.error().message()}});
    }
  }
  co_return TeamResult<void>{};
}

// ---------------------------------------------------------------------------
// Messages and runs

awaitable<TeamResult<std::shared_ptr<TeamSession>>> TeamSessionService::owned_live_session(std::string user_id,
                                                                                           std::string team_id) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  auto started = co_await ensure_session_inner(team_id);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto session = published_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return session;
}

awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> TeamSessionService::send_message(
    std::string user_id, std::string team_id, std::string content, std::optional<std::vector<std::string>> files) {
  auto session = co_await owned_live_session(std::move(user_id), std::move(team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message(std::move(content), std::move(files));
}

awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> TeamSessionService::send_message_to_agent(
    std::string user_id, std::string team_id, std::string slot_id, std::string content,
    std::optional<std::vector<std::string>> files) {
  auto session = co_await owned_live_session(std::move(user_id), std::move(team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->send_message_to_agent(std::move(slot_id), std::move(content), std::move(files));
}

awaitable<TeamResult<kalvex::api::TeamRunStateResponse>> TeamSessionService::run_state(std::string user_id,
                                                                                      std::string team_id) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  auto session = published_session(team_id);
  if (!session) co_return kalvex::api::TeamRunStateResponse{};
  co_return session->run_state();
}

awaitable<TeamResult<void>> TeamSessionService::cancel_run(std::string user_id, std::string team_id,
                                                          std::string team_run_id,
                                                          std::optional<std::string> target_slot_id,
                                                          std::optional<std::string> reason) {
  auto session = co_await owned_live_session(std::move(user_id), std::move(team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->cancel_run(std::move(team_run_id), std::move(target_slot_id), std::move(reason));
}

awaitable<TeamResult<void>> TeamSessionService::cancel_child_turn(std::string user_id, std::string team_id,
                                                                 std::string team_run_id, std::string slot_id,
                                                                 std::optional<std::string> reason) {
  auto session = co_await owned_live_session(std::move(user_id), std::move(team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->cancel_child_turn(std::move(team_run_id), std::move(slot_id), std::move(reason));
}

awaitable<TeamResult<void>> TeamSessionService::pause_slot_work(std::string user_id, std::string team_id,
                                                               std::string team_run_id, std::string slot_id,
                                                               std::optional<std::string> reason) {
  auto session = co_await owned_live_session(std::move(user_id), std::move(team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await (*session)->pause_slot_work(std::move(team_run_id), std::move(slot_id), std::move(reason));
}

}  // namespace kalvexcore_team
