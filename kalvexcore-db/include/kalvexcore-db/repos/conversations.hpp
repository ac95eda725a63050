#pragma once
// Conversations and what hangs off them: messages (keyset paging, merge on
// id, search), conversation artifacts and the frozen assistant snapshot.
//
// No operation but write_turn_end opens a transaction; an operation of several statements
// (count then page, write then read back) is not atomic. Ids and times of
// whole rows come from the caller. Messages of the types 'cron_trigger' and
// 'skill_suggest' are artifact records: paging and message lookups leave
// them out.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"

namespace kalvex::db {

// ---- conversations ------------------------------------------------------------

struct ConversationFilters {
  std::optional<std::string> cursor;  // id of the last conversation of the previous page
  std::optional<std::string> source;
  std::optional<std::string> cron_job_id;  // matches extra.cronJobId or extra.cron_job_id
  std::uint32_t limit = 0;                 // 0 means 20
  std::optional<bool> pinned;
};

struct ConversationPage {
  std::vector<ConversationRow> rows;  // newest activity first, then greater id first
  std::int64_t total = 0;             // every match of user and filters, whatever the cursor
  bool has_more = false;
};

// Absent members leave their column alone. updated_at is never stamped by
// the repository: the caller includes it when the change should count as
// activity.
struct ConversationRowUpdate {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  Patch<std::int64_t> pinned_at;
  Patch<std::string> model;  // JSON object
  std::optional<std::string> extra;
  std::optional<std::string> status;
  std::optional<std::int64_t> updated_at;
  // When set, the row is changed only while its extra still holds exactly
  // this text; otherwise nothing is written and the update still succeeds
  // (a write that repairs old data must not undo a newer one).
  std::optional<std::string> only_if_extra;
};

struct ConversationAssistantSnapshotInput {
  std::string conversation_id;
  std::string assistant_definition_id;
  std::string assistant_id;
  std::string assistant_source;
  std::string agent_id;
  std::string rules_content;
  std::string default_model_mode;
  std::optional<std::string> resolved_model_id;
  std::string default_permission_mode;
  std::optional<std::string> resolved_permission_value;
  std::string default_thought_level_mode;
  std::optional<std::string> resolved_thought_level_value;
  std::string default_skills_mode;
  std::string resolved_skill_ids;                   // JSON array
  std::string resolved_disabled_builtin_skill_ids;  // JSON array
  std::string default_mcps_mode;
  std::string resolved_mcp_ids;  // JSON array
};

// ---- messages -------------------------------------------------------------------

// A position in a conversation's message order: created_at ascending, then
// id ascending byte by byte.
struct MessagePageCursor {
  std::string id;
  std::int64_t created_at = 0;

  static MessagePageCursor from(const MessageRow& row) { return {row.id, row.created_at}; }
  bool operator==(const MessagePageCursor&) const = default;
};

struct MessagePageDirection {
  enum class Kind { Latest, Before, After, Anchor };
  Kind kind = Kind::Latest;
  MessagePageCursor cursor;  // Before, After
  std::string anchor_id;     // Anchor: a window around this message, the message included

  static MessagePageDirection latest() { return {}; }
  static MessagePageDirection before(MessagePageCursor c) { return {Kind::Before, std::move(c), {}}; }
  static MessagePageDirection after(MessagePageCursor c) { return {Kind::After, std::move(c), {}}; }
  static MessagePageDirection anchor(std::string id) { return {Kind::Anchor, {}, std::move(id)}; }
};

struct MessagePageRequest {
  MessagePageDirection direction;
  std::uint32_t limit = 0;  // 0 counts as 1
};

struct MessagePageResult {
  std::vector<MessageRow> messages;  // ascending in the message order
  bool has_more_before = false;      // a visible message exists before the first one
  bool has_more_after = false;       // a visible message exists after the last one
};

struct MessageRowUpdate {
  std::optional<std::string> content;  // JSON
  Patch<std::string> status;
  std::optional<bool> hidden;
};

// One message write of a batch (write_turn_end): the whole row inserted, or
// `update` applied to the row `message_id` of the batch's conversation.
struct MessageWrite {
  std::optional<MessageRow> insert;
  std::string message_id;
  MessageRowUpdate update;
};

// What write_turn_end did: each message write's outcome in order (a failed
// one was undone alone and the others went on), and the conversation
// update's (NotFound when the row is gone; success when none was asked).
struct TurnEndOutcome {
  std::vector<std::expected<void, DbError>> messages;
  std::expected<void, DbError> conversation;
};

// One search hit: the message and its conversation.
struct MessageSearchRow {
  std::string message_id;
  std::string type;
  std::string content;
  std::int64_t created_at = 0;
  std::string conversation_id;
  std::string conversation_name;
  std::string conversation_type;
  std::string conversation_extra;
  std::optional<std::string> conversation_model;
  std::optional<std::string> conversation_status;
  std::optional<std::string> conversation_source;
  std::optional<std::string> conversation_channel_chat_id;
  bool conversation_pinned = false;
  std::optional<std::int64_t> conversation_pinned_at;
  std::int64_t conversation_created_at = 0;
  std::int64_t conversation_updated_at = 0;

  static std::expected<MessageSearchRow, DbError> from_row(const Row& row);
  bool operator==(const MessageSearchRow&) const = default;
};

struct MessageSearchPage {
  std::vector<MessageSearchRow> rows;  // newest first
  std::int64_t total = 0;
  bool has_more = false;
};

// The id under which upsert_message_in stores a row whose own id is taken
// by another conversation: "<conversation id>:<id>".
std::string scoped_message_id(std::string_view conversation_id, std::string_view message_id);

class IConversationRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IConversationRepository() = default;

