#pragma once
// The one catalogue of the ten team tools: names, command-line words,
// permissions, the texts language models read and the input schemas. The tool
// server, the `team` command-line fallback, the runtime team-tools routes, the
// team service and the role prompts all derive from this table, so a change
// to a tool is a change here alone.
//
// Beside it: the runtime team-tools request and the envelope that both the
// runtime routes and the command-line fallback answer with.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// The ten tools, in table order.
enum class TeamToolName : std::uint8_t {
  Members,
  SendMessage,
  TaskCreate,
  TaskUpdate,
  TaskList,
  ListAssistants,
  DescribeAssistant,
  SpawnAgent,
  RenameAgent,
  ShutdownAgent,
};
KALVEX_ENUM(TeamToolName, "team_members", "team_send_message", "team_task_create", "team_task_update",
            "team_task_list", "team_list_assistants", "team_describe_assistant", "team_spawn_agent",
            "team_rename_agent", "team_shutdown_agent");
inline constexpr std::size_t kTeamToolCount = 10;

// The tool whose text is exactly `text` (no case folding, no trimming).
std::optional<TeamToolName> parse_team_tool_name(std::string_view text);

// Who may call a tool: any member of the team, or only its lead.
enum class TeamToolPermission : std::uint8_t { AnyTeamAgent, LeadOnly };
KALVEX_ENUM(TeamToolPermission, "any_team_agent", "lead_only");

// The calling member's role as far as the tools are concerned.
enum class TeamToolRole : std::uint8_t { Lead, Teammate };
KALVEX_ENUM(TeamToolRole, "lead", "teammate");

// How a member reaches the tools: the team tool server, or the command-line
// fallback.
enum class TeamToolTransport : std::uint8_t { Mcp, CliAssumed };
KALVEX_ENUM(TeamToolTransport, "mcp", "cli_assumed");

// Failure kinds of a team tool call.
enum class TeamToolErrorCode : std::uint8_t {
  UnknownTool,
  SchemaValidationFailed,
  PermissionDenied,
  TeamNotFound,
  ConversationNotFound,
  AgentNotFound,
  NotInTeam,
  TransportUnavailable,
  RuntimeContextMissing,
  RuntimeAuthFailed,
};
KALVEX_ENUM(TeamToolErrorCode, "unknown_tool", "schema_validation_failed", "permission_denied", "team_not_found",
            "conversation_not_found", "agent_not_found", "not_in_team", "transport_unavailable",
            "runtime_context_missing", "runtime_auth_failed");

// The HTTP status with which the runtime team-tools routes answer a call that
// failed with `code`.
std::uint16_t team_tool_error_status(TeamToolErrorCode code);

// ---------------------------------------------------------------------------
// The table.

// One row; every text is a constant of the program.
struct TeamToolSpec {
  TeamToolName name = TeamToolName::Members;
  TeamToolPermission permission = TeamToolPermission::AnyTeamAgent;
  std::span<const std::string_view> cli_command;  // the words after `team`
  std::string_view description;                   // what language models read
  std::string_view when;                          // a short hint of when to use it
  std::string_view input_summary;
  json input_schema;  // an object schema, built anew for every call of tool_specs()
};

// The ten rows in table order.
std::vector<TeamToolSpec> tool_specs();

// An owned copy of one row. Its JSON form has exactly these keys.
struct TeamToolDescriptor {
  std::string name;
  TeamToolPermission permission = TeamToolPermission::AnyTeamAgent;
  std::string description;
  json input_schema;
  std::vector<std::string> cli_command;
  std::string when;
  std::string input_summary;
  friend bool operator==(const TeamToolDescriptor&, const TeamToolDescriptor&) = default;
};
KALVEX_RECORD(TeamToolDescriptor);

// One descriptor per row, in table order.
std::vector<TeamToolDescriptor> team_tool_descriptors();

// The descriptor whose name equals `name` byte for byte.
std::optional<TeamToolDescriptor> team_tool_descriptor(std::string_view name);

// All ten for the lead; for a teammate only those open to any member, in
// table order.
std::vector<TeamToolDescriptor> team_tool_descriptors_for_role(TeamToolRole role);

// The tool of the first row whose command words equal `words` (same count,
// each word byte for byte), or none.
std::optional<TeamToolName> tool_name_for_cli_path(std::span<const std::string> words);

// ---------------------------------------------------------------------------
// The runtime team-tools endpoint and the command-line envelope.

