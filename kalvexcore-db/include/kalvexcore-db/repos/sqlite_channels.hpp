#pragma once
// SQLite implementation of the channel repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/channels.hpp"

namespace kalvex::db {

class SqliteChannelRepository final : public IChannelRepository {
 public:
  explicit SqliteChannelRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<ChannelPluginRow>> get_all_plugins() override;
  Result<std::optional<ChannelPluginRow>> get_plugin(std::string id) override;
  Result<void> upsert_plugin(ChannelPluginRow row) override;
  Result<void> update_plugin_status(std::string id, PluginStatusUpdate update) override;
  Result<void> delete_plugin(std::string id) override;

  Result<std::vector<AssistantUserRow>> get_all_users() override;
  Result<std::optional<AssistantUserRow>> get_user_by_platform(std::string platform_user_id,
                                                              std::string platform_type) override;
  Result<void> create_user(AssistantUserRow row) override;
  Result<void> update_user_last_active(std::string id, std::int64_t time) override;
  Result<void> delete_user(std::string id) override;

  Result<std::vector<AssistantSessionRow>> get_all_sessions() override;
  Result<std::optional<AssistantSessionRow>> get_session(std::string id) override;
  Result<AssistantSessionRow> get_or_create_session(std::string user_id, std::string chat_id,
                                                   AssistantSessionRow new_session) override;
  Result<void> update_session_activity(std::string id, std::int64_t time) override;
  Result<void> update_session_conversation(std::string id, std::string conversation_id) override;
  Result<void> update_session_agent_type(std::string id, std::string agent_type) override;
  Result<void> delete_sessions_by_user(std::string user_id) override;
  Result<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) override;

  Result<void> create_pairing(PairingCodeRow row) override;
  Result<std::vector<PairingCodeRow>> replace_user_pairing(PairingCodeRow row) override;
  Result<std::vector<PairingCodeRow>> get_pending_pairings() override;
  Result<std::optional<PairingCodeRow>> get_pairing_by_code(std::string code) override;
  Result<void> update_pairing_status(std::string code, std::string status) override;
  Result<std::uint64_t> cleanup_expired_pairings(std::int64_t now) override;

  Result<std::optional<PairingCodeRow>> get_user_pending_pairing(std::string platform_user_id,
                                                                std::string platform_type) override;
  Result<bool> record_inbound_update(InboundUpdateRow row, std::optional<std::string> bare_key,
                                     std::int64_t bare_since) override;
  Result<bool> mark_inbound_update_handled(std::string platform, std::string update_key, std::int64_t time) override;
  Result<std::optional<KeptInboundUpdate>> begin_inbound_road(std::string platform, std::string update_key,
                                                             std::string self, std::int64_t hand_on) override;
  Result<std::uint64_t> free_left_roads(std::string platform, std::string self,
                                        std::vector<std::string> stopped) override;
  Result<bool> change_inbound_update(std::string platform, std::string update_key,
                                     InboundUpdateChange change) override;
  Result<std::vector<KeptInboundUpdate>> get_unhandled_inbound_updates(std::string platform, std::int64_t after_seq,
                                                                     std::int64_t limit) override;
  Result<std::uint64_t> prune_inbound_updates(std::int64_t before) override;
  Result<std::uint64_t> expire_inbound_updates(std::string platform, std::int64_t received_before) override;

 private:
  Database db_;
};

}  // namespace kalvex::db
