#pragma once
// The stateless services of the channel layer: pairing codes, channel
// sessions, the per-platform settings and the action executor. Each holds
// shared handles only; all state is in the channel tables.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/channel.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/channels.hpp"
#include "kalvexcore-db/repos/client_preferences.hpp"
#include "kalvexcore-common/types.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvex::channel {

// ---- pairing

inline constexpr std::int64_t kPairingValidityMs = 600000;

// Six decimal digits from the system's random source.
ChannelResult<std::string> generate_pairing_code();
// The digits of one random value (leading zeros kept).
std::string pairing_code_from_value(std::uint32_t value);

class PairingService {
 public:
  using CodeSource = std::function<ChannelResult<std::string>()>;

  PairingService(std::shared_ptr<db::IChannelRepository> repository,
                 std::shared_ptr<realtime::EventBroadcaster> broadcaster, CodeSource codes = generate_pairing_code)
      : repository_(std::move(repository)), broadcaster_(std::move(broadcaster)), codes_(std::move(codes)) {}

  // The user's id when the platform user is authorised on that platform.
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> is_user_authorized(std::string platform_user_id,
                                                                                      std::string platform_type);
  boost::asio::awaitable<ChannelResult<std::string>> request_pairing(std::string platform_user_id,
                                                                     std::string platform_type,
                                                                     std::optional<std::string> display_name);
  // For an update handed on again (its first road may have stored a code and
  // even sent it): the user's newest pending code while it is valid, so the
  // code the user may hold keeps working; else a new one.
  boost::asio::awaitable<ChannelResult<std::string>> request_pairing_again(std::string platform_user_id,
                                                                           std::string platform_type,
                                                                           std::optional<std::string> display_name);
  boost::asio::awaitable<ChannelResult<db::PairingCodeRow>> get_valid_pending_pairing(std::string code);
  boost::asio::awaitable<ChannelResult<>> approve_pairing(std::string code);
  boost::asio::awaitable<ChannelResult<>> reject_pairing(std::string code);
  boost::asio::awaitable<ChannelResult<std::vector<db::PairingCodeRow>>> get_pending_pairings();

 private:
  std::shared_ptr<db::IChannelRepository> repository_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  CodeSource codes_;
};

// ---- sessions

class KeyedLocks;

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<db::IChannelRepository> repository);

  boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> get_or_create_session(
      std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace);
  boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> reset_session(std::string user_id,
                                                                               std::string chat_id,
                                                                               std::string agent_type,
                                                                               std::optional<std::string> workspace);
  boost::asio::awaitable<ChannelResult<>> bind_conversation(std::string session_id, std::string conversation_id);
  boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>> get_session_by_id(
      std::string session_id);
  boost::asio::awaitable<ChannelResult<std::vector<db::AssistantSessionRow>>> get_active_sessions();
  boost::asio::awaitable<ChannelResult<>> cleanup_user_sessions(std::string user_id);
  boost::asio::awaitable<ChannelResult<>> clear_all_sessions();

 private:
  std::shared_ptr<db::IChannelRepository> repository_;
  // Finding or making the session of one chat takes turns: the table has no
  // unique key on the pair, and two first messages would make two sessions.
  std::shared_ptr<KeyedLocks> chat_locks_;
};

// ---- settings

struct ResolvedAgentConfig {
  std::string agent_type;
  std::optional<std::string> backend;
  friend bool operator==(const ResolvedAgentConfig&, const ResolvedAgentConfig&) = default;
};

struct ResolvedModelConfig {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;
  friend bool operator==(const ResolvedModelConfig&, const ResolvedModelConfig&) = default;
};

std::string agent_key(PluginType platform);
std::string model_key(PluginType platform);
ResolvedAgentConfig default_agent_config();
std::string backend_to_agent_type(std::string_view backend);
std::optional<api::ChannelAssistantSettingResponse> parse_channel_assistant_setting(std::string_view stored);
std::optional<api::ChannelDefaultModelSetting> parse_channel_model_setting(std::string_view stored);
api::ChannelAssistantSettingResponse normalize_channel_assistant_setting_for_write(
    const api::ChannelAssistantSettingRequest& request);
ProviderWithModel resolved_model_to_provider(const std::optional<ResolvedModelConfig>& model);

class ChannelSettingsService {
 public:
  explicit ChannelSettingsService(std::shared_ptr<db::IClientPreferenceRepository> preferences)
      : preferences_(std::move(preferences)) {}

