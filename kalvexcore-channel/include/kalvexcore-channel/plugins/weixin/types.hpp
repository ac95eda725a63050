#pragma once
// The WeChat iLink bot API records: the bodies the plugin writes (getupdates,
// sendmessage) and the replies it reads (updates, messages and their items,
// the login QR code and its status, the envelope those may come in). Every
// member of a reply is optional; null reads as absent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::weixin {

// ---- requests

// Always the empty object.
struct BaseInfo {};
KALVEX_RECORD(BaseInfo);

struct GetUpdatesRequest {
  std::string get_updates_buf;
  BaseInfo base_info;
};
KALVEX_RECORD(GetUpdatesRequest);

struct SendTextItem {
  std::string text;
};
KALVEX_RECORD(SendTextItem);

struct SendMessageItem {
  std::int32_t type = 1;
  std::optional<SendTextItem> text_item;
};
KALVEX_RECORD(SendMessageItem);

struct SendMessageMsg {
  std::string to_user_id;
  std::string client_id;
  std::int32_t message_type = 2;
  std::int32_t message_state = 2;
  std::vector<SendMessageItem> item_list;
  std::optional<std::string> context_token;  // left out when there is none
};
KALVEX_RECORD(SendMessageMsg);

struct SendMessageRequest {
  SendMessageMsg msg;
  BaseInfo base_info;
};
KALVEX_RECORD(SendMessageRequest);

// ---- replies

struct TextItem {
  std::optional<std::string> text;
};
KALVEX_RECORD(TextItem);

struct VoiceItem {
  std::optional<std::string> text;
};
KALVEX_RECORD(VoiceItem);

// Read so that replies holding media parse; nothing uses them.
struct MediaEncryptInfo {
  std::optional<std::string> encrypt_query_param;
  std::optional<std::string> aes_key;
};
KALVEX_RECORD(MediaEncryptInfo);

struct MediaItemData {
  std::optional<MediaEncryptInfo> media;
  std::optional<std::string> aeskey;
  std::optional<std::string> file_name;
};
KALVEX_RECORD(MediaItemData);

struct WeixinRawItem {
  std::optional<std::int32_t> type;  // 1 text, 3 voice; 2 and 4 carry media
  std::optional<TextItem> text_item;
  std::optional<VoiceItem> voice_item;
  std::optional<MediaItemData> image_item;
  std::optional<MediaItemData> file_item;
};
KALVEX_RECORD(WeixinRawItem);

struct WeixinRawMessage {
  std::optional<std::string> from_user_id;  // the sender, and the chat to answer
  std::optional<std::string> context_token;
  std::optional<std::string> msg_id;
  std::optional<std::vector<WeixinRawItem>> item_list;
};
KALVEX_RECORD(WeixinRawMessage);

struct GetUpdatesResponse {
  std::optional<std::int32_t> ret;
  std::optional<std::int32_t> errcode;
  std::optional<std::string> errmsg;
  std::optional<std::vector<WeixinRawMessage>> msgs;
  std::optional<std::string> get_updates_buf;
};
KALVEX_RECORD(GetUpdatesResponse);

struct QrCodeData {
  std::optional<std::string> qrcode;  // the ticket whose status is polled
  std::optional<std::string> qrcode_img_content;
};
KALVEX_RECORD(QrCodeData);

struct QrCodeStatusData {
  std::optional<std::string> status;  // "wait", "scaned", "expired", "confirmed"
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> baseurl;
};
KALVEX_RECORD(QrCodeStatusData);

// The envelope the service may wrap the QR records in.
template <class T>
struct ILinkResponse {
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<T> data;
};
template <class T>
const record::RecordInfo& kalvex_record_info(record::Tag<ILinkResponse<T>>) {
  return record::describe_once<ILinkResponse<T>>("ILinkResponse", [](record::Builder<ILinkResponse<T>>& f) {
    f.field(&ILinkResponse<T>::code, "code");
    f.field(&ILinkResponse<T>::msg, "msg");
    f.field(&ILinkResponse<T>::data, "data");
  });
}

// A whole reply body as T, read in one pass: one value and white space, a
// declared key twice or a value of the wrong type anywhere fails all of it;
// undeclared keys are skipped whatever they hold.
template <class T>
std::expected<T, JsonReadError> read_reply(std::string_view body) {
  return from_json_text<T>(body, TextReadOptions{});
}

}  // namespace kalvex::channel::weixin
