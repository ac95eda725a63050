// Messages (keyset paging, merge on id, search) and conversation artifacts.
#include <algorithm>
#include <limits>
#include <optional>

#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "repos/conversation_update.hpp"
#include "repos/messages_sql.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

std::expected<MessageSearchRow, DbError> MessageSearchRow::from_row(const Row& row) {
  RowReader r(row);
  MessageSearchRow v{
      .message_id = r.text("message_id"),
      .type = r.text("type"),
      .content = r.text("content"),
      .created_at = r.i64("created_at"),
      .conversation_id = r.text("conversation_id"),
      .conversation_name = r.text("conversation_name"),
      .conversation_type = r.text("conversation_type"),
      .conversation_extra = r.text("conversation_extra"),
      .conversation_model = r.opt_text("conversation_model"),
      .conversation_status = r.opt_text("conversation_status"),
      .conversation_source = r.opt_text("conversation_source"),
      .conversation_channel_chat_id = r.opt_text("conversation_channel_chat_id"),
      .conversation_pinned = r.flag("conversation_pinned"),
      .conversation_pinned_at = r.opt_i64("conversation_pinned_at"),
      .conversation_created_at = r.i64("conversation_created_at"),
      .conversation_updated_at = r.i64("conversation_updated_at"),
  };
  return r.finish(std::move(v));
}

std::string scoped_message_id(std::string_view conversation_id, std::string_view message_id) {
  std::string out;
  out.reserve(conversation_id.size() + 1 + message_id.size());
  out.append(conversation_id).append(":").append(message_id);
  return out;
}

namespace messages_sql {
namespace {

constexpr std::string_view kGetArtifact = "SELECT * FROM conversation_artifacts WHERE conversation_id = ? AND id = ?";

DbError message_not_found(std::string_view id) {
  return DbError::not_found("Message '" + std::string(id) + "' not found");
}

detail::Assignments message_assignments(MessageRowUpdate u) {
  detail::Assignments set;
  set.add_if("content", std::move(u.content));
  if (!u.status.is_keep()) {
    std::optional<std::string> status;
    u.status.apply_to(status);
    set.add("status", std::move(status));
  }
  set.add_if("hidden", u.hidden);
  return set;
}

// The outcome of a prepared message update: no row changed is NotFound.
std::expected<void, DbError> changed_message(std::expected<Statement, DbError>& st, std::string_view id) {
  if (!st) return std::unexpected(std::move(st.error()));
  auto changed = st->execute();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(message_not_found(id));
  return {};
}

// The first `want` rows of a side in (created_at, id) order, newest first
// when `newest_first`, from a statement ordered by created_at alone (see
// kSideLatest). Reading stops once `want` rows are in hand and the next row
// has another time: every row that can sort into the first `want` has then
// been read, and only rows of equal time need ordering by id here.
template <class... A>
std::expected<std::vector<MessageRow>, DbError> read_side(Connection& c, std::string_view sql, bool newest_first,
                                                          std::int64_t want, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(args...);
  std::vector<MessageRow> rows;
  if (want <= 0) return rows;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(want + 1, 1, 256)));
  // Found on the first row; none when a column is missing, and each row is
  // then read by name.
  std::optional<MessageRow::Columns> columns;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const Row row = st->row();
    if (static_cast<std::int64_t>(rows.size()) >= want) {
      const int created_at = columns ? columns->created_at : row.find_column("created_at");
      if (created_at < 0 || row.storage_class(created_at) != SQLITE_INTEGER ||
          sqlite3_column_int64(row.raw(), created_at) != rows.back().created_at) {
        break;
      }
    }
    if (rows.empty()) columns = MessageRow::columns_of(row);
    auto item = columns ? MessageRow::from_row(row, *columns) : MessageRow::from_row(row);
    if (!item) return std::unexpected(std::move(item.error()));
    rows.push_back(std::move(*item));
  }
  const auto in_order = [newest_first](const MessageRow& a, const MessageRow& b) {
    if (a.created_at != b.created_at) return newest_first ? a.created_at > b.created_at : a.created_at < b.created_at;
    return newest_first ? a.id > b.id : a.id < b.id;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), in_order)) std::sort(rows.begin(), rows.end(), in_order);
  if (static_cast<std::int64_t>(rows.size()) > want) rows.erase(rows.begin() + want, rows.end());
  return rows;
}

