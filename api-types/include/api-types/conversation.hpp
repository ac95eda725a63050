#pragma once
// Records of the conversation and message routes, the runtime summary attached
// to their answers and events, conversation artifacts, the MCP status list kept
// in a conversation's extra JSON, and the tool-group entries that make up the
// content of "tool_group" messages.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json_text.hpp"
#include "kalvexcore-common/pagination.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvex::api {

enum class ConversationRuntimeStateKind { Idle, Starting, Running, Cancelling, WaitingConfirmation };
KALVEX_ENUM(ConversationRuntimeStateKind, "idle", "starting", "running", "cancelling", "waiting_confirmation");

enum class ConversationArtifactKind { CronTrigger, SkillSuggest };
KALVEX_ENUM(ConversationArtifactKind, "cron_trigger", "skill_suggest");

enum class ConversationArtifactStatus { Active, Pending, Dismissed, Saved };
KALVEX_ENUM(ConversationArtifactStatus, "active", "pending", "dismissed", "saved");

enum class ConversationMcpStatusKind { Loaded, Failed, Unsupported };
KALVEX_ENUM(ConversationMcpStatusKind, "loaded", "failed", "unsupported");

// ---------------------------------------------------------------------------
// Tool groups. The stream events of the agent layer carry these entries; the
// content of a "tool_group" message is the list of them as a compact JSON
// array written in declaration order (to_json_text).

enum class ToolCallStatus { Running, Completed, Error };
KALVEX_ENUM(ToolCallStatus, "running", "completed", "error");

struct ToolGroupEntry {
  std::string call_id;
  std::string name;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<std::string> description;
  friend bool operator==(const ToolGroupEntry&, const ToolGroupEntry&) = default;
};
KALVEX_RECORD(ToolGroupEntry);

// ---------------------------------------------------------------------------
// Written records.

struct ConversationAssistantIdentityResponse {
  std::string id;
  std::string source;
  std::string name;
  std::string avatar;
  std::string backend;
  friend bool operator==(const ConversationAssistantIdentityResponse&,
                         const ConversationAssistantIdentityResponse&) = default;
};
KALVEX_RECORD(ConversationAssistantIdentityResponse);

// The live runtime view of one conversation. Placed as an optional into a
// JSON value, an absent summary becomes null.
struct ConversationRuntimeSummary {
  ConversationRuntimeStateKind state = ConversationRuntimeStateKind::Idle;
  bool can_send_message = false;
  bool has_task = false;
  std::optional<ConversationStatus> task_status;
  bool is_processing = false;
  std::uint64_t pending_confirmations = 0;
  std::optional<std::string> turn_id;
  friend bool operator==(const ConversationRuntimeSummary&, const ConversationRuntimeSummary&) = default;
};
KALVEX_RECORD(ConversationRuntimeSummary);

struct ConversationResponse {
  std::string id;
  std::string name;
  AgentType type = AgentType::Acp;
  std::optional<ProviderWithModel> model;
  ConversationStatus status = ConversationStatus::Pending;
  std::optional<ConversationRuntimeSummary> runtime;
  std::optional<ConversationSource> source;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::optional<std::string> channel_chat_id;
  std::optional<ConversationAssistantIdentityResponse> assistant;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  json extra;
  friend bool operator==(const ConversationResponse&, const ConversationResponse&) = default;
};
KALVEX_RECORD(ConversationResponse);

// A message as the routes answer it. Pages (up to 200 messages) carry the
// content as JsonText, so that a stored content already in written form goes
// out as it is; a single message carries the parsed value.
template <class Content>
struct BasicMessageResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  MessageType type = MessageType::Text;
  Content content;  // shaped by `type`
  std::optional<MessagePosition> position;
  std::optional<MessageStatus> status;
  bool hidden = false;
  std::int64_t created_at = 0;
  friend bool operator==(const BasicMessageResponse&, const BasicMessageResponse&) = default;
};
template <class Content>
const record::RecordInfo& kalvex_record_info(record::Tag<BasicMessageResponse<Content>>);
using MessageResponse = BasicMessageResponse<json>;
using MessagePageItem = BasicMessageResponse<JsonText>;
extern template const record::RecordInfo& kalvex_record_info(record::Tag<MessageResponse>);
extern template const record::RecordInfo& kalvex_record_info(record::Tag<MessagePageItem>);

