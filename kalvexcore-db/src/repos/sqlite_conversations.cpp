// Conversations and their assistant snapshots.
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/conversation_update.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace conversations_sql {
namespace {

// The conditions of a WHERE clause, joined by AND, with their values in order.
struct Conditions {
  std::string text;
  std::vector<detail::SqlValue> values;

  void add(std::string_view condition, std::initializer_list<detail::SqlValue> condition_values) {
    if (!text.empty()) text += " AND ";
    text += condition;
    values.insert(values.end(), condition_values);
  }
};

DbError conversation_not_found(std::string_view id) {
  return DbError::not_found("Conversation '" + std::string(id) + "' not found");
}

// The filter conditions shared by the page and its count.
void append_filter_conditions(Conditions& s, const ConversationFilters& f) {
  if (f.source) s.add("c.source = ?", {*f.source});
  if (f.cron_job_id) {
    s.add("(json_extract(c.extra, '$.cronJobId') = ? OR json_extract(c.extra, '$.cron_job_id') = ?)",
          {*f.cron_job_id, *f.cron_job_id});
  }
  if (f.pinned) s.add("c.pinned = ?", {detail::to_sql_value(*f.pinned)});
}

// A three-state member as the value it writes: NULL or the new value.
template <class T>
std::optional<T> written(const Patch<T>& p) {
  std::optional<T> v;
  p.apply_to(v);
  return v;
}

// The value of extra.workspace when it is a non-empty string.
std::optional<std::string> workspace_of(const std::string& extra) {
  json doc = json::parse(extra, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("workspace");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto ws = it->get<std::string>();
  if (ws.empty()) return std::nullopt;
  return ws;
}

constexpr std::string_view kSelectSnapshot = "SELECT * FROM conversation_assistant_snapshots WHERE conversation_id = ?";

}  // namespace
}  // namespace conversations_sql

auto SqliteConversationRepository::get(std::string id) -> Result<std::optional<ConversationRow>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<ConversationRow>("SELECT * FROM conversations WHERE id = ?", id); });
}

auto SqliteConversationRepository::create(ConversationRow r) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO conversations (id, user_id, name, type, extra, model, status, source, channel_chat_id, pinned, "
        "pinned_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.user_id, r.name, r.type, r.extra, r.model, r.status, r.source, r.channel_chat_id, r.pinned, r.pinned_at,
        r.created_at, r.updated_at);
  });
}

namespace conversations_sql {

detail::Assignments row_assignments(ConversationRowUpdate& u) {
  detail::Assignments set;
  set.add_if("name", std::move(u.name));
  set.add_if("pinned", u.pinned);
  if (!u.pinned_at.is_keep()) set.add("pinned_at", written(u.pinned_at));
  if (!u.model.is_keep()) set.add("model", written(u.model));
  set.add_if("extra", std::move(u.extra));
  set.add_if("status", std::move(u.status));
  set.add_if("updated_at", u.updated_at);
  return set;
}

std::expected<void, DbError> update_row(Connection& c, const std::string& id, detail::Assignments set,
                                        std::optional<std::string> only_if_extra) {
  if (set.empty()) return {};
  set.values().push_back(id);
  std::string where = " WHERE id = ?";
  const bool conditional = only_if_extra.has_value();
  if (conditional) {
    where += " AND extra = ?";
    set.values().push_back(std::move(*only_if_extra));
  }
  // Kept in the statement cache: the texts are few (which columns are set),
  // and every turn's completion runs one.
  auto st = detail::prepare_with(c, "UPDATE conversations SET " + set.text() + where, set.values(), detail::Cache::Keep);
  if (!st) return std::unexpected(std::move(st.error()));
  auto changed = st->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0 && !conditional) return std::unexpected(conversation_not_found(id));
  return {};
}

}  // namespace conversations_sql

auto SqliteConversationRepository::update(std::string id, ConversationRowUpdate u) -> Result<void> {
  detail::Assignments set = conversations_sql::row_assignments(u);
  if (set.empty()) co_return std::expected<void, DbError>{};
  co_return co_await db_.run([&](Connection& c) {
    return conversations_sql::update_row(c, id, std::move(set), std::move(u.only_if_extra));
  });
}

auto SqliteConversationRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return conversations_sql::conversation_not_found(id); }, "DELETE FROM conversations WHERE id = ?", id);
  });
}

auto SqliteConversationRepository::list_paginated(std::string user_id, ConversationFilters f)
    -> Result<ConversationPage> {
  // 64-bit, so that limit + 1 cannot wrap.
  const std::int64_t limit = f.limit == 0 ? 20 : static_cast<std::int64_t>(f.limit);

  conversations_sql::Conditions page;
  page.add("c.user_id = ?", {user_id});
  if (f.cursor) {
    page.add(
        "(c.updated_at < (SELECT updated_at FROM conversations WHERE id = ?) OR (c.updated_at = (SELECT updated_at "
        "FROM conversations WHERE id = ?) AND c.id < ?))",
        {*f.cursor, *f.cursor, *f.cursor});
  }
  conversations_sql::append_filter_conditions(page, f);
  page.values.push_back(limit + 1);

  conversations_sql::Conditions count;
  count.add("c.user_id = ?", {user_id});
  conversations_sql::append_filter_conditions(count, f);

  const std::string count_sql = "SELECT COUNT(*) FROM conversations c WHERE " + count.text;
  const std::string page_sql =
      "SELECT c.* FROM conversations c WHERE " + page.text + " ORDER BY c.updated_at DESC, c.id DESC LIMIT ?";

  co_return co_await db_.run([&](Connection& c) -> std::expected<ConversationPage, DbError> {
    ConversationPage out;
    {
      auto st = detail::prepare_with(c, count_sql, count.values);
      if (!st) return std::unexpected(std::move(st.error()));
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      RowReader r(st->row());
      out.total = r.i64_at(0);
      if (!r.ok()) return std::unexpected(*r.error());
    }
    auto st = detail::prepare_with(c, page_sql, page.values);
    if (!st) return std::unexpected(std::move(st.error()));
    auto rows = st->fetch_all<ConversationRow>();
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.rows = std::move(*rows);
    if (static_cast<std::int64_t>(out.rows.size()) > limit) {
      out.rows.pop_back();
      out.has_more = true;
    }
    return out;
  });
}

