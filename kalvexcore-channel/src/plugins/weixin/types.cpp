#include "kalvexcore-channel/plugins/weixin/types.hpp"

namespace kalvex::channel::weixin {

KALVEX_RECORD_FIELDS(BaseInfo) {}
KALVEX_RECORD_FIELDS(GetUpdatesRequest) {
  f.field(&R::get_updates_buf, "get_updates_buf");
  f.field(&R::base_info, "base_info");
}
KALVEX_RECORD_FIELDS(SendTextItem) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(SendMessageItem) {
  f.field(&R::type, "type");
  f.field(&R::text_item, "text_item");
}
KALVEX_RECORD_FIELDS(SendMessageMsg) {
  f.field(&R::to_user_id, "to_user_id");
  f.field(&R::client_id, "client_id");
  f.field(&R::message_type, "message_type");
  f.field(&R::message_state, "message_state");
  f.field(&R::item_list, "item_list");
  f.field(&R::context_token, "context_token");
}
KALVEX_RECORD_FIELDS(SendMessageRequest) {
  f.field(&R::msg, "msg");
  f.field(&R::base_info, "base_info");
}
KALVEX_RECORD_FIELDS(TextItem) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(VoiceItem) { f.field(&R::text, "text"); }
KALVEX_RECORD_FIELDS(MediaEncryptInfo) {
  f.field(&R::encrypt_query_param, "encrypt_query_param");
  f.field(&R::aes_key, "aes_key");
}
KALVEX_RECORD_FIELDS(MediaItemData) {
  f.field(&R::media, "media");
  f.field(&R::aeskey, "aeskey");
  f.field(&R::file_name, "file_name");
}
KALVEX_RECORD_FIELDS(WeixinRawItem) {
  f.field(&R::type, "type");
  f.field(&R::text_item, "text_item");
  f.field(&R::voice_item, "voice_item");
  f.field(&R::image_item, "image_item");
  f.field(&R::file_item, "file_item");
}
KALVEX_RECORD_FIELDS(WeixinRawMessage) {
  f.field(&R::from_user_id, "from_user_id");
  f.field(&R::context_token, "context_token");
  f.field(&R::msg_id, "msg_id");
  f.field(&R::item_list, "item_list");
}
KALVEX_RECORD_FIELDS(GetUpdatesResponse) {
  f.field(&R::ret, "ret");
  f.field(&R::errcode, "errcode");
  f.field(&R::errmsg, "errmsg");
  f.field(&R::msgs, "msgs");
  f.field(&R::get_updates_buf, "get_updates_buf");
}
KALVEX_RECORD_FIELDS(QrCodeData) {
  f.field(&R::qrcode, "qrcode");
  f.field(&R::qrcode_img_content, "qrcode_img_content");
}
KALVEX_RECORD_FIELDS(QrCodeStatusData) {
  f.field(&R::status, "status");
  f.field(&R::bot_token, "bot_token");
  f.field(&R::ilink_bot_id, "ilink_bot_id");
  f.field(&R::baseurl, "baseurl");
}

}  // namespace kalvex::channel::weixin
