#pragma once
// Records of the IM channel routes under /api/channel/ and the payloads of the
// "channel." realtime events. `ChannelAssistantSettingResponse` and
// `ChannelDefaultModelSetting` are also the stored text of a platform's agent
// and default-model settings, so their keys must not change.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Written records

// What an extension declares about a channel plugin it contributes.
struct ChannelExtensionMetaView {
  std::vector<json> credential_fields;
  std::vector<json> config_fields;
  std::optional<std::string> description;
  std::string extension_name;
  std::optional<std::string> icon;
  friend bool operator==(const ChannelExtensionMetaView&, const ChannelExtensionMetaView&) = default;
};
KALVEX_RECORD(ChannelExtensionMetaView);

// The status of one IM plugin: the payload of the status event (always with
// both times and no extension keys) and a row of the status list, whose
// placeholders for platforms without a stored plugin have no times.
struct PluginStatusResponse {
  std::string plugin_id;
  std::string type;  // the platform kind of the plugin
  std::string name;
  bool enabled = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  bool connected = false;
  bool has_token = false;
  std::optional<std::string> bot_username;
  std::int64_t active_users = 0;
  std::optional<bool> is_extension;
  std::optional<ChannelExtensionMetaView> extension_meta;
  friend bool operator==(const PluginStatusResponse&, const PluginStatusResponse&) = default;
};
KALVEX_RECORD(PluginStatusResponse);

// "channel.plugin-status-changed"
struct PluginStatusChangedPayload {
  std::string plugin_id;
  PluginStatusResponse status;
  friend bool operator==(const PluginStatusChangedPayload&, const PluginStatusChangedPayload&) = default;
};
KALVEX_RECORD(PluginStatusChangedPayload);

// "channel.pairing-requested"
struct PairingRequestedPayload {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t expires_at = 0;
  friend bool operator==(const PairingRequestedPayload&, const PairingRequestedPayload&) = default;
};
KALVEX_RECORD(PairingRequestedPayload);

// "channel.user-authorized"
struct UserAuthorizedPayload {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  friend bool operator==(const UserAuthorizedPayload&, const UserAuthorizedPayload&) = default;
};
KALVEX_RECORD(UserAuthorizedPayload);

struct PairingRequestResponse {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const PairingRequestResponse&, const PairingRequestResponse&) = default;
};
KALVEX_RECORD(PairingRequestResponse);

struct ChannelUserResponse {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;
  friend bool operator==(const ChannelUserResponse&, const ChannelUserResponse&) = default;
};
KALVEX_RECORD(ChannelUserResponse);

struct ChannelSessionResponse {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;
  friend bool operator==(const ChannelSessionResponse&, const ChannelSessionResponse&) = default;
};
KALVEX_RECORD(ChannelSessionResponse);

// The outcome of every channel action route.
struct BridgeResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
  friend bool operator==(const BridgeResponse&, const BridgeResponse&) = default;
};
KALVEX_RECORD(BridgeResponse);

struct TestPluginResponse {
  bool success = false;
  std::optional<std::string> bot_username;
  std::optional<std::string> error;
  friend bool operator==(const TestPluginResponse&, const TestPluginResponse&) = default;
};
KALVEX_RECORD(TestPluginResponse);

// Which assistant or agent answers on one platform; with nothing set it is `{}`.
struct ChannelAssistantSettingResponse {
  std::optional<std::string> assistant_id;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> agent_type;
  std::optional<std::string> name;
  friend bool operator==(const ChannelAssistantSettingResponse&, const ChannelAssistantSettingResponse&) = default;
};
KALVEX_RECORD(ChannelAssistantSettingResponse);

// Read as a request body, written in answers and as the stored setting.
struct ChannelDefaultModelSetting {
  std::string id;  // the provider's id
  std::string use_model;
  friend bool operator==(const ChannelDefaultModelSetting&, const ChannelDefaultModelSetting&) = default;
};
KALVEX_RECORD(ChannelDefaultModelSetting);

struct ChannelPlatformSettingsResponse {
  std::string platform;
  std::optional<ChannelAssistantSettingResponse> assistant;
  std::optional<ChannelDefaultModelSetting> default_model;
  friend bool operator==(const ChannelPlatformSettingsResponse&, const ChannelPlatformSettingsResponse&) = default;
};
KALVEX_RECORD(ChannelPlatformSettingsResponse);

// Request bodies

struct EnablePluginRequest {
  std::string plugin_id;
  json config;  // required; null is a value, interpreted by the channel layer
  friend bool operator==(const EnablePluginRequest&, const EnablePluginRequest&) = default;
};
KALVEX_RECORD(EnablePluginRequest);

struct DisablePluginRequest {
  std::string plugin_id;
  friend bool operator==(const DisablePluginRequest&, const DisablePluginRequest&) = default;
};
KALVEX_RECORD(DisablePluginRequest);

struct TestPluginExtraConfig {
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  friend bool operator==(const TestPluginExtraConfig&, const TestPluginExtraConfig&) = default;
};
KALVEX_RECORD(TestPluginExtraConfig);

struct TestPluginRequest {
  std::string plugin_id;
  std::string token;
  std::optional<TestPluginExtraConfig> extra_config;
  friend bool operator==(const TestPluginRequest&, const TestPluginRequest&) = default;
};
KALVEX_RECORD(TestPluginRequest);

struct ApprovePairingRequest {
  std::string code;
  friend bool operator==(const ApprovePairingRequest&, const ApprovePairingRequest&) = default;
};
KALVEX_RECORD(ApprovePairingRequest);

struct RejectPairingRequest {
  std::string code;
  friend bool operator==(const RejectPairingRequest&, const RejectPairingRequest&) = default;
};
KALVEX_RECORD(RejectPairingRequest);

struct RevokeUserRequest {
  std::string user_id;
  friend bool operator==(const RevokeUserRequest&, const RevokeUserRequest&) = default;
};
KALVEX_RECORD(RevokeUserRequest);

struct SyncChannelSettingsRequest {
  std::string platform;
  friend bool operator==(const SyncChannelSettingsRequest&, const SyncChannelSettingsRequest&) = default;
};
KALVEX_RECORD(SyncChannelSettingsRequest);

// Refuses every key other than its two.
struct ChannelAssistantSettingRequest {
  std::string assistant_id;
  std::optional<std::string> name;
  friend bool operator==(const ChannelAssistantSettingRequest&, const ChannelAssistantSettingRequest&) = default;
};
KALVEX_RECORD(ChannelAssistantSettingRequest);

}  // namespace kalvex::api
