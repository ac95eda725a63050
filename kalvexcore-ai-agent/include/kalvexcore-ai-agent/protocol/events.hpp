#pragma once
// AgentStreamEvent: what every agent back end reports during a turn. Its JSON
// form is {"type": kind, "data": payload}; events are turned into in-memory
// JSON values, so the text finally written lists members in key order.
// Payload members marked "null when absent" are always written; the others
// are left out when absent.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/agent_error.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvexcore_ai_agent::protocol {

using kalvex::json;

struct StartEventData {
  std::optional<std::string> session_id;  // null when absent
  friend bool operator==(const StartEventData&, const StartEventData&) = default;
};
KALVEX_RECORD(StartEventData);

struct TextEventData {
  std::string content;
  friend bool operator==(const TextEventData&, const TextEventData&) = default;
};
KALVEX_RECORD(TextEventData);

enum class TipType { Error, Info, Success, Warning };
KALVEX_ENUM(TipType, "error", "info", "success", "warning");

struct TipsEventData {
  std::string content;
  TipType type = TipType::Info;
  std::optional<std::string> code;
  std::optional<json> params;
  friend bool operator==(const TipsEventData&, const TipsEventData&) = default;
};
KALVEX_RECORD(TipsEventData);

// The tool statuses and group entries of the stream are the ones stored with
// conversation messages.
using kalvex::api::ToolCallStatus;
using kalvex::api::ToolGroupEntry;

struct ToolCallEventData {
  std::string call_id;
  std::string name;
  json args;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<json> input;
  std::optional<std::string> output;
  std::optional<std::string> description;
  friend bool operator==(const ToolCallEventData&, const ToolCallEventData&) = default;
};
KALVEX_RECORD(ToolCallEventData);

enum class AcpToolCallSessionUpdateKind { ToolCall, ToolCallUpdate };
KALVEX_ENUM(AcpToolCallSessionUpdateKind, "tool_call", "tool_call_update");

enum class AcpToolCallStatus { Pending, InProgress, Completed, Failed };
KALVEX_ENUM(AcpToolCallStatus, "pending", "in_progress", "completed", "failed");

// The protocol's ten tool kinds fold onto these three.
enum class AcpToolCallKind { Read, Edit, Execute };
KALVEX_ENUM(AcpToolCallKind, "read", "edit", "execute");

enum class AcpToolCallTextBlockType { Text };
KALVEX_ENUM(AcpToolCallTextBlockType, "text");

struct AcpToolCallTextBlock {
  AcpToolCallTextBlockType type = AcpToolCallTextBlockType::Text;
  std::string text;
  friend bool operator==(const AcpToolCallTextBlock&, const AcpToolCallTextBlock&) = default;
};
KALVEX_RECORD(AcpToolCallTextBlock);

struct AcpToolCallContentText {
  AcpToolCallTextBlock content;
  friend bool operator==(const AcpToolCallContentText&, const AcpToolCallContentText&) = default;
};
KALVEX_RECORD(AcpToolCallContentText);

struct AcpToolCallContentDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  friend bool operator==(const AcpToolCallContentDiff&, const AcpToolCallContentDiff&) = default;
};
KALVEX_RECORD(AcpToolCallContentDiff);

using AcpToolCallContentItem = std::variant<AcpToolCallContentText, AcpToolCallContentDiff>;
KALVEX_UNION(AcpToolCallContentItem, "type", "content", "diff");

struct AcpToolCallLocationItem {
  std::string path;
  friend bool operator==(const AcpToolCallLocationItem&, const AcpToolCallLocationItem&) = default;
};
KALVEX_RECORD(AcpToolCallLocationItem);

struct AcpToolCallUpdateData {
  AcpToolCallSessionUpdateKind session_update = AcpToolCallSessionUpdateKind::ToolCall;  // "sessionUpdate"
  std::string tool_call_id;
  std::optional<AcpToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<AcpToolCallKind> kind;
  std::optional<json> raw_input;   // "rawInput"
  std::optional<json> raw_output;  // "rawOutput"
  std::optional<std::vector<AcpToolCallContentItem>> content;
  std::optional<std::vector<AcpToolCallLocationItem>> locations;
  friend bool operator==(const AcpToolCallUpdateData&, const AcpToolCallUpdateData&) = default;
};
KALVEX_RECORD(AcpToolCallUpdateData);

