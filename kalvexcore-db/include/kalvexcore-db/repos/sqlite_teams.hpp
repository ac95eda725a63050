#pragma once
// SQLite implementation of the team repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/teams.hpp"

namespace kalvex::db {

class SqliteTeamRepository final : public ITeamRepository {
 public:
  explicit SqliteTeamRepository(Database db) : db_(std::move(db)) {}

  Result<void> create_team(TeamRow row) override;
  Result<std::vector<TeamRow>> list_teams() override;
  Result<std::vector<TeamRow>> list_teams_by_user(std::string user_id) override;
  Result<std::optional<TeamRow>> get_team(std::string id) override;
  Result<void> update_team(std::string id, UpdateTeamParams params) override;
  Result<void> delete_team(std::string id) override;

  Result<void> write_message(MailboxMessageRow row) override;
  Result<std::vector<MailboxMessageRow>> read_unread_and_mark(std::string team_id, std::string to_agent_id) override;
  Result<std::vector<MailboxMessageRow>> peek_unread(std::string team_id, std::string to_agent_id) override;
  Result<void> mark_read_batch(std::vector<std::string> message_ids) override;
  Result<std::vector<MailboxMessageRow>> get_history(std::string team_id, std::string to_agent_id,
                                                    std::optional<std::int64_t> limit) override;
  Result<void> delete_mailbox_by_team(std::string team_id) override;

  Result<void> create_task(TeamTaskRow row) override;
  Result<std::optional<TeamTaskRow>> find_task_by_id(std::string team_id, std::string task_id) override;
  Result<void> update_task(std::string task_id, UpdateTaskParams params) override;
  Result<std::vector<TeamTaskRow>> list_tasks(std::string team_id) override;
  Result<void> append_to_blocks(std::string task_id, std::string other_id) override;
  Result<void> remove_from_blocked_by(std::string task_id, std::string other_id) override;
  Result<void> delete_tasks_by_team(std::string team_id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