// The cursors are opaque texts that the list route makes and takes back in
// ListMessagesQuery's `before` and `after`.
struct MessageListResponse {
  std::vector<MessagePageItem> items;
  std::optional<std::string> oldest_cursor;
  std::optional<std::string> newest_cursor;
  bool has_more_before = false;
  bool has_more_after = false;
  friend bool operator==(const MessageListResponse&, const MessageListResponse&) = default;
};
KALVEX_RECORD(MessageListResponse);

struct MessageSearchItem {
  std::string message_id;
  std::string message_type;  // the message type's text
  std::int64_t message_created_at = 0;
  std::string preview_text;
  ConversationResponse conversation;
  friend bool operator==(const MessageSearchItem&, const MessageSearchItem&) = default;
};
KALVEX_RECORD(MessageSearchItem);

using ConversationPage = PaginatedResult<ConversationResponse>;
using MessageSearchPage = PaginatedResult<MessageSearchItem>;

struct SendMessageResponse {
  std::string msg_id;
  std::string turn_id;
  ConversationRuntimeSummary runtime;
  friend bool operator==(const SendMessageResponse&, const SendMessageResponse&) = default;
};
KALVEX_RECORD(SendMessageResponse);

struct CancelConversationResponse {
  ConversationRuntimeSummary runtime;
  friend bool operator==(const CancelConversationResponse&, const CancelConversationResponse&) = default;
};
KALVEX_RECORD(CancelConversationResponse);

struct EnsureConversationRuntimeResponse {
  bool recovered = false;
  std::vector<AcpConfigOptionDto> config_options;  // the session settings the agent offers
  ConversationRuntimeSummary runtime;
  friend bool operator==(const EnsureConversationRuntimeResponse&, const EnsureConversationRuntimeResponse&) = default;
};
KALVEX_RECORD(EnsureConversationRuntimeResponse);

struct ActiveCountResponse {
  std::uint64_t count = 0;
  friend bool operator==(const ActiveCountResponse&, const ActiveCountResponse&) = default;
};
KALVEX_RECORD(ActiveCountResponse);

// An artifact route's answer and the payload of "conversation.artifact".
struct ConversationArtifactResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  ConversationArtifactKind kind = ConversationArtifactKind::CronTrigger;
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;
  json payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const ConversationArtifactResponse&, const ConversationArtifactResponse&) = default;
};
KALVEX_RECORD(ConversationArtifactResponse);

// One entry of the "mcp_statuses" list in a conversation's extra.
struct ConversationMcpStatus {
  std::string id;
  std::string name;
  ConversationMcpStatusKind status = ConversationMcpStatusKind::Loaded;
  std::optional<std::string> reason;
  friend bool operator==(const ConversationMcpStatus&, const ConversationMcpStatus&) = default;
};
KALVEX_RECORD(ConversationMcpStatus);

// ---------------------------------------------------------------------------
// Request bodies.

// Settings that replace the assistant's own for the new conversation; an
// absent list means no override, unlike an empty one.
struct AssistantConversationOverridesRequest {
  std::optional<std::string> model;
  std::optional<ModelSelection> model_selection;
  std::optional<std::string> permission;
  std::optional<std::string> thought_level;
  std::optional<std::vector<std::string>> skill_ids;
  std::optional<std::vector<std::string>> disabled_builtin_skill_ids;
  std::optional<std::vector<std::string>> mcp_ids;
  friend bool operator==(const AssistantConversationOverridesRequest&,
                         const AssistantConversationOverridesRequest&) = default;
};
KALVEX_RECORD(AssistantConversationOverridesRequest);

