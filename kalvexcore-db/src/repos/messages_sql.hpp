#pragma once
// The message statements of the conversation repository. Kept apart so that
// the repository benchmark runs them on its raw side. kPageLatest, kPageBefore
// and kPageAfter are the single-statement form of a page side (SQLite orders
// equal times by id and applies the limit); the repository reads the
// kSide* forms instead, see below.
#include <string_view>

namespace kalvex::db::messages_sql {

inline constexpr std::string_view kGetMessage =
    "SELECT * FROM messages WHERE conversation_id = ? AND id = ? AND type NOT IN ('cron_trigger', 'skill_suggest')";
inline constexpr std::string_view kPageLatest =
    "SELECT * FROM messages WHERE conversation_id = ? AND type NOT IN ('cron_trigger', 'skill_suggest') "
    "ORDER BY created_at DESC, id DESC LIMIT ?";
// The cursor's time is one parameter used twice: only then can SQLite turn
// "created_at < t OR (created_at = t AND id < x)" into a range on the
// (conversation_id, created_at) index. With two separate parameters it scans
// the whole conversation from one end, milliseconds on a long one.
inline constexpr std::string_view kPageBefore =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
    "AND type NOT IN ('cron_trigger', 'skill_suggest') ORDER BY created_at DESC, id DESC LIMIT ?4";
inline constexpr std::string_view kPageAfter =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND (created_at > ?2 OR (created_at = ?2 AND id > ?3)) "
    "AND type NOT IN ('cron_trigger', 'skill_suggest') ORDER BY created_at ASC, id ASC LIMIT ?4";
// The same sides ordered by time alone, without LIMIT, for reading through
// read_side(): the (conversation_id, created_at) index gives this order as
// it walks, so SQLite needs no sorter (which copies every row, content and
// all) to put equal times in id order; read_side() orders those itself.
inline constexpr std::string_view kSideLatest =
    "SELECT * FROM messages WHERE conversation_id = ? AND type NOT IN ('cron_trigger', 'skill_suggest') "
    "ORDER BY created_at DESC";
// kSideLatest for the conversation's owner only: no row at all when the
// conversation is not ?2's. The check names no column of messages, so SQLite
// makes it once per run.
inline constexpr std::string_view kSideLatestOwned =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND type NOT IN ('cron_trigger', 'skill_suggest') "
    "AND EXISTS(SELECT 1 FROM conversations WHERE id = ?1 AND user_id = ?2) ORDER BY created_at DESC";
inline constexpr std::string_view kSideBefore =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
    "AND type NOT IN ('cron_trigger', 'skill_suggest') ORDER BY created_at DESC";
inline constexpr std::string_view kSideAfter =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND (created_at > ?2 OR (created_at = ?2 AND id > ?3)) "
    "AND type NOT IN ('cron_trigger', 'skill_suggest') ORDER BY created_at ASC";
inline constexpr std::string_view kExistsBefore =
    "SELECT EXISTS( SELECT 1 FROM messages WHERE conversation_id = ?1 AND (created_at < ?2 OR (created_at = ?2 AND "
    "id < ?3)) AND type NOT IN ('cron_trigger', 'skill_suggest') )";
inline constexpr std::string_view kExistsAfter =
    "SELECT EXISTS( SELECT 1 FROM messages WHERE conversation_id = ?1 AND (created_at > ?2 OR (created_at = ?2 AND "
    "id > ?3)) AND type NOT IN ('cron_trigger', 'skill_suggest') )";

inline constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The merge of a message written again under its id. A late streaming
// update ('work') onto a finished or failed message still merges its content
// but keeps the final status, also the one inside the content.
inline constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "content = CASE WHEN messages.status IN ('finish', 'error') AND excluded.status = 'work' "
    "THEN json_set(json_patch(messages.content, excluded.content), "
    "CASE WHEN messages.type = 'acp_tool_call' THEN '$.update.status' ELSE '$.status' END, "
    "json_extract(messages.content, CASE WHEN messages.type = 'acp_tool_call' THEN '$.update.status' "
    "ELSE '$.status' END)) "
    "ELSE json_patch(messages.content, excluded.content) END, "
    "status = CASE WHEN messages.status IN ('finish', 'error') AND excluded.status = 'work' "
    "THEN messages.status ELSE excluded.status END, "
    "position = COALESCE(messages.position, excluded.position), "
    "hidden = excluded.hidden, "
    "created_at = MIN(messages.created_at, excluded.created_at)";

// The merge above confined to the row's own conversation: a row of another
// conversation under the same id is left alone and nothing changes.
inline constexpr std::string_view kUpsertMessageSameConversation =
    " WHERE messages.conversation_id = excluded.conversation_id";

}  // namespace kalvex::db::messages_sql