auto SqliteConversationRepository::find_by_source_and_chat(std::string user_id, std::string source,
                                                           std::string channel_chat_id, std::string type)
    -> Result<std::optional<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_optional<ConversationRow>(
        "SELECT * FROM conversations WHERE user_id = ? AND source = ? AND channel_chat_id = ? AND type = ? "
        "ORDER BY updated_at DESC LIMIT 1",
        user_id, source, channel_chat_id, type);
  });
}

auto SqliteConversationRepository::list_by_cron_job(std::string user_id, std::string cron_job_id)
    -> Result<std::vector<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_all<ConversationRow>(
        "SELECT * FROM conversations WHERE user_id = ? AND (json_extract(extra, '$.cronJobId') = ? OR "
        "json_extract(extra, '$.cron_job_id') = ?) ORDER BY updated_at DESC",
        user_id, cron_job_id, cron_job_id);
  });
}

auto SqliteConversationRepository::list_associated(std::string user_id, std::string conversation_id)
    -> Result<std::vector<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<ConversationRow>, DbError> {
    auto own = c.fetch_optional<ConversationRow>("SELECT * FROM conversations WHERE id = ? AND user_id = ?",
                                                 conversation_id, user_id);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own) return std::unexpected(conversations_sql::conversation_not_found(conversation_id));
    auto workspace = conversations_sql::workspace_of((*own)->extra);
    if (!workspace) return std::vector<ConversationRow>{};
    return c.fetch_all<ConversationRow>(
        "SELECT * FROM conversations WHERE user_id = ? AND id != ? AND json_extract(extra, '$.workspace') = ? "
        "ORDER BY updated_at DESC",
        user_id, conversation_id, *workspace);
  });
}

auto SqliteConversationRepository::get_assistant_snapshot(std::string conversation_id)
    -> Result<std::optional<ConversationAssistantSnapshotRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_optional<ConversationAssistantSnapshotRow>(conversations_sql::kSelectSnapshot, conversation_id);
  });
}

auto SqliteConversationRepository::upsert_assistant_snapshot(ConversationAssistantSnapshotInput in)
    -> Result<std::optional<ConversationAssistantSnapshotRow>> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c)
                                 -> std::expected<std::optional<ConversationAssistantSnapshotRow>, DbError> {
    auto done = c.execute(
        "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, assistant_id, "
        "assistant_source, agent_id, rules_content, default_model_mode, resolved_model_id, default_permission_mode, "
        "resolved_permission_value, default_thought_level_mode, resolved_thought_level_value, default_skills_mode, "
        "resolved_skill_ids, resolved_disabled_builtin_skill_ids, default_mcps_mode, resolved_mcp_ids, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(conversation_id) DO UPDATE SET assistant_definition_id = excluded.assistant_definition_id, "
        "assistant_id = excluded.assistant_id, assistant_source = excluded.assistant_source, "
        "agent_id = excluded.agent_id, rules_content = excluded.rules_content, "
        "default_model_mode = excluded.default_model_mode, resolved_model_id = excluded.resolved_model_id, "
        "default_permission_mode = excluded.default_permission_mode, "
        "resolved_permission_value = excluded.resolved_permission_value, "
        "default_thought_level_mode = excluded.default_thought_level_mode, "
        "resolved_thought_level_value = excluded.resolved_thought_level_value, "
        "default_skills_mode = excluded.default_skills_mode, resolved_skill_ids = excluded.resolved_skill_ids, "
        "resolved_disabled_builtin_skill_ids = excluded.resolved_disabled_builtin_skill_ids, "
        "default_mcps_mode = excluded.default_mcps_mode, resolved_mcp_ids = excluded.resolved_mcp_ids, "
        "updated_at = excluded.updated_at",
        in.conversation_id, in.assistant_definition_id, in.assistant_id, in.assistant_source, in.agent_id,
        in.rules_content, in.default_model_mode, in.resolved_model_id, in.default_permission_mode,
        in.resolved_permission_value, in.default_thought_level_mode, in.resolved_thought_level_value,
        in.default_skills_mode, in.resolved_skill_ids, in.resolved_disabled_builtin_skill_ids, in.default_mcps_mode,
        in.resolved_mcp_ids, now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    return c.fetch_optional<ConversationAssistantSnapshotRow>(conversations_sql::kSelectSnapshot, in.conversation_id);
  });
}

auto SqliteConversationRepository::delete_assistant_snapshot(std::string conversation_id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto changed = c.execute("DELETE FROM conversation_assistant_snapshots WHERE conversation_id = ?", conversation_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

}  // namespace kalvex::db