  // ---- conversations and snapshots
  virtual Result<std::optional<ConversationRow>> get(std::string id) = 0;
  virtual Result<void> create(ConversationRow row) = 0;
  // No member present: success without a statement. NotFound "Conversation '{}' not found".
  virtual Result<void> update(std::string id, ConversationRowUpdate changes) = 0;
  // Messages, artifacts and the snapshot go with it; the ACP session row stays.
  virtual Result<void> remove(std::string id) = 0;
  virtual Result<ConversationPage> list_paginated(std::string user_id, ConversationFilters filters) = 0;
  // The most recently updated match.
  virtual Result<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id, std::string source,
                                                                         std::string channel_chat_id,
                                                                         std::string type) = 0;
  virtual Result<std::vector<ConversationRow>> list_by_cron_job(std::string user_id, std::string cron_job_id) = 0;
  // The user's other conversations with the same extra.workspace.
  virtual Result<std::vector<ConversationRow>> list_associated(std::string user_id, std::string conversation_id) = 0;
  virtual Result<std::optional<ConversationAssistantSnapshotRow>> get_assistant_snapshot(
      std::string conversation_id) = 0;
  // Inserts or replaces (keeping created_at), then reads the row back.
  virtual Result<std::optional<ConversationAssistantSnapshotRow>> upsert_assistant_snapshot(
      ConversationAssistantSnapshotInput input) = 0;
  virtual Result<bool> delete_assistant_snapshot(std::string conversation_id) = 0;

  // ---- messages
  virtual Result<MessagePageResult> list_messages_page(std::string conversation_id, MessagePageRequest request) = 0;
  // The same page in the same trip to the database as the ownership check:
  // nothing when no conversation of that id belongs to `user_id`.
  virtual Result<std::optional<MessagePageResult>> list_owned_messages_page(std::string user_id,
                                                                             std::string conversation_id,
                                                                             MessagePageRequest request) = 0;
  virtual Result<std::optional<MessageRow>> get_message(std::string conversation_id, std::string message_id) = 0;
  virtual Result<void> insert_message(MessageRow row) = 0;
  // Insert, or merge into the stored message in one statement: content is
  // JSON-merge-patched, a finished or failed message is never reopened by a
  // 'work' update, the first position and the earliest time are kept.
  virtual Result<void> upsert_message(MessageRow row) = 0;
  // By id in any conversation. NotFound "Message '{}' not found".
  virtual Result<void> update_message(std::string message_id, MessageRowUpdate changes) = 0;
  // The forms that writers of streamed turn output use. Message ids come
  // from agents (tool call ids) or are 8-hex short ids, so two conversations
  // can meet on one id; these forms never touch another conversation's row.
  // NotFound "Message '{}' not found" when the conversation has no row with the id.
  virtual Result<void> update_message_in(std::string conversation_id, std::string message_id,
                                         MessageRowUpdate changes) = 0;
  // upsert_message within the row's conversation. When the id belongs to
  // another conversation's row, the row is stored (and later merged) under
  // scoped_message_id(conversation, id) instead, msg_id unchanged. Gives
  // back the id the row was stored under.
  virtual Result<std::string> upsert_message_in(MessageRow row) = 0;
  // The end of a turn in one transaction, so one durable commit: `messages`
  // in order (update_message_in / insert_message, each failing alone), then
  // `conversation` when given (update). Fails whole only when the transaction
  // could not be held or committed: then nothing of it is stored.
  virtual Result<TurnEndOutcome> write_turn_end(std::string conversation_id, std::vector<MessageWrite> messages,
                                                std::optional<ConversationRowUpdate> conversation) = 0;
  virtual Result<void> delete_messages_by_conversation(std::string conversation_id) = 0;
  virtual Result<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id, std::string msg_id,
                                                                  std::string type) = 0;
  // Unfinished left-side text, thinking and tool ("tool_call", "acp_tool_call",
  // "tool_group") messages of every conversation, oldest first.
  virtual Result<std::vector<MessageRow>> list_stale_runtime_messages() = 0;
  // LIKE '%query%' over the stored content of the user's messages; pages from 1.
  virtual Result<MessageSearchPage> search_messages(std::string user_id, std::string query, std::uint32_t page,
                                                    std::uint32_t page_size) = 0;

  // ---- artifacts
  virtual Result<std::vector<ConversationArtifactRow>> list_artifacts(std::string conversation_id) = 0;
  virtual Result<std::optional<ConversationArtifactRow>> get_artifact(std::string conversation_id,
                                                                      std::string artifact_id) = 0;
  // Init "upsert artifact did not produce row for id '{}'" when the read-back finds nothing.
  virtual Result<ConversationArtifactRow> upsert_artifact(ConversationArtifactRow row) = 0;
  // Empty when no artifact of that conversation has the id.
  virtual Result<std::optional<ConversationArtifactRow>> update_artifact_status(std::string conversation_id,
                                                                                std::string artifact_id,
                                                                                std::string status,
                                                                                std::int64_t updated_at) = 0;
  // Every skill suggestion of the job becomes 'saved'; returns all of them.
  virtual Result<std::vector<ConversationArtifactRow>> mark_skill_suggest_artifacts_saved(std::string cron_job_id,
                                                                                          std::int64_t updated_at) = 0;
  virtual Result<void> delete_artifacts_by_conversation(std::string conversation_id) = 0;
  virtual Result<std::vector<MessageRow>> list_legacy_cron_trigger_messages(std::string conversation_id) = 0;
};

}  // namespace kalvex::db
