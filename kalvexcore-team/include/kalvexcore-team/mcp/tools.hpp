#pragma once
// The ten team tools behind one dispatch: the permission check, the argument
// records with the reader's texts, and the operations, run on behalf of one
// member slot of a live team. Results are pretty JSON texts; every failure is
// a ToolCallError made from its text. The team service is reached through a
// weak handle on the narrow TeamToolService, upgraded per use, so a call
// never keeps a stopped service alive.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team.hpp"
#include "api-types/team_tools.hpp"
#include "kalvexcore-team-prompts/role_prompt.hpp"
#include "kalvexcore-team/scheduler.hpp"
#include "kalvexcore-team/work_source.hpp"

namespace kalvexcore_team {

// A tool operation's failure before it is given a code: the text, and the
// details the public classification finds for exactly that text.
struct ToolCallError {
  std::string message;
  std::optional<kalvex::json> details;

  static ToolCallError from_message(std::string message);
  friend bool operator==(const ToolCallError&, const ToolCallError&) = default;
};

// One assistant a team may spawn: the record the lead's prompt lists too.
using AvailableAssistant = kalvexcore_team_prompts::AvailableAssistant;

// The recipient's slot right after a message was queued for it.
struct AgentMessageQueueResult {
  kalvex::api::TeamSlotWorkPayload target;
  std::optional<std::string> team_run_id;
};

// What the tools need of the team service and its live sessions. Each
// operation finds the team's live session itself and fails with "Session not
// found: {}" (the team id) when there is none.
class TeamToolService {
 public:
  template <class T>
  using Result = boost::asio::awaitable<TeamResult<T>>;
  virtual ~TeamToolService() = default;

