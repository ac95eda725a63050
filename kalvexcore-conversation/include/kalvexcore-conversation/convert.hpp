#pragma once
// A stored conversation row as the API shows it.
#include <expected>
#include <filesystem>

#include "api-types/conversation.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"

namespace kalvexcore_conversation::convert {

// The row's extra without "preset_context" and "preset_rules", plus
// "is_temporary_workspace" (its "workspace" lies under `work_dir`). An extra,
// model or enum text that does not read is Internal.
std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response(
    const kalvex::db::ConversationRow& row, const std::filesystem::path& work_dir);
// The same with the extra already parsed (the row's extra text is not read).
std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response_with_extra(
    const kalvex::db::ConversationRow& row, kalvex::json extra, const std::filesystem::path& work_dir);

}  // namespace kalvexcore_conversation::convert
