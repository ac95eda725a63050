#include "api-types/conversation.hpp"

#include <algorithm>

namespace kalvex {
// The two list answers of the conversation routes; their tables are compiled here once.
template const record::RecordInfo& kalvex_record_info(record::Tag<PaginatedResult<api::ConversationResponse>>);
template const record::RecordInfo& kalvex_record_info(record::Tag<PaginatedResult<api::MessageSearchItem>>);
}  // namespace kalvex

namespace kalvex::api {

KALVEX_RECORD_FIELDS(ToolGroupEntry) {
  f.field(&R::call_id, "call_id");
  f.field(&R::name, "name");
  f.field(&R::status, "status");
  f.field(&R::description, "description").null_when_absent();
}

KALVEX_RECORD_FIELDS(ConversationAssistantIdentityResponse) {
  f.field(&R::id, "id");
  f.field(&R::source, "source");
  f.field(&R::name, "name");
  f.field(&R::avatar, "avatar");
  f.field(&R::backend, "backend");
}

KALVEX_RECORD_FIELDS(ConversationRuntimeSummary) {
  f.field(&R::state, "state");
  f.field(&R::can_send_message, "can_send_message");
  f.field(&R::has_task, "has_task");
  f.field(&R::task_status, "task_status").null_when_absent();
  f.field(&R::is_processing, "is_processing");
  f.field(&R::pending_confirmations, "pending_confirmations");
  f.field(&R::turn_id, "turn_id").null_when_absent();
}

KALVEX_RECORD_FIELDS(ConversationResponse) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::type, "type");
  f.field(&R::model, "model");
  f.field(&R::status, "status");
  f.field(&R::runtime, "runtime");
  f.field(&R::source, "source");
  f.field(&R::pinned, "pinned");
  f.field(&R::pinned_at, "pinned_at");
  f.field(&R::channel_chat_id, "channel_chat_id");
  f.field(&R::assistant, "assistant");
  f.field(&R::created_at, "created_at");
  f.field(&R::modified_at, "modified_at");
  f.field(&R::extra, "extra");
}

template <class Content>
const record::RecordInfo& kalvex_record_info(record::Tag<BasicMessageResponse<Content>>) {
  using R = BasicMessageResponse<Content>;
  return record::describe_once<R>("MessageResponse", [](record::Builder<R>& f) {
    f.field(&R::id, "id");
    f.field(&R::conversation_id, "conversation_id");
    f.field(&R::msg_id, "msg_id").null_when_absent();
    f.field(&R::type, "type");
    f.field(&R::content, "content");
    f.field(&R::position, "position").null_when_absent();
    f.field(&R::status, "status").null_when_absent();
    f.field(&R::hidden, "hidden");
    f.field(&R::created_at, "created_at");
  });
}
template const record::RecordInfo& kalvex_record_info(record::Tag<MessageResponse>);
template const record::RecordInfo& kalvex_record_info(record::Tag<MessagePageItem>);

KALVEX_RECORD_FIELDS(MessageListResponse) {
  f.field(&R::items, "items");
  f.field(&R::oldest_cursor, "oldest_cursor").null_when_absent();
  f.field(&R::newest_cursor, "newest_cursor").null_when_absent();
  f.field(&R::has_more_before, "has_more_before");
  f.field(&R::has_more_after, "has_more_after");
}

KALVEX_RECORD_FIELDS(MessageSearchItem) {
  f.field(&R::message_id, "message_id");
  f.field(&R::message_type, "message_type");
  f.field(&R::message_created_at, "message_created_at");
  f.field(&R::preview_text, "preview_text");
  f.field(&R::conversation, "conversation");
}

KALVEX_RECORD_FIELDS(SendMessageResponse) {
  f.field(&R::msg_id, "msg_id");
  f.field(&R::turn_id, "turn_id");
  f.field(&R::runtime, "runtime");
}

KALVEX_RECORD_FIELDS(CancelConversationResponse) { f.field(&R::runtime, "runtime"); }