std::expected<std::vector<MessageRow>, DbError> fetch_side(Connection& c, std::string_view sql, bool newest_first,
                                                           const std::string& conversation_id,
                                                           const MessagePageCursor& cursor, std::int64_t limit) {
  return read_side(c, sql, newest_first, limit, conversation_id, cursor.created_at, cursor.id);
}

std::expected<bool, DbError> exists(Connection& c, std::string_view sql, const std::string& conversation_id,
                                    const MessageRow& at) {
  auto v = c.query_i64(sql, conversation_id, at.created_at, at.id);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0) != 0;
}

// How many rows of each side go into an anchor window of `limit` rows with
// `older` rows available before the anchor and `newer` after it: half of
// the rest on each side, the odd slot to the newer side, and the slots a
// short side cannot fill handed to the other.
std::pair<std::int64_t, std::int64_t> anchor_window(std::int64_t limit, std::int64_t older, std::int64_t newer) {
  const std::int64_t half = (limit - 1) / 2;
  std::int64_t take_before = std::min(half, older);
  std::int64_t take_after = std::min(limit - half - 1, newer);
  std::int64_t left = limit - take_before - take_after - 1;
  if (left > 0) {
    const std::int64_t more_after = std::min(left, newer - take_after);
    take_after += more_after;
    left -= more_after;
    take_before += std::min(left, older - take_before);
  }
  return {take_before, take_after};
}

// The rows a page holds, 64-bit so that limit + 1 cannot wrap.
std::int64_t page_limit(const MessagePageRequest& request) {
  return request.limit == 0 ? 1 : static_cast<std::int64_t>(request.limit);
}

// The latest page from its side read newest first with limit + 1 rows: the
// extra row tells that more come before, and nothing visible is newer.
MessagePageResult latest_page(std::vector<MessageRow> rows, std::int64_t limit) {
  MessagePageResult out;
  out.has_more_before = static_cast<std::int64_t>(rows.size()) > limit;
  if (out.has_more_before) rows.resize(static_cast<std::size_t>(limit));
  std::reverse(rows.begin(), rows.end());
  out.messages = std::move(rows);
  return out;
}

