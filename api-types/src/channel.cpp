#include "api-types/channel.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(ChannelExtensionMetaView) {
  f.field(&R::credential_fields, "credentialFields").defaulted().omit_when_empty();
  f.field(&R::config_fields, "configFields").defaulted().omit_when_empty();
  f.field(&R::description, "description");
  f.field(&R::extension_name, "extensionName");
  f.field(&R::icon, "icon");
}

KALVEX_RECORD_FIELDS(PluginStatusResponse) {
  f.field(&R::plugin_id, "plugin_id");
  f.field(&R::type, "type");
  f.field(&R::name, "name");
  f.field(&R::enabled, "enabled");
  f.field(&R::status, "status");
  f.field(&R::last_connected, "last_connected");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
  f.field(&R::connected, "connected");
  f.field(&R::has_token, "has_token");
  f.field(&R::bot_username, "bot_username");
  f.field(&R::active_users, "active_users");
  f.field(&R::is_extension, "is_extension");
  f.field(&R::extension_meta, "extension_meta");
}

KALVEX_RECORD_FIELDS(PluginStatusChangedPayload) {
  f.field(&R::plugin_id, "plugin_id");
  f.field(&R::status, "status");
}

KALVEX_RECORD_FIELDS(PairingRequestedPayload) {
  f.field(&R::code, "code");
  f.field(&R::platform_user_id, "platform_user_id");
  f.field(&R::platform_type, "platform_type");
  f.field(&R::display_name, "display_name");
  f.field(&R::expires_at, "expires_at");
}

KALVEX_RECORD_FIELDS(UserAuthorizedPayload) {
  f.field(&R::id, "id");
  f.field(&R::platform_user_id, "platform_user_id");
  f.field(&R::platform_type, "platform_type");
  f.field(&R::display_name, "display_name");
}

KALVEX_RECORD_FIELDS(PairingRequestResponse) {
  f.field(&R::code, "code");
  f.field(&R::platform_user_id, "platform_user_id");
  f.field(&R::platform_type, "platform_type");
  f.field(&R::display_name, "display_name");
  f.field(&R::requested_at, "requested_at");
  f.field(&R::expires_at, "expires_at");
}

KALVEX_RECORD_FIELDS(ChannelUserResponse) {
  f.field(&R::id, "id");
  f.field(&R::platform_user_id, "platform_user_id");
  f.field(&R::platform_type, "platform_type");
  f.field(&R::display_name, "display_name");
  f.field(&R::authorized_at, "authorized_at");
  f.field(&R::last_active, "last_active");
}

KALVEX_RECORD_FIELDS(ChannelSessionResponse) {
  f.field(&R::id, "id");
  f.field(&R::user_id, "user_id");
  f.field(&R::agent_type, "agent_type");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::workspace, "workspace");
  f.field(&R::chat_id, "chat_id");
  f.field(&R::created_at, "created_at");
  f.field(&R::last_activity, "last_activity");
}

KALVEX_RECORD_FIELDS(BridgeResponse) {
  f.field(&R::success, "success");
  f.field(&R::message, "message");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(TestPluginResponse) {
  f.field(&R::success, "success");
  f.field(&R::bot_username, "bot_username");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(ChannelAssistantSettingResponse) {
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::custom_agent_id, "custom_agent_id");
  f.field(&R::backend, "backend");
  f.field(&R::agent_type, "agent_type");
  f.field(&R::name, "name");
}

KALVEX_RECORD_FIELDS(ChannelDefaultModelSetting) {
  f.field(&R::id, "id");
  f.field(&R::use_model, "use_model");
}

KALVEX_RECORD_FIELDS(ChannelPlatformSettingsResponse) {
  f.field(&R::platform, "platform");
  f.field(&R::assistant, "assistant");
  f.field(&R::default_model, "default_model");
}

KALVEX_RECORD_FIELDS(EnablePluginRequest) {
  f.field(&R::plugin_id, "plugin_id");
  f.field(&R::config, "config");
}

KALVEX_RECORD_FIELDS(DisablePluginRequest) { f.field(&R::plugin_id, "plugin_id"); }

KALVEX_RECORD_FIELDS(TestPluginExtraConfig) {
  f.field(&R::app_id, "app_id");
  f.field(&R::app_secret, "app_secret");
}

KALVEX_RECORD_FIELDS(TestPluginRequest) {
  f.field(&R::plugin_id, "plugin_id");
  f.field(&R::token, "token");
  f.field(&R::extra_config, "extra_config");
}

KALVEX_RECORD_FIELDS(ApprovePairingRequest) { f.field(&R::code, "code"); }

KALVEX_RECORD_FIELDS(RejectPairingRequest) { f.field(&R::code, "code"); }

KALVEX_RECORD_FIELDS(RevokeUserRequest) { f.field(&R::user_id, "user_id"); }

KALVEX_RECORD_FIELDS(SyncChannelSettingsRequest) { f.field(&R::platform, "platform"); }

KALVEX_RECORD_FIELDS(ChannelAssistantSettingRequest) {
  f.deny_unknown_keys();
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::name, "name");
}

}  // namespace kalvex::api