// The body the command-line fallback posts to run one tool.
struct TeamToolRuntimeCallRequest {
  TeamToolName tool = TeamToolName::Members;
  json arguments;  // a missing key reads as null
  friend bool operator==(const TeamToolRuntimeCallRequest&, const TeamToolRuntimeCallRequest&) = default;
};
KALVEX_RECORD(TeamToolRuntimeCallRequest);

struct TeamToolCliMeta {
  std::uint32_t schema_version = 1;
  std::optional<std::string> command;  // the command line answered, e.g. "team context"
  friend bool operator==(const TeamToolCliMeta&, const TeamToolCliMeta&) = default;
};
KALVEX_RECORD(TeamToolCliMeta);

// One failed team tool call.
struct TeamToolErrorPayload {
  TeamToolErrorCode code = TeamToolErrorCode::UnknownTool;
  std::string message;
  std::optional<json> details;  // a held null is written as null

  // A payload with that code and message and no details.
  static TeamToolErrorPayload make(TeamToolErrorCode code, std::string message);
  // The same payload with `details` set, replacing any details set before.
  TeamToolErrorPayload with_details(json value) const&;
  TeamToolErrorPayload with_details(json value) &&;

  friend bool operator==(const TeamToolErrorPayload&, const TeamToolErrorPayload&) = default;
};
KALVEX_RECORD(TeamToolErrorPayload);

// The team context of a calling conversation (the `team context` command).
struct TeamToolContextResponse {
  bool in_team = false;
  std::string conversation_id;
  std::optional<std::string> team_id;
  std::optional<std::string> team_name;
  std::optional<std::string> slot_id;
  std::optional<TeamToolRole> role;
  std::optional<std::string> agent_name;
  std::optional<TeamToolTransport> transport;
  std::vector<std::string> allowed_tools;  // names from team_tool_descriptors_for_role, in table order
  friend bool operator==(const TeamToolContextResponse&, const TeamToolContextResponse&) = default;
};
KALVEX_RECORD(TeamToolContextResponse);

// The answer of the runtime endpoint and the one object the command-line
// fallback prints: "success" with "data", or "success" false with "error".
template <class T = json>
struct TeamToolCliEnvelope {
  bool success = false;
  std::optional<T> data;
  std::optional<TeamToolErrorPayload> error;
  TeamToolCliMeta meta;

  static TeamToolCliEnvelope ok(T value, std::optional<std::string> command = std::nullopt) {
    TeamToolCliEnvelope e;
    e.success = true;
    e.data = std::move(value);
    e.meta.command = std::move(command);
    return e;
  }
  static TeamToolCliEnvelope failure(TeamToolErrorPayload payload, std::optional<std::string> command = std::nullopt) {
    TeamToolCliEnvelope e;
    e.success = false;
    e.error = std::move(payload);
    e.meta.command = std::move(command);
    return e;
  }

  friend bool operator==(const TeamToolCliEnvelope&, const TeamToolCliEnvelope&) = default;
};

template <class T>
const record::RecordInfo& kalvex_record_info(record::Tag<TeamToolCliEnvelope<T>>) {
  return record::describe_once<TeamToolCliEnvelope<T>>(
      "TeamToolCliEnvelope", [](record::Builder<TeamToolCliEnvelope<T>>& f) {
        using R = TeamToolCliEnvelope<T>;
        f.field(&R::success, "success");
        f.field(&R::data, "data");
        f.field(&R::error, "error");
        f.field(&R::meta, "meta");
      });
}

extern template struct TeamToolCliEnvelope<json>;
extern template struct TeamToolCliEnvelope<TeamToolContextResponse>;
extern template const record::RecordInfo& kalvex_record_info(record::Tag<TeamToolCliEnvelope<json>>);
extern template const record::RecordInfo& kalvex_record_info(
    record::Tag<TeamToolCliEnvelope<TeamToolContextResponse>>);

// Compact JSON text (as written by the record writers) laid out one member per
// line, two spaces per level, ": " after each key; key order is kept.
std::string indent_compact_json(std::string_view compact);

// The envelope as the command-line fallback prints it: indented, keys in
// declaration order, one line feed after the closing brace.
template <class T>
std::string team_tool_cli_text(const TeamToolCliEnvelope<T>& envelope) {
  std::string out = indent_compact_json(to_json_text(envelope));
  out += '\n';
  return out;
}

}  // namespace kalvex::api