std::expected<MessagePageResult, DbError> load_page(Connection& c, const std::string& conversation_id,
                                                    const MessagePageRequest& request) {
  using Kind = MessagePageDirection::Kind;
  const std::int64_t limit = page_limit(request);
  const auto& dir = request.direction;
  std::vector<MessageRow> page;
  // What the extra row of a side read with limit + 1 already tells; the
  // other flags are asked of the database (same snapshot either way).
  std::optional<bool> more_before;
  std::optional<bool> more_after;
  switch (dir.kind) {
    case Kind::Latest: {
      auto rows = read_side(c, kSideLatest, true, limit + 1, conversation_id);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return latest_page(std::move(*rows), limit);
    }
    case Kind::Before: {
      auto rows = fetch_side(c, kSideBefore, true, conversation_id, dir.cursor, limit + 1);
      if (!rows) return std::unexpected(std::move(rows.error()));
      page = std::move(*rows);
      more_before = static_cast<std::int64_t>(page.size()) > limit;
      if (*more_before) page.resize(static_cast<std::size_t>(limit));
      std::reverse(page.begin(), page.end());
      break;
    }
    case Kind::After: {
      auto rows = fetch_side(c, kSideAfter, false, conversation_id, dir.cursor, limit + 1);
      if (!rows) return std::unexpected(std::move(rows.error()));
      page = std::move(*rows);
      more_after = static_cast<std::int64_t>(page.size()) > limit;
      if (*more_after) page.resize(static_cast<std::size_t>(limit));
      break;
    }
    case Kind::Anchor: {
      auto anchor = c.fetch_optional<MessageRow>(kGetMessage, conversation_id, dir.anchor_id);
      if (!anchor) return std::unexpected(std::move(anchor.error()));
      if (!*anchor) return std::unexpected(message_not_found(dir.anchor_id));
      const auto at = MessagePageCursor::from(**anchor);
      auto before = fetch_side(c, kSideBefore, true, conversation_id, at, limit);
      if (!before) return std::unexpected(std::move(before.error()));
      auto after = fetch_side(c, kSideAfter, false, conversation_id, at, limit);
      if (!after) return std::unexpected(std::move(after.error()));
      std::reverse(before->begin(), before->end());
      const auto [take_before, take_after] =
          anchor_window(limit, static_cast<std::int64_t>(before->size()), static_cast<std::int64_t>(after->size()));
      page.reserve(static_cast<std::size_t>(take_before + take_after + 1));
      std::move(before->end() - take_before, before->end(), std::back_inserter(page));
      page.push_back(std::move(**anchor));
      std::move(after->begin(), after->begin() + take_after, std::back_inserter(page));
      break;
    }
  }
  const auto in_order = [](const MessageRow& a, const MessageRow& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  };
  // The statements give this order already; sorting (which moves every row
  // through a buffer) is left for rows that do not come in it.
  if (!std::is_sorted(page.begin(), page.end(), in_order)) std::stable_sort(page.begin(), page.end(), in_order);
  MessagePageResult out;
  if (page.empty()) return out;
  if (!more_before) {
    auto before = exists(c, kExistsBefore, conversation_id, page.front());
    if (!before) return std::unexpected(std::move(before.error()));
    more_before = *before;
  }
  if (!more_after) {
    auto after = exists(c, kExistsAfter, conversation_id, page.back());
    if (!after) return std::unexpected(std::move(after.error()));
    more_after = *after;
  }
  out.messages = std::move(page);
  out.has_more_before = *more_before;
  out.has_more_after = *more_after;
  return out;
}

// (page - 1) * size with page 0 read as page 1, saturating instead of
// wrapping: a page far beyond the end is simply empty.
std::int64_t search_offset(std::uint32_t page, std::int64_t size) {
  const std::int64_t index = page == 0 ? 0 : static_cast<std::int64_t>(page) - 1;
  if (index != 0 && size > std::numeric_limits<std::int64_t>::max() / index) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return index * size;
}

}  // namespace
}  // namespace messages_sql

auto SqliteConversationRepository::list_messages_page(std::string conversation_id, MessagePageRequest request)
    -> Result<MessagePageResult> {
  co_return co_await db_.run([&](Connection& c) { return messages_sql::load_page(c, conversation_id, request); });
}

auto SqliteConversationRepository::list_owned_messages_page(std::string user_id, std::string conversation_id,
                                                            MessagePageRequest request)
    -> Result<std::optional<MessagePageResult>> {
  using Page = std::expected<std::optional<MessagePageResult>, DbError>;
  co_return co_await db_.run([&](Connection& c) -> Page {
    if (request.direction.kind == MessagePageDirection::Kind::Latest) {
      // The latest page, the ownership check and the "more" flag in one
      // statement, which is one snapshot by itself. No row leaves open
      // whether the conversation is empty or not the user's: the path below
      // tells.
      const std::int64_t limit = messages_sql::page_limit(request);
      auto rows = messages_sql::read_side(c, messages_sql::kSideLatestOwned, true, limit + 1, conversation_id, user_id);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) return messages_sql::latest_page(std::move(*rows), limit);
    }
    // One read transaction for the four statements: one snapshot, so the
    // page and its "more" flags agree, and the file locks are taken once.
    return c.transaction(TransactionKind::Deferred, [&](Connection& tc) -> Page {
      auto owned = tc.query_i64("SELECT EXISTS(SELECT 1 FROM conversations WHERE id = ? AND user_id = ?)",
                                conversation_id, user_id);
      if (!owned) return std::unexpected(std::move(owned.error()));
      if (owned->value_or(0) == 0) return std::nullopt;
      auto page = messages_sql::load_page(tc, conversation_id, request);
      if (!page) return std::unexpected(std::move(page.error()));
      return std::move(*page);
    });
  });
}

