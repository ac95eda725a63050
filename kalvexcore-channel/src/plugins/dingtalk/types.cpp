#include "kalvexcore-channel/plugins/dingtalk/types.hpp"

#include <atomic>

#include "../task_support.hpp"
#include "kalvexcore-channel/plugins/lark/helpers.hpp"
#include "kalvexcore-channel/plugins/lark/types.hpp"

namespace kalvex::channel::dingtalk {

KALVEX_RECORD_FIELDS(StreamSubscription) {
  f.field(&R::type, "type");
  f.field(&R::topic, "topic");
}
KALVEX_RECORD_FIELDS(RegisterStreamRequest) {
  f.field(&R::client_id, "clientId");
  f.field(&R::client_secret, "clientSecret");
  f.field(&R::subscriptions, "subscriptions");
  f.field(&R::ua, "ua");
}
KALVEX_RECORD_FIELDS(RegisterStreamResponse) {
  f.field(&R::endpoint, "endpoint");
  f.field(&R::ticket, "ticket");
}
KALVEX_RECORD_FIELDS(StreamHeaders) {
  f.field(&R::content_type, "contentType");
  f.field(&R::message_id, "messageId");
  f.field(&R::topic, "topic");
}
KALVEX_RECORD_FIELDS(StreamFrame) {
  f.field(&R::type, "type");
  f.field(&R::headers, "headers").defaulted();
  f.field(&R::data, "data");
}
KALVEX_RECORD_FIELDS(AckHeaders) {
  f.field(&R::content_type, "contentType");
  f.field(&R::message_id, "messageId");
}
KALVEX_RECORD_FIELDS(StreamAck) {
  f.field(&R::code, "code");
  f.field(&R::headers, "headers");
  f.field(&R::message, "message");
  f.field(&R::data, "data");
}
KALVEX_RECORD_FIELDS(SystemEvent) {
  f.field(&R::code, "code");
  f.field(&R::message, "message");
}
KALVEX_RECORD_FIELDS(TextPayload) { f.field(&R::content, "content"); }
KALVEX_RECORD_FIELDS(AtUser) {
  f.field(&R::dingtalk_id, "dingtalkId");
  f.field(&R::staff_id, "staffId");
}
KALVEX_RECORD_FIELDS(BotMessageCallback) {
  f.field(&R::conversation_id, "conversationId");
  f.field(&R::msg_id, "msgId");
  f.field(&R::msgtype, "msgtype");
  f.field(&R::text, "text");
  f.field(&R::sender_id, "senderId");
  f.field(&R::sender_nick, "senderNick");
  f.field(&R::sender_staff_id, "senderStaffId");
  f.field(&R::session_webhook, "sessionWebhook");
  f.field(&R::session_webhook_expired_time, "sessionWebhookExpiredTime");
  f.field(&R::conversation_type, "conversationType");
  f.field(&R::is_in_at_list, "isInAtList");
  f.field(&R::at_users, "atUsers");
  f.field(&R::create_at, "createAt");
  f.field(&R::robot_code, "robotCode");
}
KALVEX_RECORD_FIELDS(CardPrivateData) {
  f.field(&R::action_ids, "actionIds");
  f.field(&R::params, "params");
}
KALVEX_RECORD_FIELDS(CardActionCallback) {
  f.field(&R::card_private_data, "cardPrivateData");
  f.field(&R::content, "content");
  f.field(&R::user_id, "userId");
  f.field(&R::open_conversation_id, "openConversationId");
}
KALVEX_RECORD_FIELDS(AccessTokenRequest) {
  f.field(&R::app_key, "appKey");
  f.field(&R::app_secret, "appSecret");
}
KALVEX_RECORD_FIELDS(AccessTokenResponse) {
  f.field(&R::access_token, "accessToken");
  f.field(&R::expire_in, "expireIn");
  f.field(&R::errcode, "errcode");
  f.field(&R::errmsg, "errmsg");
}
KALVEX_RECORD_FIELDS(RobotInfoResponse) {
  f.field(&R::nick, "nick");
  f.field(&R::robot_user_id, "robotUserId");
}
KALVEX_RECORD_FIELDS(SpaceModel) { f.field(&R::support_forward, "supportForward"); }
KALVEX_RECORD_FIELDS(CardData) { f.field(&R::card_param_map, "cardParamMap"); }
KALVEX_RECORD_FIELDS(CreateCardInstanceRequest) {
  f.field(&R::card_template_id, "cardTemplateId");
  f.field(&R::out_track_id, "outTrackId");
  f.field(&R::callback_type, "callbackType");
  f.field(&R::card_data, "cardData");
  f.field(&R::im_group_open_space_model, "imGroupOpenSpaceModel");
  f.field(&R::im_robot_open_space_model, "imRobotOpenSpaceModel");
}
KALVEX_RECORD_FIELDS(SuccessResponse) { f.field(&R::success, "success"); }
KALVEX_RECORD_FIELDS(ImGroupDeliverModel) { f.field(&R::robot_code, "robotCode"); }
KALVEX_RECORD_FIELDS(ImRobotDeliverModel) { f.field(&R::space_type, "spaceType"); }
KALVEX_RECORD_FIELDS(DeliverCardRequest) {
  f.field(&R::out_track_id, "outTrackId");
  f.field(&R::open_space_id, "openSpaceId");
  f.field(&R::user_id_type, "userIdType");
  f.field(&R::im_group_open_deliver_model, "imGroupOpenDeliverModel");
  f.field(&R::im_robot_open_deliver_model, "imRobotOpenDeliverModel");
}
KALVEX_RECORD_FIELDS(DeliverCardResponse) {
  f.field(&R::success, "success");
  f.field(&R::result, "result");
}
KALVEX_RECORD_FIELDS(UpdateCardRequest) {
  f.field(&R::out_track_id, "outTrackId");
  f.field(&R::card_data, "cardData");
}
KALVEX_RECORD_FIELDS(StreamingWriteRequest) {
  f.field(&R::out_track_id, "outTrackId");
  f.field(&R::key, "key");
  f.field(&R::content, "content");
  f.field(&R::is_full, "isFull");
  f.field(&R::is_finalize, "isFinalize");
  f.field(&R::is_error, "isError");
  f.field(&R::guid, "guid");
}
KALVEX_RECORD_FIELDS(SendRobotMessageRequest) {
  f.field(&R::msg_key, "msgKey");
  f.field(&R::msg_param, "msgParam");
  f.field(&R::robot_code, "robotCode");
  f.field(&R::open_conversation_id, "openConversationId");
  f.field(&R::user_ids, "userIds");
}
KALVEX_RECORD_FIELDS(SendRobotMessageResponse) { f.field(&R::process_query_key, "processQueryKey"); }

// The callback text is the one the Lark cards carry.
std::optional<DingtalkCallback> parse_dingtalk_callback(std::string_view data) {
  auto parsed = lark::parse_lark_callback(data);
  if (!parsed) return std::nullopt;
  return DingtalkCallback{std::move(parsed->category), std::move(parsed->action), std::move(parsed->params)};
}

std::string format_dingtalk_callback(std::string_view action, const std::optional<ParamMap>& params) {
  return lark::button_callback_data(ActionButton{{}, std::string(action), params});
}

namespace {
std::atomic<std::uint64_t> g_card_counter{0};
std::atomic<std::uint64_t> g_guid_counter{0};
}  // namespace

std::string generate_out_track_id() {
  return "kalvex_" + std::to_string(plugins::unix_millis()) + "_" + std::to_string(g_card_counter.fetch_add(1));
}

std::string generate_guid() {
  return std::to_string(plugins::unix_millis()) + "_" + std::to_string(g_guid_counter.fetch_add(1));
}

bool is_out_track_id(std::string_view id) { return id.starts_with("kalvex_"); }

StreamAck build_ack(std::string message_id) {
  return StreamAck{200, AckHeaders{"application/json", std::move(message_id)}, "OK", R"({"response":"SUCCESS"})"};
}

std::pair<MessageContentType, std::string> extract_message_content(std::string_view msgtype,
                                                                   const BotMessageCallback& message) {
  if (msgtype == "text") {
    std::string text = message.text && message.text->content ? *message.text->content : std::string();
    const auto kind = !text.empty() && text.front() == '/' ? MessageContentType::Command : MessageContentType::Text;
    return {kind, std::move(text)};
  }
  if (msgtype == "picture") return {MessageContentType::Image, "[Picture]"};
  if (msgtype == "file") return {MessageContentType::File, "[File]"};
  if (msgtype == "audio") return {MessageContentType::Audio, "[Audio]"};
  if (msgtype == "video") return {MessageContentType::Video, "[Video]"};
  return {MessageContentType::Text, "[Unsupported message type: " + std::string(msgtype) + "]"};
}

std::string truncate_message(std::string_view text) { return lark::truncate_message(text); }

}  // namespace kalvex::channel::dingtalk