  ChannelSettingsService with_agent_metadata_repo(std::shared_ptr<db::IAgentMetadataRepository> repo) &&;
  ChannelSettingsService with_assistant_repos(std::shared_ptr<db::IAssistantDefinitionRepository> definitions,
                                              std::shared_ptr<db::IAssistantOverlayRepository> overlays) &&;

  boost::asio::awaitable<ChannelResult<ResolvedAgentConfig>> get_agent_config(PluginType platform) const;
  boost::asio::awaitable<ChannelResult<std::optional<api::ChannelAssistantSettingResponse>>> get_assistant_setting(
      PluginType platform) const;
  boost::asio::awaitable<ChannelResult<std::optional<ResolvedModelConfig>>> get_model_config(
      PluginType platform) const;
  boost::asio::awaitable<ChannelResult<api::ChannelPlatformSettingsResponse>> get_platform_settings(
      PluginType platform) const;
  boost::asio::awaitable<ChannelResult<>> set_assistant_setting(PluginType platform,
                                                                api::ChannelAssistantSettingRequest request) const;
  boost::asio::awaitable<ChannelResult<>> set_model_setting(PluginType platform,
                                                            api::ChannelDefaultModelSetting setting) const;
  boost::asio::awaitable<ChannelResult<std::string>> runtime_backend_for_agent_id(std::string agent_id) const;
  boost::asio::awaitable<ChannelResult<std::string>> effective_assistant_backend(
      const db::AssistantDefinitionRow& definition, const std::vector<db::AssistantOverlayRow>& overlays) const;

 private:
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> read_value(std::string key) const;
  boost::asio::awaitable<ChannelResult<api::ChannelAssistantSettingResponse>> normalize_for_response(
      api::ChannelAssistantSettingResponse setting) const;
  boost::asio::awaitable<ChannelResult<std::optional<api::ChannelAssistantSettingResponse>>>
  resolve_default_assistant_identity() const;

  std::shared_ptr<db::IClientPreferenceRepository> preferences_;
  std::shared_ptr<db::IAgentMetadataRepository> agent_metadata_;
  std::shared_ptr<db::IAssistantDefinitionRepository> definitions_;
  std::shared_ptr<db::IAssistantOverlayRepository> overlays_;
};

// ---- actions

ActionResponse build_help_response();
ActionResponse build_pairing_response(std::string_view code);
ActionResponse build_unknown_action_response(std::string_view action);

struct DispatchOutcome {
  db::AssistantSessionRow session;
  std::string user_id;
  std::string chat_id;
  std::string text;
};
// A sender no channel user knows: answered with a pairing code by the
// orchestrator, which keeps one request and reply of a stranger in flight.
struct UnknownSender {
  std::string platform_user_id;
  std::string platform;  // the platform's text form
  std::optional<std::string> display_name;
  // Handed on again: its first road may have stored (and sent) a code.
  bool again = false;
};
using IncomingOutcome = std::variant<ActionResponse, DispatchOutcome, UnknownSender>;

class ActionExecutor {
 public:
  ActionExecutor(std::shared_ptr<PairingService> pairing, std::shared_ptr<SessionManager> sessions,
                 std::shared_ptr<ChannelSettingsService> settings)
      : pairing_(std::move(pairing)), sessions_(std::move(sessions)), settings_(std::move(settings)) {}

  boost::asio::awaitable<ChannelResult<IncomingOutcome>> handle_incoming_message(const UnifiedIncomingMessage& msg);
  boost::asio::awaitable<ChannelResult<ActionResponse>> route_action(const UnifiedAction& action, std::string user_id);
  // The pairing reply to a stranger: a new code, or with `again` the pending
  // one while it is valid.
  boost::asio::awaitable<ChannelResult<ActionResponse>> pairing_reply(const UnknownSender& stranger);

 private:
  boost::asio::awaitable<ChannelResult<ActionResponse>> handle_platform_action(const UnifiedAction& action);
  boost::asio::awaitable<ChannelResult<ActionResponse>> handle_system_action(const UnifiedAction& action,
                                                                             const std::string& user_id);
  ChannelResult<ActionResponse> handle_chat_action(const UnifiedAction& action);

  std::shared_ptr<PairingService> pairing_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<ChannelSettingsService> settings_;
};

}  // namespace kalvex::channel
