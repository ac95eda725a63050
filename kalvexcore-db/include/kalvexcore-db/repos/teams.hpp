#pragma once
// Storage of agent teams: team records, the members' mailbox and each
// team's task board. Rows are stored as the team subsystems build them; the
// repository adds only the update times of partial updates and list edits.
// The mailbox read-and-mark and the two dependency-list edits run in one
// transaction each, so a concurrent write makes them fail (to be retried)
// rather than lose or double-handle anything.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/channels.hpp"

namespace kalvex::db {

// A present member sets its column; an absent one keeps it. Nothing present
// writes nothing.
struct UpdateTaskParams {
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> blocked_by;  // JSON array of task ids
  std::optional<std::string> metadata;    // JSON object
};

// Same rules as UpdateTaskParams. A team has no lead as NULL, never as an
// empty text: an empty lead_agent_id is stored as NULL (also in create_team).
struct UpdateTeamParams {
  std::optional<std::string> name;
  std::optional<std::string> workspace;
  std::optional<std::string> agents;  // JSON array of members
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> session_mode;
};

class ITeamRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~ITeamRepository() = default;

  // ---- teams: oldest first
  virtual Result<void> create_team(TeamRow row) = 0;
  virtual Result<std::vector<TeamRow>> list_teams() = 0;
  virtual Result<std::vector<TeamRow>> list_teams_by_user(std::string user_id) = 0;
  virtual Result<std::optional<TeamRow>> get_team(std::string id) = 0;
  // NotFound "team {id}" when a field is present and no row has the id.
  virtual Result<void> update_team(std::string id, UpdateTeamParams params) = 0;
  // Removes only the team row; NotFound "team {id}".
  virtual Result<void> delete_team(std::string id) = 0;

  // ---- mailbox: oldest first
  virtual Result<void> write_message(MailboxMessageRow row) = 0;
  // The recipient's unread messages (as they were read, read = false),
  // marked read in the same transaction.
  virtual Result<std::vector<MailboxMessageRow>> read_unread_and_mark(std::string team_id, std::string to_agent_id) = 0;
  virtual Result<std::vector<MailboxMessageRow>> peek_unread(std::string team_id, std::string to_agent_id) = 0;
  // Marks the messages read by id, whatever their team, 500 ids per
  // statement; earlier statements stay applied when a later one fails.
  virtual Result<void> mark_read_batch(std::vector<std::string> message_ids) = 0;
  // Read and unread messages of the recipient; with a limit, the oldest n
  // (a negative limit returns all).
  virtual Result<std::vector<MailboxMessageRow>> get_history(std::string team_id, std::string to_agent_id,
                                                            std::optional<std::int64_t> limit) = 0;
  virtual Result<void> delete_mailbox_by_team(std::string team_id) = 0;

  // ---- tasks: oldest first
  virtual Result<void> create_task(TeamTaskRow row) = 0;
  virtual Result<std::optional<TeamTaskRow>> find_task_by_id(std::string team_id, std::string task_id) = 0;
  // NotFound "task {id}" when a field is present and no row has the id.
  virtual Result<void> update_task(std::string task_id, UpdateTaskParams params) = 0;
  virtual Result<std::vector<TeamTaskRow>> list_tasks(std::string team_id) = 0;
  // Adds other_id to the task's blocks unless present (the row and its
  // updated_at are written either way). NotFound "task {id}".
  virtual Result<void> append_to_blocks(std::string task_id, std::string other_id) = 0;
  // Removes every occurrence of other_id from the task's blocked_by.
  virtual Result<void> remove_from_blocked_by(std::string task_id, std::string other_id) = 0;
  virtual Result<void> delete_tasks_by_team(std::string team_id) = 0;
};

}  // namespace kalvex::db
