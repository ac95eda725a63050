#include "kalvexcore-db/repos/sqlite_teams.hpp"

#include <algorithm>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

constexpr std::string_view kUnreadMail =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at FROM mailbox "
    "WHERE team_id = ? AND to_agent_id = ? AND read = 0 ORDER BY created_at ASC";
constexpr std::string_view kMailHistory =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at FROM mailbox "
    "WHERE team_id = ? AND to_agent_id = ? ORDER BY created_at ASC";
constexpr std::size_t kMarkReadChunk = 500;

// A team without a lead has NULL there, never an empty text.
std::optional<std::string> lead_or_null(std::optional<std::string> lead) {
  if (lead && lead->empty()) return std::nullopt;
  return lead;
}

// A JSON array of strings; anything else reads as an empty list.
std::vector<std::string> parse_id_list(const std::string& text) {
  const json parsed = json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string dump_id_list(const std::vector<std::string>& ids) {
  try {
    return json(ids).dump();
  } catch (const json::exception&) {
    return "[]";  // an id that is not valid UTF-8
  }
}

enum class TaskListEdit { AppendToBlocks, RemoveFromBlockedBy };

std::expected<void, DbError> edit_task_list(Connection& c, const std::string& task_id, const std::string& other_id,
                                            TaskListEdit edit) {
  auto task = c.fetch_optional<TeamTaskRow>("SELECT * FROM team_tasks WHERE id = ?", task_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(DbError::not_found("task " + task_id));
  std::vector<std::string> list;
  if (edit == TaskListEdit::AppendToBlocks) {
    list = parse_id_list((*task)->blocks);
    if (std::find(list.begin(), list.end(), other_id) == list.end()) list.push_back(other_id);
  } else {
    list = parse_id_list((*task)->blocked_by);
    std::erase(list, other_id);
  }
  const std::string text = dump_id_list(list);
  return detail::execute_only(c,
                              edit == TaskListEdit::AppendToBlocks
                                  ? "UPDATE team_tasks SET blocks = ?, updated_at = ? WHERE id = ?"
                                  : "UPDATE team_tasks SET blocked_by = ?, updated_at = ? WHERE id = ?",
                              text, timestamp::now_ms(), task_id);
}

}  // namespace

// ---- teams ----------------------------------------------------------------------------------

auto SqliteTeamRepository::create_team(TeamRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO teams (id, user_id, name, workspace, workspace_mode, agents, lead_agent_id, "
        "session_mode, agents_version, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.user_id, r.name, r.workspace, r.workspace_mode, r.agents, lead_or_null(r.lead_agent_id), r.session_mode,
        r.agents_version, r.created_at, r.updated_at);
  });
}

auto SqliteTeamRepository::list_teams() -> Result<std::vector<TeamRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<TeamRow>, DbError> {
    return c.fetch_all<TeamRow>("SELECT * FROM teams ORDER BY created_at ASC");
  });
}

auto SqliteTeamRepository::list_teams_by_user(std::string user_id) -> Result<std::vector<TeamRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<TeamRow>, DbError> {
    return c.fetch_all<TeamRow>("SELECT * FROM teams WHERE user_id = ? ORDER BY created_at ASC", user_id);
  });
}

auto SqliteTeamRepository::get_team(std::string id) -> Result<std::optional<TeamRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<TeamRow>, DbError> {
    return c.fetch_optional<TeamRow>("SELECT * FROM teams WHERE id = ?", id);
  });
}

auto SqliteTeamRepository::update_team(std::string id, UpdateTeamParams p) -> Result<void> {
  detail::Assignments set;
  set.add_if("name", std::move(p.name));
  set.add_if("workspace", std::move(p.workspace));
  set.add_if("agents", std::move(p.agents));
  if (p.lead_agent_id) set.add("lead_agent_id", lead_or_null(std::move(p.lead_agent_id)));
  set.add_if("session_mode", std::move(p.session_mode));
  if (set.empty()) co_return std::expected<void, DbError>();
  co_return co_await db_.run([&](Connection& c) {
    return detail::update_by_id(c, "teams", set, id, timestamp::now_ms(),
                                [&] { return DbError::not_found("team " + id); });
  });
}

auto SqliteTeamRepository::delete_team(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return DbError::not_found("team " + id); }, "DELETE FROM teams WHERE id = ?", id);
  });
}

// ---- mailbox --------------------------------------------------------------------------------

auto SqliteTeamRepository::write_message(MailboxMessageRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, summary, files, "
        "read, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.team_id, r.to_agent_id, r.from_agent_id, r.type, r.content, r.summary, r.files, r.read, r.created_at);
  });
}