namespace messages_sql {
namespace {

std::expected<void, DbError> update_in(Connection& c, const std::string& conversation_id,
                                       const std::string& message_id, detail::Assignments& set) {
  set.values().push_back(message_id);
  set.values().push_back(conversation_id);
  // At most seven texts (which of three columns are set), so the cache
  // keeps them: a streaming turn runs this once per flush.
  auto st = detail::prepare_with(c, "UPDATE messages SET " + set.text() + " WHERE id = ? AND conversation_id = ?",
                                 set.values(), detail::Cache::Keep);
  return changed_message(st, message_id);
}

std::expected<void, DbError> insert_row(Connection& c, const MessageRow& m) {
  return detail::execute_only(c, kInsertMessage, m.id, m.conversation_id, m.msg_id, m.type, m.content, m.position,
                              m.status, m.hidden, m.created_at);
}

}  // namespace
}  // namespace messages_sql

auto SqliteConversationRepository::get_message(std::string conversation_id, std::string message_id)
    -> Result<std::optional<MessageRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_optional<MessageRow>(messages_sql::kGetMessage, conversation_id, message_id);
  });
}

auto SqliteConversationRepository::insert_message(MessageRow m) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) { return messages_sql::insert_row(c, m); });
}

auto SqliteConversationRepository::upsert_message(MessageRow m) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(c, messages_sql::kUpsertMessage, m.id, m.conversation_id, m.msg_id, m.type, m.content,
                                m.position, m.status, m.hidden, m.created_at);
  });
}

auto SqliteConversationRepository::update_message(std::string message_id, MessageRowUpdate u) -> Result<void> {
  detail::Assignments set = messages_sql::message_assignments(std::move(u));
  if (set.empty()) co_return std::expected<void, DbError>{};
  set.values().push_back(message_id);
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto st = detail::prepare_with(c, "UPDATE messages SET " + set.text() + " WHERE id = ?", set.values());
    return messages_sql::changed_message(st, message_id);
  });
}

auto SqliteConversationRepository::update_message_in(std::string conversation_id, std::string message_id,
                                                     MessageRowUpdate u) -> Result<void> {
  detail::Assignments set = messages_sql::message_assignments(std::move(u));
  if (set.empty()) co_return std::expected<void, DbError>{};
  co_return co_await db_.run(
      [&](Connection& c) { return messages_sql::update_in(c, conversation_id, message_id, set); });
}

auto SqliteConversationRepository::write_turn_end(std::string conversation_id, std::vector<MessageWrite> messages,
                                                   std::optional<ConversationRowUpdate> conversation)
    -> Result<TurnEndOutcome> {
  co_return co_await db_.transaction_immediate([&](Connection& c) -> std::expected<TurnEndOutcome, DbError> {
    TurnEndOutcome out;
    out.messages.reserve(messages.size());
    // A failing statement is undone alone (a constraint, a row not found);
    // one that ends the transaction (a full disk) fails the whole, and
    // nothing after it may run outside the transaction.
    const auto still_held = [&c](const std::expected<void, DbError>& r) -> std::expected<void, DbError> {
      if (c.in_transaction()) return {};
      return std::unexpected(r ? DbError::query("the transaction ended") : r.error());
    };
    for (MessageWrite& w : messages) {
      std::expected<void, DbError> r;
      if (w.insert) {
        r = messages_sql::insert_row(c, *w.insert);
      } else {
        detail::Assignments set = messages_sql::message_assignments(std::move(w.update));
        if (!set.empty()) r = messages_sql::update_in(c, conversation_id, w.message_id, set);
      }
      if (auto held = still_held(r); !held) return std::unexpected(held.error());
      out.messages.push_back(std::move(r));
    }
    if (conversation) {
      detail::Assignments set = conversations_sql::row_assignments(*conversation);
      out.conversation = conversations_sql::update_row(c, conversation_id, std::move(set),
                                                       std::move(conversation->only_if_extra));
      if (auto held = still_held(out.conversation); !held) return std::unexpected(held.error());
    }
    return out;
  });
}

