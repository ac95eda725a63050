#include "kalvexcore-conversation/message_cursor.hpp"

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/record_sequence.hpp"

namespace kalvexcore_conversation::message_cursor {

namespace {

constexpr std::string_view kCursorPrefix = "v1.";

struct MessageCursorV1 {
  std::int64_t created_at = 0;
  std::string id;
};
KALVEX_RECORD(MessageCursorV1);
KALVEX_RECORD_FIELDS(MessageCursorV1) {
  f.field(&R::created_at, "created_at");
  f.field(&R::id, "id");
}

ConversationError invalid_cursor() { return ConversationError::bad_request("invalid message cursor"); }

}  // namespace

std::expected<std::string, ConversationError> encode_message_cursor(const kalvex::db::MessagePageCursor& cursor) {
  std::string body;
  try {
    body = kalvex::to_json_text(MessageCursorV1{cursor.created_at, cursor.id});
  } catch (const std::exception& e) {
    return std::unexpected(ConversationError::internal(std::string("Failed to encode message cursor: ") + e.what()));
  }
  return std::string(kCursorPrefix) + kalvex::base64::encode_url(body);
}

std::expected<kalvex::db::MessagePageCursor, ConversationError> decode_message_cursor(std::string_view text) {
  if (!text.starts_with(kCursorPrefix)) return std::unexpected(invalid_cursor());
  auto bytes = kalvex::base64::decode_url(text.substr(kCursorPrefix.size()));
  if (!bytes) return std::unexpected(invalid_cursor());
  // The object form goes through the strict text reader (repeated members,
  // trailing text); the [created_at, id] form through the sequence reader.
  const auto first = bytes->find_first_not_of(" \t\r\n");
  std::expected<MessageCursorV1, kalvex::JsonReadError> read = std::unexpected(kalvex::JsonReadError{});
  if (first != std::string::npos && (*bytes)[first] == '[') {
    try {
      read = kalvex::from_json_object_or_sequence<MessageCursorV1>(kalvex::json::parse(*bytes));
    } catch (const kalvex::json::exception&) {
      return std::unexpected(invalid_cursor());
    }
  } else {
    read = kalvex::from_json_text<MessageCursorV1>(*bytes);
  }
  if (!read || read->id.empty()) return std::unexpected(invalid_cursor());
  return kalvex::db::MessagePageCursor{std::move(read->id), read->created_at};
}

}  // namespace kalvexcore_conversation::message_cursor