struct AcpToolCallEventData {
  std::string session_id;
  AcpToolCallUpdateData update;
  std::optional<json> meta;  // "_meta"
  friend bool operator==(const AcpToolCallEventData&, const AcpToolCallEventData&) = default;
};
KALVEX_RECORD(AcpToolCallEventData);

struct AgentStatusEventData {
  std::string backend;
  std::string status;
  std::optional<std::string> agent_name;  // null when absent
  std::optional<std::string> session_id;  // null when absent
  friend bool operator==(const AgentStatusEventData&, const AgentStatusEventData&) = default;
};
KALVEX_RECORD(AgentStatusEventData);

struct ThinkingEventData {
  std::string content;
  std::optional<std::string> subject;     // null when absent
  std::optional<std::uint64_t> duration;  // null when absent
  std::optional<std::string> status;      // null when absent
  friend bool operator==(const ThinkingEventData&, const ThinkingEventData&) = default;
};
KALVEX_RECORD(ThinkingEventData);

struct PlanEventData {
  std::optional<std::string> session_id;  // null when absent
  std::vector<json> entries;
  friend bool operator==(const PlanEventData&, const PlanEventData&) = default;
};
KALVEX_RECORD(PlanEventData);

enum class AcpPermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
KALVEX_ENUM(AcpPermissionOptionKind, "allow_once", "allow_always", "reject_once", "reject_always");

struct AcpPermissionToolCall {
  std::string tool_call_id;
  std::optional<AcpToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<AcpToolCallKind> kind;
  std::optional<json> raw_input;
  std::optional<json> raw_output;
  std::optional<std::vector<AcpToolCallContentItem>> content;
  std::optional<std::vector<AcpToolCallLocationItem>> locations;
  std::optional<json> meta;  // "_meta"
  friend bool operator==(const AcpPermissionToolCall&, const AcpPermissionToolCall&) = default;
};
KALVEX_RECORD(AcpPermissionToolCall);

struct AcpPermissionOptionData {
  std::string option_id;
  std::string name;
  AcpPermissionOptionKind kind = AcpPermissionOptionKind::AllowOnce;
  std::optional<json> meta;  // "_meta"
  friend bool operator==(const AcpPermissionOptionData&, const AcpPermissionOptionData&) = default;
};
KALVEX_RECORD(AcpPermissionOptionData);

struct AcpPermissionRequestData {
  std::string session_id;
  AcpPermissionToolCall tool_call;
  std::vector<AcpPermissionOptionData> options;
  std::optional<json> meta;  // "_meta"

  // The confirmation the user answers: id and call id are the tool call id,
  // the description comes from the raw input, one option per agent option.
  kalvex::Confirmation to_confirmation() const;

  friend bool operator==(const AcpPermissionRequestData&, const AcpPermissionRequestData&) = default;
};
KALVEX_RECORD(AcpPermissionRequestData);

// An ACP agent's permission request, or a confirmation that a back end holds
// itself; written without a tag of its own.
struct AcpPermissionEventData {
  std::variant<AcpPermissionRequestData, kalvex::Confirmation> form;
  kalvex::Confirmation confirmation() const;
  friend bool operator==(const AcpPermissionEventData&, const AcpPermissionEventData&) = default;
};

struct SkillSuggestEventData {
  std::optional<std::string> cron_job_id;  // null when absent
  std::string name;
  std::string description;
  std::optional<std::string> skill_content;  // null when absent
  friend bool operator==(const SkillSuggestEventData&, const SkillSuggestEventData&) = default;
};
KALVEX_RECORD(SkillSuggestEventData);

struct CronTriggerEventData {
  std::string cron_job_id;
  std::string cron_job_name;
  std::int64_t triggered_at = 0;
  friend bool operator==(const CronTriggerEventData&, const CronTriggerEventData&) = default;
};
KALVEX_RECORD(CronTriggerEventData);

struct AvailableCommandsEventData {
  std::vector<acp::AvailableCommand> commands;
  friend bool operator==(const AvailableCommandsEventData&, const AvailableCommandsEventData&) = default;
};
KALVEX_RECORD(AvailableCommandsEventData);