auto SqliteConversationRepository::upsert_message_in(MessageRow m) -> Result<std::string> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::string, DbError> {
    static const std::string sql =
        std::string(messages_sql::kUpsertMessage) + std::string(messages_sql::kUpsertMessageSameConversation);
    // Nothing changes only when the id is another conversation's: then the
    // row goes under its scoped id, where this conversation's later reports
    // of the same id meet it again.
    for (std::string id : {m.id, scoped_message_id(m.conversation_id, m.id)}) {
      auto changed = c.execute(sql, id, m.conversation_id, m.msg_id, m.type, m.content, m.position, m.status,
                               m.hidden, m.created_at);
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed > 0) return id;
    }
    return std::unexpected(DbError::conflict("Message '" + m.id + "' is held by other conversations"));
  });
}

auto SqliteConversationRepository::delete_messages_by_conversation(std::string conversation_id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(c, "DELETE FROM messages WHERE conversation_id = ?", conversation_id);
  });
}

auto SqliteConversationRepository::get_message_by_msg_id(std::string conversation_id, std::string msg_id,
                                                         std::string type) -> Result<std::optional<MessageRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_optional<MessageRow>("SELECT * FROM messages WHERE conversation_id = ? AND msg_id = ? AND type = ?",
                                        conversation_id, msg_id, type);
  });
}

auto SqliteConversationRepository::list_stale_runtime_messages() -> Result<std::vector<MessageRow>> {
  co_return co_await db_.run([](Connection& c) {
    return c.fetch_all<MessageRow>(
        "SELECT m.* FROM messages m INNER JOIN conversations c ON c.id = m.conversation_id WHERE m.position = 'left' "
        "AND m.status IN ('work', 'pending') AND m.type IN ('text', 'thinking', 'tool_call', 'acp_tool_call', "
        "'tool_group') ORDER BY m.created_at ASC");
  });
}

auto SqliteConversationRepository::search_messages(std::string user_id, std::string query, std::uint32_t page,
                                                   std::uint32_t page_size) -> Result<MessageSearchPage> {
  const std::int64_t size = page_size == 0 ? 20 : static_cast<std::int64_t>(page_size);
  const std::int64_t offset = messages_sql::search_offset(page, size);
  const std::string pattern = "%" + query + "%";
  co_return co_await db_.run([&](Connection& c) -> std::expected<MessageSearchPage, DbError> {
    MessageSearchPage out;
    auto total = c.query_i64(
        "SELECT COUNT(*) FROM messages m INNER JOIN conversations c ON m.conversation_id = c.id "
        "WHERE c.user_id = ? AND m.content LIKE ?",
        user_id, pattern);
    if (!total) return std::unexpected(std::move(total.error()));
    out.total = total->value_or(0);
    auto rows = c.fetch_all<MessageSearchRow>(
        "SELECT m.id AS message_id, m.type, m.content, m.created_at, c.id AS conversation_id, c.name AS "
        "conversation_name, c.type AS conversation_type, c.extra AS conversation_extra, c.model AS "
        "conversation_model, c.status AS conversation_status, c.source AS conversation_source, c.channel_chat_id AS "
        "conversation_channel_chat_id, c.pinned AS conversation_pinned, c.pinned_at AS conversation_pinned_at, "
        "c.created_at AS conversation_created_at, c.updated_at AS conversation_updated_at FROM messages m INNER JOIN "
        "conversations c ON m.conversation_id = c.id WHERE c.user_id = ? AND m.content LIKE ? ORDER BY m.created_at "
        "DESC LIMIT ? OFFSET ?",
        user_id, pattern, size + 1, offset);
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.rows = std::move(*rows);
    if (static_cast<std::int64_t>(out.rows.size()) > size) {
      out.rows.resize(static_cast<std::size_t>(size));
      out.has_more = true;
    }
    return out;
  });
}

