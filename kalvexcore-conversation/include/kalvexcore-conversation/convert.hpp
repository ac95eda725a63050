#pragma once
// A stored conversation row as the API shows it.
#include <expected>
#include <filesystem>

#include "api-types/conversation.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvexcore_conversation::convert {

// The row's extra without "preset_context" and "preset_rules", plus
// "is_temporary_workspace" (its "workspace" lies under `work_dir`). An extra,
// model or enum text that does not read is Internal.
std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response(
    const kalvex::db::ConversationRow& row, const std::filesystem::path& work_dir);
// The same with the extra already parsed (the row's extra text is not read).
std::expected<kalvex::api::ConversationResponse, ConversationError> row_to_response_with_extra(
    const kalvex::db::ConversationRow& row, kalvex::json extra, const std::filesystem::path& work_dir);


// A stored type text; Internal "Invalid enum value '<text>': <reason>".
std::expected<kalvex::AgentType, ConversationError> string_to_agent_type(const std::string& text);

// A stored message in full. An enum or content text that does not read is
// Internal.
std::expected<kalvex::api::MessageResponse, ConversationError> row_to_message_response(kalvex::db::MessageRow row);
// A stored message of a page, the same but for the content's form: content
// already in the record writer's form is passed on as it is. With `compact`,
// the long texts of tool messages over 64 KiB are cut to 4096 characters and
// object contents that were cut get a "_compact" mark; `marked` tells whether
// the content answered carries {"_compact": {"truncated": true}}.
std::expected<kalvex::api::MessagePageItem, ConversationError> row_to_page_item(kalvex::db::MessageRow&& row,
                                                                              bool compact, bool& marked);
inline constexpr std::size_t kCompactContentThreshold = 65536;
inline constexpr std::size_t kCompactPreviewChars = 4096;

std::expected<kalvex::api::ConversationArtifactResponse, ConversationError> row_to_artifact_response(
    kalvex::db::ConversationArtifactRow row);
std::expected<kalvex::api::MessageSearchItem, ConversationError> search_row_to_item(
    kalvex::db::MessageSearchRow row, const std::filesystem::path& work_dir);

// The visible words of a message content: its texts joined and their white
// space collapsed, or the raw text collapsed when that gives nothing.
std::string extract_preview_text(std::string_view content);
// Cuts every text longer than 4096 characters (code points) in place; sets
// `truncated` when it cut one.
void truncate_large_strings(kalvex::json& value, bool& truncated);

}  // namespace kalvexcore_conversation::convert

namespace kalvexcore_conversation {

// Makes "cron_job_id" and "cronJobId" of an extra object agree ("cron_job_id"
// wins); true when it changed the value.
bool backfill_cron_job_id_alias(kalvex::json& extra);

// A trigger message of the old form seen as an artifact (nothing is stored).
std::expected<kalvex::api::ConversationArtifactResponse, ConversationError> legacy_cron_trigger_to_artifact(
    const kalvex::db::MessageRow& message);

}  // namespace kalvexcore_conversation
