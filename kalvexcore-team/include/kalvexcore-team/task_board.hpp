#pragma once
// The team's task board over the team repository: creation with its
// dependency check, updates, and the release of dependents on completion.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/repos/teams.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

struct TaskUpdate {
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
  std::optional<kalvex::json> metadata;
  std::optional<TaskStatus> status;
};

class TaskBoard {
 public:
  explicit TaskBoard(std::shared_ptr<kalvex::db::ITeamRepository> repo) : repo_(std::move(repo)) {}

  boost::asio::awaitable<TeamResult<TeamTask>> create_task(std::string team_id, std::string subject,
                                                           std::vector<std::string> blocked_by,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> owner);
  boost::asio::awaitable<TeamResult<TeamTask>> update_task(std::string team_id, std::string task_id, TaskUpdate update);
  // Oldest first; rows that do not convert are left out.
  boost::asio::awaitable<TeamResult<std::vector<TeamTask>>> list_tasks(std::string team_id);
  // Removes `task_id` from the blocked_by list of every task its row blocks.
  boost::asio::awaitable<TeamResult<void>> check_unblocks(const kalvex::db::TeamTaskRow& completed);

 private:
  std::shared_ptr<kalvex::db::ITeamRepository> repo_;
};

}  // namespace kalvexcore_team