auto SqliteConversationRepository::list_artifacts(std::string conversation_id)
    -> Result<std::vector<ConversationArtifactRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_all<ConversationArtifactRow>(
        "SELECT * FROM conversation_artifacts WHERE conversation_id = ? ORDER BY created_at ASC, id ASC",
        conversation_id);
  });
}

auto SqliteConversationRepository::get_artifact(std::string conversation_id, std::string artifact_id)
    -> Result<std::optional<ConversationArtifactRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_optional<ConversationArtifactRow>(messages_sql::kGetArtifact, conversation_id, artifact_id);
  });
}

auto SqliteConversationRepository::upsert_artifact(ConversationArtifactRow a) -> Result<ConversationArtifactRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<ConversationArtifactRow, DbError> {
    auto done = c.execute(
        "INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, payload, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET conversation_id = "
        "excluded.conversation_id, cron_job_id = excluded.cron_job_id, kind = excluded.kind, status = "
        "excluded.status, payload = excluded.payload, updated_at = excluded.updated_at",
        a.id, a.conversation_id, a.cron_job_id, a.kind, a.status, a.payload, a.created_at, a.updated_at);
    if (!done) return std::unexpected(std::move(done.error()));
    auto stored = c.fetch_optional<ConversationArtifactRow>(messages_sql::kGetArtifact, a.conversation_id, a.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(DbError::init("upsert artifact did not produce row for id '" + a.id + "'"));
    return std::move(**stored);
  });
}

auto SqliteConversationRepository::update_artifact_status(std::string conversation_id, std::string artifact_id,
                                                          std::string status, std::int64_t updated_at)
    -> Result<std::optional<ConversationArtifactRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<ConversationArtifactRow>, DbError> {
    auto changed =
        c.execute("UPDATE conversation_artifacts SET status = ?, updated_at = ? WHERE conversation_id = ? AND id = ?",
                  status, updated_at, conversation_id, artifact_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::optional<ConversationArtifactRow>();
    return c.fetch_optional<ConversationArtifactRow>(messages_sql::kGetArtifact, conversation_id, artifact_id);
  });
}

auto SqliteConversationRepository::mark_skill_suggest_artifacts_saved(std::string cron_job_id, std::int64_t updated_at)
    -> Result<std::vector<ConversationArtifactRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<ConversationArtifactRow>, DbError> {
    auto changed = c.execute(
        "UPDATE conversation_artifacts SET status = 'saved', updated_at = ? WHERE kind = 'skill_suggest' AND "
        "cron_job_id = ? AND status != 'saved'",
        updated_at, cron_job_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return c.fetch_all<ConversationArtifactRow>(
        "SELECT * FROM conversation_artifacts WHERE kind = 'skill_suggest' AND cron_job_id = ? ORDER BY created_at "
        "ASC, id ASC",
        cron_job_id);
  });
}

auto SqliteConversationRepository::delete_artifacts_by_conversation(std::string conversation_id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(c, "DELETE FROM conversation_artifacts WHERE conversation_id = ?", conversation_id);
  });
}

auto SqliteConversationRepository::list_legacy_cron_trigger_messages(std::string conversation_id)
    -> Result<std::vector<MessageRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return c.fetch_all<MessageRow>(
        "SELECT * FROM messages WHERE conversation_id = ? AND type = 'cron_trigger' ORDER BY created_at ASC, id ASC",
        conversation_id);
  });
}

}  // namespace kalvex::db
