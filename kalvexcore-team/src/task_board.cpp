#include "kalvexcore-team/task_board.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kBoardTarget = "kalvexcore_team::task_board";
}

boost::asio::awaitable<TeamResult<TeamTask>> TaskBoard::create_task(std::string team_id, std::string subject,
                                                                    std::vector<std::string> blocked_by,
                                                                    std::optional<std::string> description,
                                                                    std::optional<std::string> owner) {
  for (const auto& id : blocked_by) {
    auto found = co_await repo_->find_task_by_id(team_id, id);
    if (!found) co_return std::unexpected(TeamError::database(std::move(found.error())));
    if (!*found) co_return std::unexpected(TeamError::blocked_task_not_found(id));
  }
  const auto now = kalvex::timestamp::now_ms();
  kalvex::db::TeamTaskRow row;
  row.id = kalvex::id::generate_id();
  row.team_id = team_id;
  row.subject = std::move(subject);
  row.description = std::move(description);
  row.status = "pending";
  row.owner = std::move(owner);
  row.blocked_by = json_string_array(blocked_by);
  row.blocks = "[]";
  row.created_at = now;
  row.updated_at = now;
  auto created = co_await repo_->create_task(row);
  if (!created) co_return std::unexpected(TeamError::database(std::move(created.error())));
  for (const auto& id : blocked_by) {
    auto appended = co_await repo_->append_to_blocks(id, row.id);
    if (!appended) co_return std::unexpected(TeamError::database(std::move(appended.error())));
  }
  kalvex::log::debug(kBoardTarget, "task created",
                     {{"team_id", team_id}, {"task_id", row.id}, {"subject", row.subject}});
  co_return TeamTask::from_row(row);
}

boost::asio::awaitable<TeamResult<void>> TaskBoard::check_unblocks(const kalvex::db::TeamTaskRow& completed) {
  auto task = TeamTask::from_row(completed);
  if (!task) co_return std::unexpected(std::move(task.error()));
  for (const auto& dependent : task->blocks) {
    auto removed = co_await repo_->remove_from_blocked_by(dependent, completed.id);
    if (!removed) co_return std::unexpected(TeamError::database(std::move(removed.error())));
    kalvex::log::debug(kBoardTarget, "dependency unblocked", {{"completed", completed.id}, {"unblocked", dependent}});
  }
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<TeamTask>> TaskBoard::update_task(std::string team_id, std::string task_id,
                                                                    TaskUpdate update) {
  auto found = co_await repo_->find_task_by_id(team_id, task_id);
  if (!found) co_return std::unexpected(TeamError::database(std::move(found.error())));
  if (!*found) co_return std::unexpected(TeamError::task_not_found(task_id));
  kalvex::db::UpdateTaskParams params;
  if (update.status) params.status = std::string(task_status_name(*update.status));
  params.description = std::move(update.description);
  params.owner = std::move(update.owner);
  if (update.blocked_by) params.blocked_by = json_string_array(*update.blocked_by);
  if (update.metadata) params.metadata = update.metadata->dump();
  auto updated = co_await repo_->update_task(task_id, std::move(params));
  if (!updated) co_return std::unexpected(TeamError::database(std::move(updated.error())));
  if (update.status == TaskStatus::Completed) {
    auto released = co_await check_unblocks(**found);
    if (!released) co_return std::unexpected(std::move(released.error()));
  }
  auto fresh = co_await repo_->find_task_by_id(team_id, task_id);
  if (!fresh) co_return std::unexpected(TeamError::database(std::move(fresh.error())));
  if (!*fresh) co_return std::unexpected(TeamError::task_not_found(task_id));
  kalvex::log::debug(kBoardTarget, "task updated", {{"team_id", team_id}, {"task_id", task_id}});
  co_return TeamTask::from_row(**fresh);
}

boost::asio::awaitable<TeamResult<std::vector<TeamTask>>> TaskBoard::list_tasks(std::string team_id) {
  auto rows = co_await repo_->list_tasks(std::move(team_id));
  if (!rows) co_return std::unexpected(TeamError::database(std::move(rows.error())));
  std::vector<TeamTask> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto t = TeamTask::from_row(row);
    if (!t) {
      // Left out so that one damaged row does not hide the rest of the board.
      kalvex::log::warn(kBoardTarget, "task row skipped: it cannot be read",
                        {{"team_id", row.team_id}, {"task_id", row.id}, {"error", t.error().message()}});
      continue;
    }
    out.push_back(std::move(*t));
  }
  co_return out;
}

}  // namespace kalvexcore_team
