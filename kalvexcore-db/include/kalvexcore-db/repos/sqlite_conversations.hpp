#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvex::db {

class SqliteConversationRepository final : public IConversationRepository {
 public:
  explicit SqliteConversationRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<ConversationRow>> get(std::string id) override;
  Result<void> create(ConversationRow row) override;
  Result<void> update(std::string id, ConversationRowUpdate changes) override;
  Result<void> remove(std::string id) override;
  Result<ConversationPage> list_paginated(std::string user_id, ConversationFilters filters) override;
  Result<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id, std::string source,
                                                                 std::string channel_chat_id,
                                                                 std::string type) override;
  Result<std::vector<ConversationRow>> list_by_cron_job(std::string user_id, std::string cron_job_id) override;
  Result<std::vector<ConversationRow>> list_associated(std::string user_id, std::string conversation_id) override;
  Result<std::optional<ConversationAssistantSnapshotRow>> get_assistant_snapshot(std::string conversation_id) override;
  Result<std::optional<ConversationAssistantSnapshotRow>> upsert_assistant_snapshot(
      ConversationAssistantSnapshotInput input) override;
  Result<bool> delete_assistant_snapshot(std::string conversation_id) override;

  Result<MessagePageResult> list_messages_page(std::string conversation_id, MessagePageRequest request) override;
  Result<std::optional<MessagePageResult>> list_owned_messages_page(std::string user_id, std::string conversation_id,
                                                                     MessagePageRequest request) override;
  Result<std::optional<MessageRow>> get_message(std::string conversation_id, std::string message_id) override;
  Result<void> insert_message(MessageRow row) override;
  Result<void> upsert_message(MessageRow row) override;
  Result<void> update_message(std::string message_id, MessageRowUpdate changes) override;
  Result<void> update_message_in(std::string conversation_id, std::string message_id,
                                 MessageRowUpdate changes) override;
  Result<TurnEndOutcome> write_turn_end(std::string conversation_id, std::vector<MessageWrite> messages,
                                        std::optional<ConversationRowUpdate> conversation) override;
  Result<std::string> upsert_message_in(MessageRow row) override;
  Result<void> delete_messages_by_conversation(std::string conversation_id) override;
  Result<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id, std::string msg_id,
                                                          std::string type) override;
  Result<std::vector<MessageRow>> list_stale_runtime_messages() override;
  Result<MessageSearchPage> search_messages(std::string user_id, std::string query, std::uint32_t page,
                                            std::uint32_t page_size) override;

  Result<std::vector<ConversationArtifactRow>> list_artifacts(std::string conversation_id) override;
  Result<std::optional<ConversationArtifactRow>> get_artifact(std::string conversation_id,
                                                              std::string artifact_id) override;
  Result<ConversationArtifactRow> upsert_artifact(ConversationArtifactRow row) override;
  Result<std::optional<ConversationArtifactRow>> update_artifact_status(std::string conversation_id,
                                                                        std::string artifact_id, std::string status,
                                                                        std::int64_t updated_at) override;
  Result<std::vector<ConversationArtifactRow>> mark_skill_suggest_artifacts_saved(std::string cron_job_id,
                                                                                  std::int64_t updated_at) override;
  Result<void> delete_artifacts_by_conversation(std::string conversation_id) override;
  Result<std::vector<MessageRow>> list_legacy_cron_trigger_messages(std::string conversation_id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