struct AssistantConversationRequest {
  std::string id;
  std::optional<std::string> locale;
  std::optional<AssistantConversationOverridesRequest> conversation_overrides;
  friend bool operator==(const AssistantConversationRequest&, const AssistantConversationRequest&) = default;
};
KALVEX_RECORD(AssistantConversationRequest);

struct CreateConversationRequest {
  std::optional<AgentType> type;
  std::optional<std::string> name;
  std::optional<ProviderWithModel> model;
  std::optional<AssistantConversationRequest> assistant;
  std::optional<ConversationSource> source;
  std::optional<std::string> channel_chat_id;
  json extra;  // required; null is a value here
  friend bool operator==(const CreateConversationRequest&, const CreateConversationRequest&) = default;
};
KALVEX_RECORD(CreateConversationRequest);

struct UpdateConversationRequest {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<ProviderWithModel> model;
  std::optional<json> extra;  // null reads as absent
  friend bool operator==(const UpdateConversationRequest&, const UpdateConversationRequest&) = default;
};
KALVEX_RECORD(UpdateConversationRequest);

struct CloneConversationRequest {
  CreateConversationRequest conversation;
  friend bool operator==(const CloneConversationRequest&, const CloneConversationRequest&) = default;
};
KALVEX_RECORD(CloneConversationRequest);

struct SendMessageRequest {
  std::string content;
  std::vector<std::string> files;  // paths of attached files
  std::vector<std::string> inject_skills;
  bool hidden = false;
  friend bool operator==(const SendMessageRequest&, const SendMessageRequest&) = default;
};
KALVEX_RECORD(SendMessageRequest);

struct CancelConversationRequest {
  std::string turn_id;
  friend bool operator==(const CancelConversationRequest&, const CancelConversationRequest&) = default;
};
KALVEX_RECORD(CancelConversationRequest);

struct UpdateConversationArtifactRequest {
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;
  friend bool operator==(const UpdateConversationArtifactRequest&, const UpdateConversationArtifactRequest&) = default;
};
KALVEX_RECORD(UpdateConversationArtifactRequest);

// ---------------------------------------------------------------------------
// Query strings.

struct ListConversationsQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> source;
  std::optional<std::string> cron_job_id;
  std::optional<bool> pinned;
  friend bool operator==(const ListConversationsQuery&, const ListConversationsQuery&) = default;
};
KALVEX_RECORD(ListConversationsQuery);

struct ListMessagesQuery {
  static constexpr std::uint32_t kDefaultPageSize = 50;
  static constexpr std::uint32_t kMaxPageSize = 200;

  std::optional<std::uint32_t> limit;
  std::optional<std::string> before;  // a cursor
  std::optional<std::string> after;   // a cursor
  std::optional<std::string> anchor_message_id;
  std::optional<std::string> content_mode;

  // `limit` when given and not 0, at most 200; otherwise 50.
  std::uint32_t page_size() const;
  // Whether tool messages are asked for in their compact form.
  bool compact_content() const;
  // At most one of before, after and anchor_message_id; more is a bad request.
  std::expected<void, ApiError> check_anchors() const;

  friend bool operator==(const ListMessagesQuery&, const ListMessagesQuery&) = default;
};
KALVEX_RECORD(ListMessagesQuery);

struct SearchMessagesQuery {
  std::string keyword;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  friend bool operator==(const SearchMessagesQuery&, const SearchMessagesQuery&) = default;
};
KALVEX_RECORD(SearchMessagesQuery);

}  // namespace kalvex::api

namespace kalvex {
extern template const record::RecordInfo& kalvex_record_info(record::Tag<PaginatedResult<api::ConversationResponse>>);
extern template const record::RecordInfo& kalvex_record_info(record::Tag<PaginatedResult<api::MessageSearchItem>>);
}  // namespace kalvex