auto SqliteTeamRepository::read_unread_and_mark(std::string team_id, std::string to_agent_id)
    -> Result<std::vector<MailboxMessageRow>> {
  co_return co_await db_.transaction([&](Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    if (auto r = c.execute_batch("PRAGMA read_uncommitted = false"); !r) return std::unexpected(r.error());
    auto unread = c.fetch_all<MailboxMessageRow>(kUnreadMail, team_id, to_agent_id);
    if (!unread || unread->empty()) return unread;
    auto marked = c.execute("UPDATE mailbox SET read = 1 WHERE team_id = ? AND to_agent_id = ? AND read = 0", team_id,
                            to_agent_id);
    if (!marked) return std::unexpected(marked.error());
    return unread;
  });
}

auto SqliteTeamRepository::peek_unread(std::string team_id, std::string to_agent_id)
    -> Result<std::vector<MailboxMessageRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    return c.fetch_all<MailboxMessageRow>(kUnreadMail, team_id, to_agent_id);
  });
}

auto SqliteTeamRepository::mark_read_batch(std::vector<std::string> message_ids) -> Result<void> {
  if (message_ids.empty()) co_return std::expected<void, DbError>();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    for (std::size_t start = 0; start < message_ids.size(); start += kMarkReadChunk) {
      const std::size_t n = std::min(kMarkReadChunk, message_ids.size() - start);
      const std::string sql = "UPDATE mailbox SET read = 1 WHERE id IN (" + detail::placeholders(n, ",") + ")";
      std::vector<detail::SqlValue> values(message_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                           message_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
      auto st = detail::prepare_with(c, sql, values);
      if (!st) return std::unexpected(st.error());
      if (auto done = st->execute(); !done) return std::unexpected(done.error());
    }
    return {};
  });
}

auto SqliteTeamRepository::get_history(std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit)
    -> Result<std::vector<MailboxMessageRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    if (!limit) return c.fetch_all<MailboxMessageRow>(kMailHistory, team_id, to_agent_id);
    static const std::string limited = std::string(kMailHistory) + " LIMIT ?";
    return c.fetch_all<MailboxMessageRow>(limited, team_id, to_agent_id, *limit);
  });
}

auto SqliteTeamRepository::delete_mailbox_by_team(std::string team_id) -> Result<void> {
  co_return co_await db_.run(
      [&](Connection& c) { return detail::execute_only(c, "DELETE FROM mailbox WHERE team_id = ?", team_id); });
}

// ---- tasks ----------------------------------------------------------------------------------

auto SqliteTeamRepository::create_task(TeamTaskRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO team_tasks (id, team_id, subject, description, status, owner, blocked_by, blocks, "
        "metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.team_id, r.subject, r.description, r.status, r.owner, r.blocked_by, r.blocks, r.metadata, r.created_at,
        r.updated_at);
  });
}

auto SqliteTeamRepository::find_task_by_id(std::string team_id, std::string task_id)
    -> Result<std::optional<TeamTaskRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<TeamTaskRow>, DbError> {
    return c.fetch_optional<TeamTaskRow>("SELECT * FROM team_tasks WHERE team_id = ? AND id = ?", team_id, task_id);
  });
}

auto SqliteTeamRepository::update_task(std::string task_id, UpdateTaskParams p) -> Result<void> {
  detail::Assignments set;
  set.add_if("status", std::move(p.status));
  set.add_if("description", std::move(p.description));
  set.add_if("owner", std::move(p.owner));
  set.add_if("blocked_by", std::move(p.blocked_by));
  set.add_if("metadata", std::move(p.metadata));
  if (set.empty()) co_return std::expected<void, DbError>();
  co_return co_await db_.run([&](Connection& c) {
    return detail::update_by_id(c, "team_tasks", set, task_id, timestamp::now_ms(),
                                [&] { return DbError::not_found("task " + task_id); });
  });
}

auto SqliteTeamRepository::list_tasks(std::string team_id) -> Result<std::vector<TeamTaskRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<TeamTaskRow>, DbError> {
    return c.fetch_all<TeamTaskRow>("SELECT * FROM team_tasks WHERE team_id = ? ORDER BY created_at ASC", team_id);
  });
}

// Both list edits read the row and write it back: a deferred transaction would
// take its write lock only at the write, so of two edits of one row the later
// one failed as locked instead of waiting its turn.
auto SqliteTeamRepository::append_to_blocks(std::string task_id, std::string other_id) -> Result<void> {
  co_return co_await db_.transaction_immediate(
      [&](Connection& c) { return edit_task_list(c, task_id, other_id, TaskListEdit::AppendToBlocks); });
}

auto SqliteTeamRepository::remove_from_blocked_by(std::string task_id, std::string other_id) -> Result<void> {
  co_return co_await db_.transaction_immediate(
      [&](Connection& c) { return edit_task_list(c, task_id, other_id, TaskListEdit::RemoveFromBlockedBy); });
}

auto SqliteTeamRepository::delete_tasks_by_team(std::string team_id) -> Result<void> {
  co_return co_await db_.run(
      [&](Connection& c) { return detail::execute_only(c, "DELETE FROM team_tasks WHERE team_id = ?", team_id); });
}

}  // namespace kalvex::db
