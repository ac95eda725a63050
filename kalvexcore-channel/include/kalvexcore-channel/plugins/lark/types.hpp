#pragma once
// The JSON records the Lark plugin exchanges with the open platform and reads
// out of its event stream, the interactive card it answers with and the
// callback text of the card's buttons.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::lark {

// Replies, frame payloads and content texts are read in one pass: keys a
// record does not declare are skipped with whatever they hold, however often
// they come; a declared key given twice fails. (Event records are read from
// the envelope's parsed value instead, where a key given twice keeps its last.)
template <class T>
std::expected<T, JsonReadError> read_lark(std::string_view text) {
  return from_json_text<T>(text, TextReadOptions{});
}

// ---- requests (written)

struct TenantAccessTokenRequest {
  std::string app_id;
  std::string app_secret;
};
KALVEX_RECORD(TenantAccessTokenRequest);

struct WsEndpointRequest {
  std::string app_id;      // "AppID"
  std::string app_secret;  // "AppSecret"
};
KALVEX_RECORD(WsEndpointRequest);

struct SendCardRequest {
  std::string receive_id;
  std::string msg_type = "interactive";
  std::string content;  // the card's JSON text, sent as a string
};
KALVEX_RECORD(SendCardRequest);

struct UpdateCardRequest {
  std::string content;
};
KALVEX_RECORD(UpdateCardRequest);

// ---- replies (read)

struct GenericResponse {
  std::int32_t code = 0;
  std::string msg;
};
KALVEX_RECORD(GenericResponse);

struct TenantAccessTokenResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::int64_t> expire;
};
KALVEX_RECORD(TenantAccessTokenResponse);

struct BotInfoData {
  std::string app_name;
  std::string open_id;  // empty when absent
};
KALVEX_RECORD(BotInfoData);

struct BotInfoResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<BotInfoData> bot;
};
KALVEX_RECORD(BotInfoResponse);

struct SendMessageData {
  std::string message_id;
};
KALVEX_RECORD(SendMessageData);

struct SendMessageResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<SendMessageData> data;
};
KALVEX_RECORD(SendMessageResponse);

struct WsClientConfig {
  std::optional<std::int32_t> reconnect_count;
  std::optional<std::uint64_t> reconnect_interval;
  std::optional<std::uint64_t> reconnect_nonce;
  std::optional<std::uint64_t> ping_interval;
};
KALVEX_RECORD(WsClientConfig);

struct WsEndpointData {
  std::string url;  // "URL"
  std::optional<WsClientConfig> client_config;
};
KALVEX_RECORD(WsEndpointData);

struct WsEndpointResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<WsEndpointData> data;
};
KALVEX_RECORD(WsEndpointResponse);

// The payload of a pong: all four settings required.
struct PongPayload {
  std::uint64_t ping_interval = 0;
  std::int32_t reconnect_count = 0;
  std::uint64_t reconnect_interval = 0;
  std::uint64_t reconnect_nonce = 0;
};
KALVEX_RECORD(PongPayload);

// ---- event records (read from the parsed "event" member)

struct SenderIdContainer {
  std::string open_id;  // absent or null: empty
  std::string user_id;
  std::string union_id;
};
KALVEX_RECORD(SenderIdContainer);

struct MessageSender {
  SenderIdContainer sender_id;
  std::string sender_type;
  std::string tenant_key;
};
KALVEX_RECORD(MessageSender);

struct MentionId {
  std::string open_id;
  std::string user_id;
  std::string union_id;
};
KALVEX_RECORD(MentionId);

struct Mention {
  std::string key;
  MentionId id;
  std::string name;
};
KALVEX_RECORD(Mention);

struct MessageBody {
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string message_type;
  std::string content;
  std::optional<std::string> parent_id;
  std::optional<std::string> root_id;
  std::optional<std::string> create_time;
  std::optional<std::vector<Mention>> mentions;
};
KALVEX_RECORD(MessageBody);

struct MessageEvent {
  MessageSender sender;
  MessageBody message;
};
KALVEX_RECORD(MessageEvent);

using OperatorId = MentionId;

struct BotMenuOperator {
  OperatorId operator_id;
};
KALVEX_RECORD(BotMenuOperator);

struct BotMenuEvent {
  BotMenuOperator operator_;  // "operator"
  std::string event_key;
  std::optional<std::string> timestamp;
};
KALVEX_RECORD(BotMenuEvent);

struct CardOperator {
  std::string open_id;
  std::optional<std::string> user_id;
};
KALVEX_RECORD(CardOperator);

struct CardAction {
  std::string tag;
  std::optional<json> value;
};
KALVEX_RECORD(CardAction);

struct CardActionEvent {
  CardOperator operator_;  // "operator"
  CardAction action;
  std::optional<std::string> token;
  std::optional<std::string> open_message_id;
  std::optional<std::string> open_chat_id;
};
KALVEX_RECORD(CardActionEvent);

// ---- message content (each read from the "content" text)

struct TextContent {
  std::string text;
};
KALVEX_RECORD(TextContent);

struct ImageContent {
  std::string image_key;
};
KALVEX_RECORD(ImageContent);

struct AudioContent {
  std::string file_key;
};
KALVEX_RECORD(AudioContent);

struct FileContent {
  std::string file_key;
  std::optional<std::string> file_name;
};
KALVEX_RECORD(FileContent);

// ---- cards and callbacks

struct LarkCallback {
  std::string category;  // "chat", "system" or "platform"
  std::string action;
  std::optional<ParamMap> params;
  friend bool operator==(const LarkCallback&, const LarkCallback&) = default;
};

// category ":" action [":" k=v,k=v]; none for malformed text.
std::optional<LarkCallback> parse_lark_callback(std::string_view data);
// The callback text a button carries.
std::string button_callback_data(const ActionButton& button);
// The compact card text: one markdown element, then one action element with
// the buttons of every row when there is at least one.
std::string build_interactive_card(std::string_view text, const std::optional<ButtonRows>& buttons);

// The text, kind and attachments of a received message.
UnifiedMessageContent extract_message_content(std::string_view message_type, std::string_view content,
                                              const std::optional<std::vector<Mention>>& mentions);

}  // namespace kalvex::channel::lark
