#pragma once
// The vocabulary of the IM channel layer: platforms, plugin and pairing
// states, the stored plugin configuration, the platform-neutral messages that
// plugins and the core exchange, and ChannelError, the one error of the layer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::channel {

enum class PluginType : std::uint8_t { Telegram, Lark, Dingtalk, Weixin, Slack, Discord };
std::string_view to_string(PluginType type);
// Exactly the six lower-case names; anything else (other case, blanks) is none.
std::optional<PluginType> plugin_type_from_str_opt(std::string_view text);

enum class PluginStatus : std::uint8_t { Created, Initializing, Ready, Starting, Running, Stopping, Stopped, Error };
std::string_view to_string(PluginStatus status);

enum class PairingStatus : std::uint8_t { Pending, Approved, Rejected, Expired };
std::string_view to_string(PairingStatus status);

enum class ConnectionMode : std::uint8_t { Polling, Webhook, Websocket };
std::string_view to_string(ConnectionMode mode);

// ---- stored configuration

// A missing field and an empty text are different states here; plugins treat
// both as missing. `extra` holds every other key of the object as given.
struct PluginCredentials {
  std::optional<std::string> token;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> encrypt_key;
  std::optional<std::string> verification_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> account_id;
  std::optional<std::string> bot_token;
  std::map<std::string, json> extra;

  bool none_set() const;
  friend bool operator==(const PluginCredentials&, const PluginCredentials&) = default;
};

struct PluginConfigOptions {
  std::optional<ConnectionMode> mode;
  std::optional<std::string> webhook_url;
  std::optional<std::uint32_t> rate_limit;
  std::optional<bool> require_mention;
  std::map<std::string, json> extra;
  friend bool operator==(const PluginConfigOptions&, const PluginConfigOptions&) = default;
};

struct PluginConfig {
  PluginCredentials credentials;
  std::optional<PluginConfigOptions> config;
  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};

// The reader's failure names the place and the reason, never a value: a
// configuration holds bot tokens.
using ConfigReadResult = std::expected<PluginConfig, std::string>;
// The whole text must be one value followed by blanks only; a named key given
// twice fails.
ConfigReadResult read_plugin_config_text(std::string_view text);
// From a value parsed before (which kept the last of repeated keys).
ConfigReadResult read_plugin_config_value(const json& value);
// {"credentials":{...},"config":null|{...}}, compact.
std::string write_plugin_config(const PluginConfig& config);

// ---- unified messages

enum class MessageContentType : std::uint8_t { Text, Image, File, Voice, Audio, Video, Sticker, Callback, Command };
enum class ActionCategory : std::uint8_t { Platform, System, Chat };
// "platform" and "chat"; every other text is System.
ActionCategory action_category_from_text(std::string_view text);
enum class ActionBehavior : std::uint8_t { Send = 0, Edit = 1, Notice = 2 };
enum class OutgoingMessageType : std::uint8_t { Interim, Reserved1, Reserved2, Final };
enum class ParseMode : std::uint8_t { Html, MarkdownV2, Markdown };
std::string_view to_string(ParseMode mode);

using ParamMap = std::map<std::string, std::string>;

struct UnifiedUser {
  std::string id;
  std::string display_name;
  std::optional<std::string> username;
};

struct UnifiedAttachment {
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};

struct UnifiedMessageContent {
  std::string text;
  std::optional<std::vector<UnifiedAttachment>> attachments;
  MessageContentType content_type = MessageContentType::Text;
};

struct ActionContext {
  std::string user_id;
  std::string chat_id;
  std::optional<std::string> message_id;
  PluginType platform = PluginType::Telegram;
};

struct UnifiedAction {
  std::string name;
  ActionCategory category = ActionCategory::System;
  ActionContext context;
  std::optional<ParamMap> params;
};

class InboundReceipt;

struct UnifiedIncomingMessage {
  std::string id;
  std::string chat_id;
  UnifiedUser user;
  UnifiedMessageContent content;
  std::optional<std::string> reply_to_id;
  std::optional<UnifiedAction> action;
  std::int64_t timestamp = 0;  // Unix seconds
  PluginType platform = PluginType::Telegram;
  // What the platform needs to deliver a reply to it later (WeChat's context
  // token); kept with the update.
  std::optional<std::string> context_token;
  // Set when the update behind it is kept in the inbound journal until handled.
  std::shared_ptr<const InboundReceipt> receipt = nullptr;
};

struct ActionButton {
  std::string label;
  std::string action;
  std::optional<ParamMap> params;
  friend bool operator==(const ActionButton&, const ActionButton&) = default;
};
using ButtonRows = std::vector<std::vector<ActionButton>>;

struct ActionResponse {
  std::optional<std::string> text;
  std::optional<ButtonRows> buttons;
  std::optional<ButtonRows> keyboard;
  std::optional<std::string> toast;  // a short notice, never sent as a message
  std::optional<std::string> edit_message_id;
  ActionBehavior behavior = ActionBehavior::Send;
  std::optional<ParseMode> parse_mode;
  friend bool operator==(const ActionResponse&, const ActionResponse&) = default;
};

struct UnifiedOutgoingMessage {
  OutgoingMessageType message_type = OutgoingMessageType::Interim;
  std::optional<std::string> text;
  std::optional<ButtonRows> buttons;
  std::optional<ButtonRows> keyboard;
  std::optional<std::string> reply_to_id;
  std::optional<bool> silent;
  std::optional<ParseMode> parse_mode;
  friend bool operator==(const UnifiedOutgoingMessage&, const UnifiedOutgoingMessage&) = default;
};

// ---- errors

class ChannelError {
 public:
  enum class Kind : std::uint8_t {
    PluginNotFound,
    InvalidPluginType,
    PluginAlreadyRunning,
    InvalidConfig,
    ConnectionFailed,
    PairingCodeNotFound,
    PairingCodeExpired,
    PairingAlreadyProcessed,
    UserNotFound,
    UserNotAuthorized,
    SessionNotFound,
    EncryptionFailed,
    DecryptionFailed,
    PlatformApi,
    MessageSendFailed,
    Db,
    Json,
  };

  ChannelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ChannelError(db::DbError error);  // NOLINT: a data-layer failure converts wherever it is passed on
  static ChannelError json(std::string text) { return ChannelError(Kind::Json, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried subject (for Db the data layer's own text).
  const std::string& text() const { return text_; }
  const std::optional<db::DbError>& db_error() const { return db_; }
  // The variant's template with the carried text.
  std::string to_string() const;
  ApiError to_api_error() const;
  // How long the platform asked to be left alone before the next try (its
  // flood control), when it said.
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  ChannelError&& with_retry_after(std::chrono::seconds wait) && {
    retry_after_ = wait;
    return std::move(*this);
  }

 private:
  Kind kind_;
  std::string text_;
  std::optional<db::DbError> db_;
  std::optional<std::chrono::seconds> retry_after_;
};

template <class T = void>
using ChannelResult = std::expected<T, ChannelError>;

// The mapping of data-layer failures of every channel route.
ApiError db_error_to_api_error(const db::DbError& error);

}  // namespace kalvex::channel