KALVEX_RECORD_FIELDS(EnsureConversationRuntimeResponse) {
  f.field(&R::recovered, "recovered");
  f.field(&R::config_options, "config_options");
  f.field(&R::runtime, "runtime");
}

KALVEX_RECORD_FIELDS(ActiveCountResponse) { f.field(&R::count, "count"); }

KALVEX_RECORD_FIELDS(ConversationArtifactResponse) {
  f.field(&R::id, "id");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::cron_job_id, "cron_job_id").null_when_absent();
  f.field(&R::kind, "kind");
  f.field(&R::status, "status");
  f.field(&R::payload, "payload");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
}

KALVEX_RECORD_FIELDS(ConversationMcpStatus) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::status, "status");
  f.field(&R::reason, "reason");
}

KALVEX_RECORD_FIELDS(AssistantConversationOverridesRequest) {
  f.field(&R::model, "model");
  f.field(&R::model_selection, "model_selection");
  f.field(&R::permission, "permission");
  f.field(&R::thought_level, "thought_level");
  f.field(&R::skill_ids, "skill_ids");
  f.field(&R::disabled_builtin_skill_ids, "disabled_builtin_skill_ids");
  f.field(&R::mcp_ids, "mcp_ids");
}

KALVEX_RECORD_FIELDS(AssistantConversationRequest) {
  f.field(&R::id, "id");
  f.field(&R::locale, "locale");
  f.field(&R::conversation_overrides, "conversation_overrides");
}

KALVEX_RECORD_FIELDS(CreateConversationRequest) {
  f.field(&R::type, "type");
  f.field(&R::name, "name");
  f.field(&R::model, "model");
  f.field(&R::assistant, "assistant");
  f.field(&R::source, "source");
  f.field(&R::channel_chat_id, "channel_chat_id");
  f.field(&R::extra, "extra").last_key_wins();
}

KALVEX_RECORD_FIELDS(UpdateConversationRequest) {
  f.field(&R::name, "name");
  f.field(&R::pinned, "pinned");
  f.field(&R::model, "model");
  f.field(&R::extra, "extra").last_key_wins();
}

KALVEX_RECORD_FIELDS(CloneConversationRequest) { f.field(&R::conversation, "conversation"); }

KALVEX_RECORD_FIELDS(SendMessageRequest) {
  f.field(&R::content, "content");
  f.field(&R::files, "files").defaulted();
  f.field(&R::inject_skills, "inject_skills").defaulted();
  f.field(&R::hidden, "hidden").defaulted();
}

KALVEX_RECORD_FIELDS(CancelConversationRequest) { f.field(&R::turn_id, "turn_id"); }

KALVEX_RECORD_FIELDS(UpdateConversationArtifactRequest) { f.field(&R::status, "status"); }

KALVEX_RECORD_FIELDS(ListConversationsQuery) {
  f.field(&R::cursor, "cursor");
  f.field(&R::limit, "limit");
  f.field(&R::source, "source");
  f.field(&R::cron_job_id, "cron_job_id");
  f.field(&R::pinned, "pinned");
}

KALVEX_RECORD_FIELDS(ListMessagesQuery) {
  f.field(&R::limit, "limit");
  f.field(&R::before, "before");
  f.field(&R::after, "after");
  f.field(&R::anchor_message_id, "anchor_message_id");
  f.field(&R::content_mode, "content_mode");
}

std::uint32_t ListMessagesQuery::page_size() const {
  if (!limit || *limit == 0) return kDefaultPageSize;
  return std::min(*limit, kMaxPageSize);
}

bool ListMessagesQuery::compact_content() const { return content_mode == "compact"; }

std::expected<void, ApiError> ListMessagesQuery::check_anchors() const {
  const int given = int(before.has_value()) + int(after.has_value()) + int(anchor_message_id.has_value());
  if (given > 1) return std::unexpected(ApiError::bad_request("before, after, and anchor_message_id are mutually exclusive"));
  return {};
}

KALVEX_RECORD_FIELDS(SearchMessagesQuery) {
  f.field(&R::keyword, "keyword");
  f.field(&R::page, "page");
  f.field(&R::page_size, "page_size");
}

}  // namespace kalvex::api