  // Mailbox, mirror, queued work and wake-up of one recipient.
  virtual Result<AgentMessageQueueResult> send_agent_message_from_agent(std::string team_id, std::string from_slot_id,
                                                                        std::string to_slot_id, std::string message,
                                                                        std::optional<std::vector<std::string>> files) = 0;
  virtual Result<void> wake_leader_after_recovery_message(std::string team_id, std::string sender_slot_id,
                                                          WorkSource source) = 0;
  // The "shutdown_request" mail and the target's queued work.
  virtual Result<void> shutdown_agent_in_session(std::string team_id, std::string requester_slot_id,
                                                 std::string target_slot_id, std::optional<std::string> reason) = 0;
  // The owner of the team's live session, none without one.
  virtual std::optional<std::string> get_session_user_id(const std::string& team_id) const = 0;
  virtual Result<void> remove_agent(std::string user_id, std::string team_id, std::string slot_id) = 0;
  virtual Result<void> rename_agent(std::string user_id, std::string team_id, std::string slot_id,
                                    std::string new_name) = 0;
  virtual Result<std::vector<AvailableAssistant>> list_team_selectable_assistants() = 0;
  // The pretty JSON description of one spawnable assistant.
  virtual Result<std::string> describe_assistant(std::string assistant_id, std::string locale) = 0;
  // The lead's spawn of a teammate in the team's live session.
  virtual Result<TeamAgent> spawn_agent_in_session(std::string team_id, std::string caller_slot_id, std::string name,
                                                   std::string assistant_id) = 0;
};

struct TeamToolOptions {
  // Between a teammate's "shutdown_approved" and its removal.
  std::chrono::milliseconds shutdown_cleanup_delay{500};
};

// The inputs of one call.
struct ToolCallInputs {
  std::shared_ptr<TeammateManager> roster;
  std::weak_ptr<TeamToolService> service;
  std::string team_id;
  std::string caller_slot_id;
  TeammateRole caller_role = TeammateRole::Teammate;
  TeamToolOptions options;
};

namespace mcp {

// ---------------------------------------------------------------------------
// Argument records. Each reads from an object (the records marked strict
// refuse unknown keys and name the ones they take) or positionally from an
// array of the fields in this order.

struct SendMessageInput {
  std::string to;
  std::string message;
  std::vector<std::string> files;  // missing: empty; null is refused
};

struct TaskCreateInput {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};

struct TaskUpdateInput {
  std::string task_id;
  std::optional<std::string> status;  // any text; the tool reads it
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};

// One status text, or a list of them (chosen by the JSON value's shape).
struct TaskListStatusInput {
  std::vector<std::string> statuses;
  bool list = false;
  friend bool operator==(const TaskListStatusInput&, const TaskListStatusInput&) = default;
};

struct TaskListInput {  // strict
  std::optional<std::string> owner;
  std::optional<TaskListStatusInput> status;
  std::optional<bool> include_deleted;
  std::optional<std::int64_t> limit;
};

struct SpawnAgentInput {  // strict; assistant_id also read as "assistantId"
  std::string name;
  std::optional<std::string> assistant_id;
};

struct RenameAgentInput {
  std::string slot_id;
  std::string new_name;
};

struct ShutdownAgentInput {
  std::string slot_id;
  std::optional<std::string> reason;
};

KALVEX_RECORD(SendMessageInput);
KALVEX_RECORD(TaskCreateInput);
KALVEX_RECORD(TaskUpdateInput);
KALVEX_RECORD(TaskListInput);
KALVEX_RECORD(SpawnAgentInput);
KALVEX_RECORD(RenameAgentInput);
KALVEX_RECORD(ShutdownAgentInput);

// The reader's message on failure ("missing field `subject`", "unknown field
// `x`, expected one of …", "invalid length 1, expected struct … with 3 elements").
std::expected<SendMessageInput, std::string> read_send_message_input(const kalvex::json& arguments);
std::expected<TaskCreateInput, std::string> read_task_create_input(const kalvex::json& arguments);
std::expected<TaskUpdateInput, std::string> read_task_update_input(const kalvex::json& arguments);
std::expected<TaskListInput, std::string> read_task_list_input(const kalvex::json& arguments);
std::expected<SpawnAgentInput, std::string> read_spawn_agent_input(const kalvex::json& arguments);
std::expected<RenameAgentInput, std::string> read_rename_agent_input(const kalvex::json& arguments);
std::expected<ShutdownAgentInput, std::string> read_shutdown_agent_input(const kalvex::json& arguments);

// ---------------------------------------------------------------------------
// Writers and checks.

// "Unknown tool: {}" for a name outside the catalogue, "Only Lead can use {}"
// for a lead-only tool and a caller that is not the lead, else none.
std::optional<std::string> authorize_tool(bool caller_is_not_lead, std::string_view tool_name);

// {"assistant_id", "model", "name", "role", "slot_id", "status"}; an unset
// status is "idle".
kalvex::json agent_json(const TeamAgent& agent);

// Two-space indentation, keys in byte order, no final line break.
std::expected<std::string, ToolCallError> json_text(const kalvex::json& value);

// The task object of the create and update results.
kalvex::json task_json(const TeamTask& task);

struct TaskListFilters {
  std::optional<std::size_t> limit;  // 1 to 200
  std::optional<std::string> owner;
  std::optional<std::vector<TaskStatus>> statuses;  // never empty
  bool include_deleted = true;
  friend bool operator==(const TaskListFilters&, const TaskListFilters&) = default;
};
std::expected<TaskListFilters, ToolCallError> parse_task_list_filters(const kalvex::json& arguments);
std::expected<TaskStatus, ToolCallError> parse_task_status_arg(std::string_view text);

// The target text when it is some member's slot id, else the "Invalid agent
// target" text (naming "*" only when a broadcast is allowed).
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_agent_target(TeammateManager& roster,
                                                                                     std::string target,
                                                                                     bool broadcast_allowed);

// The permission check, then the tool's operation.
boost::asio::awaitable<std::expected<std::string, ToolCallError>> dispatch_tool(ToolCallInputs inputs,
                                                                                std::string tool_name,
                                                                                kalvex::json arguments);

}  // namespace mcp

}  // namespace kalvexcore_team

namespace kalvex::record {

// A string, or an array of strings; any other value is refused with
// "data did not match any variant of untagged enum TaskListStatusInput".
template <>
struct Codec<kalvexcore_team::mcp::TaskListStatusInput> {
  static bool read(const json& v, kalvexcore_team::mcp::TaskListStatusInput& out, ReadCtx& c);
};

}  // namespace kalvex::record
