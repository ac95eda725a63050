#pragma once
// The JSON records of the DingTalk stream mode and open API, and the
// callback text of the AI card's buttons (the form the Lark cards use too).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-channel/types.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::dingtalk {

// Frames, their payloads and replies are read in one pass: keys a record does
// not declare are skipped with whatever they hold, however often they come; a
// declared key given twice fails; nesting deeper than 128 levels fails.
inline constexpr TextReadOptions kDingtalkRead{.max_depth = 128};
template <class T>
std::expected<T, JsonReadError> read_dingtalk(std::string_view text) {
  return from_json_text<T>(text, kDingtalkRead);
}

// ---- stream mode

struct StreamSubscription {
  std::string type;
  std::string topic;
};
KALVEX_RECORD(StreamSubscription);

struct RegisterStreamRequest {
  std::string client_id;
  std::string client_secret;
  std::vector<StreamSubscription> subscriptions;
  std::optional<std::string> ua;
};
KALVEX_RECORD(RegisterStreamRequest);

struct RegisterStreamResponse {
  std::string endpoint;
  std::string ticket;
};
KALVEX_RECORD(RegisterStreamResponse);

struct StreamHeaders {
  std::optional<std::string> content_type;
  std::optional<std::string> message_id;
  std::optional<std::string> topic;
};
KALVEX_RECORD(StreamHeaders);

struct StreamFrame {
  std::string type;
  StreamHeaders headers;  // absent: every header absent; null fails
  std::optional<std::string> data;
};
KALVEX_RECORD(StreamFrame);

struct AckHeaders {
  std::string content_type;
  std::string message_id;
};
KALVEX_RECORD(AckHeaders);

struct StreamAck {
  std::int64_t code = 200;
  AckHeaders headers;
  std::string message;
  std::string data;
};
KALVEX_RECORD(StreamAck);

struct SystemEvent {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};
KALVEX_RECORD(SystemEvent);

struct TextPayload {
  std::optional<std::string> content;
};
KALVEX_RECORD(TextPayload);

struct AtUser {
  std::optional<std::string> dingtalk_id;
  std::optional<std::string> staff_id;
};
KALVEX_RECORD(AtUser);

struct BotMessageCallback {
  std::optional<std::string> conversation_id;
  std::optional<std::string> msg_id;
  std::optional<std::string> msgtype;
  std::optional<TextPayload> text;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_nick;
  std::optional<std::string> sender_staff_id;
  std::optional<std::string> session_webhook;
  std::optional<std::int64_t> session_webhook_expired_time;
  std::optional<std::string> conversation_type;
  std::optional<bool> is_in_at_list;
  std::optional<std::vector<AtUser>> at_users;
  std::optional<std::int64_t> create_at;
  std::optional<std::string> robot_code;
};
KALVEX_RECORD(BotMessageCallback);

struct CardPrivateData {
  std::optional<std::vector<std::string>> action_ids;
  std::optional<json> params;
};
KALVEX_RECORD(CardPrivateData);

struct CardActionCallback {
  std::optional<CardPrivateData> card_private_data;
  std::optional<std::string> content;
  std::optional<std::string> user_id;
  std::optional<std::string> open_conversation_id;
};
KALVEX_RECORD(CardActionCallback);

// ---- open API

struct AccessTokenRequest {
  std::string app_key;
  std::string app_secret;
};
KALVEX_RECORD(AccessTokenRequest);

struct AccessTokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::int64_t> expire_in;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
};
KALVEX_RECORD(AccessTokenResponse);

struct RobotInfoResponse {
  std::optional<std::string> nick;
  std::optional<std::string> robot_user_id;
};
KALVEX_RECORD(RobotInfoResponse);

struct SpaceModel {
  bool support_forward = true;
};
KALVEX_RECORD(SpaceModel);

struct CardData {
  std::optional<json> card_param_map;
};
KALVEX_RECORD(CardData);

struct CreateCardInstanceRequest {
  std::string card_template_id;
  std::string out_track_id;
  std::string callback_type;
  CardData card_data;
  std::optional<SpaceModel> im_group_open_space_model;
  std::optional<SpaceModel> im_robot_open_space_model;
};
KALVEX_RECORD(CreateCardInstanceRequest);

struct SuccessResponse {
  std::optional<bool> success;
};
KALVEX_RECORD(SuccessResponse);

struct ImGroupDeliverModel {
  std::string robot_code;
};
KALVEX_RECORD(ImGroupDeliverModel);

struct ImRobotDeliverModel {
  std::string space_type;
};
KALVEX_RECORD(ImRobotDeliverModel);

struct DeliverCardRequest {
  std::string out_track_id;
  std::string open_space_id;
  std::uint8_t user_id_type = 1;
  std::optional<ImGroupDeliverModel> im_group_open_deliver_model;
  std::optional<ImRobotDeliverModel> im_robot_open_deliver_model;
};
KALVEX_RECORD(DeliverCardRequest);

struct DeliverCardResponse {
  std::optional<bool> success;
  std::optional<json> result;
};
KALVEX_RECORD(DeliverCardResponse);

struct UpdateCardRequest {
  std::string out_track_id;
  CardData card_data;
};
KALVEX_RECORD(UpdateCardRequest);

struct StreamingWriteRequest {
  std::string out_track_id;
  std::string key = "msgContent";
  std::string content;
  bool is_full = true;
  bool is_finalize = false;
  bool is_error = false;
  std::string guid;
};
KALVEX_RECORD(StreamingWriteRequest);

struct SendRobotMessageRequest {
  std::string msg_key = "sampleMarkdown";
  std::string msg_param;
  std::string robot_code;
  std::optional<std::string> open_conversation_id;
  std::optional<std::vector<std::string>> user_ids;
};
KALVEX_RECORD(SendRobotMessageRequest);

struct SendRobotMessageResponse {
  std::optional<std::string> process_query_key;
};
KALVEX_RECORD(SendRobotMessageResponse);

// ---- values

struct DingtalkCallback {
  std::string category;
  std::string action;
  std::optional<ParamMap> params;
  friend bool operator==(const DingtalkCallback&, const DingtalkCallback&) = default;
};
std::optional<DingtalkCallback> parse_dingtalk_callback(std::string_view data);
std::string format_dingtalk_callback(std::string_view action, const std::optional<ParamMap>& params);

// "kalvex_<ms>_<n>": the ids of AI cards; "<ms>_<n>": streaming write ids.
std::string generate_out_track_id();
std::string generate_guid();
bool is_out_track_id(std::string_view id);

StreamAck build_ack(std::string message_id);
// The text and kind of a robot message.
std::pair<MessageContentType, std::string> extract_message_content(std::string_view msgtype,
                                                                   const BotMessageCallback& message);
// At most 4000 UTF-8 bytes, cut at a character boundary to 3997 and "...".
std::string truncate_message(std::string_view text);

}  // namespace kalvex::channel::dingtalk
