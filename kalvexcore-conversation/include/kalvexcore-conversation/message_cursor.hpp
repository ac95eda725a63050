#pragma once
// The opaque position a message page hands out in "oldest_cursor" and
// "newest_cursor" and takes back in "before" and "after": "v1." and the
// unpadded URL-safe base64 of {"created_at":<ms>,"id":"<message id>"}.
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvexcore_conversation::message_cursor {

std::expected<std::string, ConversationError> encode_message_cursor(const kalvex::db::MessagePageCursor& cursor);
// Every malformed text is BadRequest "invalid message cursor".
std::expected<kalvex::db::MessagePageCursor, ConversationError> decode_message_cursor(std::string_view text);

}  // namespace kalvexcore_conversation::message_cursor