struct FinishEventData {
  std::optional<std::string> session_id;  // null when absent
  friend bool operator==(const FinishEventData&, const FinishEventData&) = default;
};
KALVEX_RECORD(FinishEventData);

struct SessionAssignedEventData {
  std::string session_id;
  friend bool operator==(const SessionAssignedEventData&, const SessionAssignedEventData&) = default;
};
KALVEX_RECORD(SessionAssignedEventData);

enum class AgentStreamEventKind {
  Start,
  Content,
  Tips,
  ToolCall,
  AcpToolCall,
  ToolGroup,
  AgentStatus,
  Thinking,
  Plan,
  Permission,
  AcpPermission,
  SkillSuggest,
  CronTrigger,
  AcpModelInfo,
  AcpModeInfo,
  AcpConfigOption,
  AcpSessionInfo,
  AcpContextUsage,
  AcpPromptHookWarning,
  SlashCommandsUpdated,
  AvailableCommands,
  Finish,
  Error,
  System,
  RequestTrace,
  SessionAssigned,
};
KALVEX_ENUM(AgentStreamEventKind, "start", "content", "tips", "tool_call", "acp_tool_call", "tool_group",
            "agent_status", "thinking", "plan", "permission", "acp_permission", "skill_suggest", "cron_trigger",
            "acp_model_info", "acp_mode_info", "acp_config_option", "acp_session_info", "acp_context_usage",
            "acp_prompt_hook_warning", "slash_commands_updated", "available_commands", "finish", "error", "system",
            "request_trace", "session_assigned");

// One event: the alternative's index is its kind. The kinds that carry any
// JSON value hold it unchanged, null included.
class AgentStreamEvent {
 public:
  using Kind = AgentStreamEventKind;
  using Data = std::variant<StartEventData,               // start
                            TextEventData,                // content
                            TipsEventData,                // tips
                            ToolCallEventData,            // tool_call
                            AcpToolCallEventData,         // acp_tool_call
                            std::vector<ToolGroupEntry>,  // tool_group
                            AgentStatusEventData,         // agent_status
                            ThinkingEventData,            // thinking
                            PlanEventData,                // plan
                            json,                         // permission
                            AcpPermissionEventData,       // acp_permission
                            SkillSuggestEventData,        // skill_suggest
                            CronTriggerEventData,         // cron_trigger
                            json,                         // acp_model_info
                            json,                         // acp_mode_info
                            json,                         // acp_config_option
                            json,                         // acp_session_info
                            json,                         // acp_context_usage
                            json,                         // acp_prompt_hook_warning
                            json,                         // slash_commands_updated
                            AvailableCommandsEventData,   // available_commands
                            FinishEventData,              // finish
                            kalvex::api::AgentStreamErrorData,  // error
                            json,                         // system
                            json,                         // request_trace
                            SessionAssignedEventData>;    // session_assigned

  AgentStreamEvent() : data_(std::in_place_index<0>) {}

  // Made in place: a stream is mostly small events, each made once.
  template <Kind K, class T>
  static AgentStreamEvent make(T&& payload) {
    return AgentStreamEvent(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<T>(payload));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  std::string_view type_name() const { return kalvex::enum_text(kind()); }

  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<std::size_t>(K)>(data_);
  }
  template <Kind K>
  const auto* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&data_);
  }
  const Data& data() const { return data_; }

  // {"data": payload, "type": kind}
  json to_json() const;

  friend bool operator==(const AgentStreamEvent&, const AgentStreamEvent&) = default;

 private:
  template <std::size_t I, class T>
  AgentStreamEvent(std::in_place_index_t<I> at, T&& payload) : data_(at, std::forward<T>(payload)) {}

  Data data_;
};

}  // namespace kalvexcore_ai_agent::protocol

namespace kalvex::record {

template <>
struct Codec<kalvexcore_ai_agent::protocol::AcpPermissionEventData> {
  static void write(const kalvexcore_ai_agent::protocol::AcpPermissionEventData& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::protocol::AcpPermissionEventData& v, json& out);
};

// Written only: the text is that of the in-memory value (keys in order).
template <>
struct Codec<kalvexcore_ai_agent::protocol::AgentStreamEvent> {
  static void write(const kalvexcore_ai_agent::protocol::AgentStreamEvent& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::protocol::AgentStreamEvent& v, json& out);
};

}  // namespace kalvex::record
