#pragma once
// Records of the team routes under /api/teams, the "team." realtime events,
// team run progress, and the stored member record of a team.
//
// Two request bodies have readers written by hand: a member entry of a create
// request (TeamAgentInput) and the add-member body (AddAgentRequest). Both are
// first read in a strict JSON form (…Compat, refusing unknown keys) and then
// require a non-blank assistant id, which they keep trimmed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// ---------------------------------------------------------------------------
// Member role and status as the team service keeps them. Older stored member
// lists use other words for the same states, so reading accepts those too
// (and a refusal lists them); writing always uses the first text.

enum class TeammateRole : std::uint8_t { Lead, Teammate };
KALVEX_ENUM(TeammateRole, "lead", "teammate");
KALVEX_ENUM_READ_ALIASES(TeammateRole, {"leader", TeammateRole::Lead});
KALVEX_ENUM_REFUSAL_TEXTS(TeammateRole, "lead", "leader", "teammate");

enum class TeammateStatus : std::uint8_t { Idle, Working, Thinking, ToolUse, Completed, Error };
KALVEX_ENUM(TeammateStatus, "idle", "working", "thinking", "tool_use", "completed", "error");
KALVEX_ENUM_READ_ALIASES(TeammateStatus, {"pending", TeammateStatus::Idle}, {"active", TeammateStatus::Working},
                         {"failed", TeammateStatus::Error});
KALVEX_ENUM_REFUSAL_TEXTS(TeammateStatus, "idle", "pending", "active", "working", "thinking", "tool_use", "completed",
                          "error", "failed");

// ---------------------------------------------------------------------------
// Enumerations of team sessions, slots and runs.

// State of a team's live session.
enum class TeamSessionStatus : std::uint8_t { Starting, Ready, Failed, Stopped };
KALVEX_ENUM(TeamSessionStatus, "starting", "ready", "failed", "stopped");

// Step of a team session's start-up.
enum class TeamSessionPhase : std::uint8_t { LoadingTeam, StartingBridge, AttachingAgents, Recovering };
KALVEX_ENUM(TeamSessionPhase, "loading_team", "starting_bridge", "attaching_agents", "recovering");

// Work state of one member slot.
enum class TeamSlotWorkState : std::uint8_t { Idle, Queued, Starting, Running, Paused, Blocked };
KALVEX_ENUM(TeamSlotWorkState, "idle", "queued", "starting", "running", "paused", "blocked");

// Why queued work on a slot cannot start.
enum class TeamSlotBlockedReason : std::uint8_t { RuntimeStarting, RuntimeFailed, Removing, SessionStopped };
KALVEX_ENUM(TeamSlotBlockedReason, "runtime_starting", "runtime_failed", "removing", "session_stopped");

// State of a member's agent runtime.
enum class TeamAgentRuntimeStatus : std::uint8_t { Pending, Ready, Failed };
KALVEX_ENUM(TeamAgentRuntimeStatus, "pending", "ready", "failed");

// State of a team run, and of one member turn within it.
enum class TeamRunStatus : std::uint8_t { Accepted, Running, Cancelling, Completed, Cancelled, Failed };
KALVEX_ENUM(TeamRunStatus, "accepted", "running", "cancelling", "completed", "cancelled", "failed");

// Whether a run's or slot's target is the lead or a teammate.
enum class TeamRunTargetRole : std::uint8_t { Lead, Teammate };
KALVEX_ENUM(TeamRunTargetRole, "lead", "teammate");

// What started a run.
enum class TeamRunSource : std::uint8_t { UserMessage };
KALVEX_ENUM(TeamRunSource, "user_message");

// How a message to a team was taken in.
enum class TeamEnqueueStatus : std::uint8_t { Accepted, Queued, BlockedRuntimeStarting };
KALVEX_ENUM(TeamEnqueueStatus, "accepted", "queued", "blocked_runtime_starting");

// ---------------------------------------------------------------------------
// Request bodies.

// The strict JSON form of one member to create; unknown keys are refused.
struct TeamAgentInputCompat {
  std::optional<std::string> assistant_id;
  std::string name;
  std::string role;
  std::string model;
  std::optional<std::string> conversation_id;
  friend bool operator==(const TeamAgentInputCompat&, const TeamAgentInputCompat&) = default;
};
KALVEX_RECORD(TeamAgentInputCompat);

// One member of a team to create. Read through TeamAgentInputCompat; the
// assistant id is then required, trimmed and non-blank.
struct TeamAgentInput {
  std::string name;
  std::string role;
  std::string model;
  std::optional<std::string> backend;  // no JSON key: reading leaves it absent
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  friend bool operator==(const TeamAgentInput&, const TeamAgentInput&) = default;
};

// POST /api/teams. The member list may come under "agents" or "assistants",
// not both.
struct CreateTeamRequest {
  std::string name;
  std::vector<TeamAgentInput> agents;
  std::optional<std::string> workspace;
  friend bool operator==(const CreateTeamRequest&, const CreateTeamRequest&) = default;
};
KALVEX_RECORD(CreateTeamRequest);

// The strict JSON form of the add-member body: the member nested under
// "assistant", or its fields at the top level. Unknown keys are refused.
struct AddAgentRequestCompat {
  std::optional<TeamAgentInput> assistant;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> assistant_id;
  friend bool operator==(const AddAgentRequestCompat&, const AddAgentRequestCompat&) = default;
};
KALVEX_RECORD(AddAgentRequestCompat);

// POST /api/teams/{id}/agents, resolved from AddAgentRequestCompat: a nested
// member wins over the top-level fields.
struct AddAgentRequest {
  std::string name;
  std::string role;
  std::string model;
  std::optional<std::string> backend;  // no JSON key: reading leaves it absent
  std::optional<std::string> assistant_id;
  friend bool operator==(const AddAgentRequest&, const AddAgentRequest&) = default;
};

// PATCH /api/teams/{id}/name and /api/teams/{id}/agents/{slot_id}/name
struct RenameTeamRequest {
  std::string name;
  friend bool operator==(const RenameTeamRequest&, const RenameTeamRequest&) = default;
};
KALVEX_RECORD(RenameTeamRequest);
using RenameAgentRequest = RenameTeamRequest;

// POST /api/teams/{id}/messages and /api/teams/{id}/agents/{slot_id}/messages
struct SendTeamMessageRequest {
  std::string content;
  std::optional<std::vector<std::string>> files;
  friend bool operator==(const SendTeamMessageRequest&, const SendTeamMessageRequest&) = default;
};
KALVEX_RECORD(SendTeamMessageRequest);
using SendAgentMessageRequest = SendTeamMessageRequest;

// POST /api/teams/{id}/runs/{team_run_id}/cancel
struct CancelTeamRunRequest {
  std::optional<std::string> target_slot_id;
  std::optional<std::string> reason;
  friend bool operator==(const CancelTeamRunRequest&, const CancelTeamRunRequest&) = default;
};
KALVEX_RECORD(CancelTeamRunRequest);

// POST /api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel and …/pause
struct CancelTeamChildTurnRequest {
  std::optional<std::string> reason;
  friend bool operator==(const CancelTeamChildTurnRequest&, const CancelTeamChildTurnRequest&) = default;
};
KALVEX_RECORD(CancelTeamChildTurnRequest);
using PauseTeamSlotRequest = CancelTeamChildTurnRequest;

// ---------------------------------------------------------------------------
// Answers of the team routes.

// One member of a team; also the payload of a spawned member.
struct TeamAgentResponse {
  std::string slot_id;
  std::string assistant_name;
  std::string name;
  std::string role;
  std::string conversation_id;
  std::string assistant_backend;
  std::string backend;
  std::optional<std::string> icon;
  std::string model;
  std::optional<std::string> assistant_id;
  std::optional<std::string> status;
  std::uint64_t pending_confirmations = 0;
  friend bool operator==(const TeamAgentResponse&, const TeamAgentResponse&) = default;
};
KALVEX_RECORD(TeamAgentResponse);

struct TeamResponse {
  std::string id;
  std::string name;
  std::string workspace;
  std::vector<TeamAgentResponse> assistants;
  std::optional<std::string> leader_assistant_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const TeamResponse&, const TeamResponse&) = default;
};
KALVEX_RECORD(TeamResponse);

// The work state of one member slot. Every optional field is written as null
// when absent, never left out.
struct TeamSlotWorkPayload {
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Teammate;
  TeamSlotWorkState state = TeamSlotWorkState::Idle;
  std::uint64_t queued_foreground_count = 0;
  std::uint64_t queued_background_count = 0;
  std::optional<std::string> active_turn_id;
  std::optional<std::int64_t> active_turn_started_at_ms;
  std::optional<std::uint64_t> active_turn_elapsed_ms;
  std::optional<bool> active_turn_slow;
  std::optional<std::uint64_t> active_turn_slow_threshold_ms;
  std::optional<TeamSlotBlockedReason> blocked_reason;
  std::optional<std::string> team_run_id;
  friend bool operator==(const TeamSlotWorkPayload&, const TeamSlotWorkPayload&) = default;
};
KALVEX_RECORD(TeamSlotWorkPayload);

// One team run with its queue counters; also the payload of the "team.run…"
// events.
struct TeamRunPayload {
  std::string team_id;
  std::string team_run_id;
  TeamRunSource source = TeamRunSource::UserMessage;
  bool has_user_intervention = false;
  std::string target_slot_id;
  TeamRunTargetRole target_role = TeamRunTargetRole::Lead;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::uint64_t queued_intent_count = 0;
  std::uint64_t starting_batch_count = 0;
  std::uint64_t running_batch_count = 0;
  std::uint64_t active_enqueue_lease_count = 0;
  std::vector<TeamSlotWorkPayload> slot_work;
  friend bool operator==(const TeamRunPayload&, const TeamRunPayload&) = default;
};
KALVEX_RECORD(TeamRunPayload);

// Answer of both message routes.
struct TeamRunAckResponse {
  TeamEnqueueStatus enqueue_status = TeamEnqueueStatus::Accepted;
  std::string message_id;
  TeamRunPayload run;
  friend bool operator==(const TeamRunAckResponse&, const TeamRunAckResponse&) = default;
};
KALVEX_RECORD(TeamRunAckResponse);

// GET /api/teams/{id}/run-state
struct TeamRunStateResponse {
  std::optional<std::string> session_generation;  // null when absent
  std::optional<TeamRunPayload> active_run;        // null when absent
  std::vector<TeamSlotWorkPayload> slot_work;
  friend bool operator==(const TeamRunStateResponse&, const TeamRunStateResponse&) = default;
};
KALVEX_RECORD(TeamRunStateResponse);

// Structured result of the tool server's send-message tool.
struct TeamSendMessageQueuedResponse {
  std::optional<std::string> team_run_id;  // null when absent
  TeamSlotWorkPayload target;
  friend bool operator==(const TeamSendMessageQueuedResponse&, const TeamSendMessageQueuedResponse&) = default;
};
KALVEX_RECORD(TeamSendMessageQueuedResponse);

// ---------------------------------------------------------------------------
// Realtime payloads.

// "team.sessionStatusChanged"
struct TeamSessionStatusPayload {
  std::string team_id;
  TeamSessionStatus status = TeamSessionStatus::Starting;
  std::optional<TeamSessionPhase> phase;
  std::optional<std::uint64_t> server_count;
  std::optional<std::string> error;
  friend bool operator==(const TeamSessionStatusPayload&, const TeamSessionStatusPayload&) = default;
};
KALVEX_RECORD(TeamSessionStatusPayload);

// "team.childTurnStarted", "team.childTurnCompleted", "team.childTurnCancelled"
struct TeamChildTurnPayload {
  std::string team_id;
  std::string team_run_id;
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Teammate;
  std::string conversation_id;
  std::string turn_id;
  TeamRunStatus status = TeamRunStatus::Running;
  friend bool operator==(const TeamChildTurnPayload&, const TeamChildTurnPayload&) = default;
};
KALVEX_RECORD(TeamChildTurnPayload);

// "team.agentStatusChanged"
struct TeamAgentStatusPayload {
  std::string team_id;
  std::string slot_id;
  std::string status;
  friend bool operator==(const TeamAgentStatusPayload&, const TeamAgentStatusPayload&) = default;
};
KALVEX_RECORD(TeamAgentStatusPayload);

// "team.agentRemoved"
struct TeamAgentRemovedPayload {
  std::string team_id;
  std::string slot_id;
  friend bool operator==(const TeamAgentRemovedPayload&, const TeamAgentRemovedPayload&) = default;
};
KALVEX_RECORD(TeamAgentRemovedPayload);

// "team.agentRenamed"
struct TeamAgentRenamedPayload {
  std::string team_id;
  std::string slot_id;
  std::string name;
  friend bool operator==(const TeamAgentRenamedPayload&, const TeamAgentRenamedPayload&) = default;
};
KALVEX_RECORD(TeamAgentRenamedPayload);

// "team.agentSpawned"
struct TeamAgentSpawnedPayload {
  std::string team_id;
  TeamAgentResponse assistant;
  friend bool operator==(const TeamAgentSpawnedPayload&, const TeamAgentSpawnedPayload&) = default;
};
KALVEX_RECORD(TeamAgentSpawnedPayload);

// "team.agentRuntimeStatusChanged"
struct TeamAgentRuntimeStatusPayload {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  TeamAgentRuntimeStatus status = TeamAgentRuntimeStatus::Pending;
  std::optional<std::string> error;
  friend bool operator==(const TeamAgentRuntimeStatusPayload&, const TeamAgentRuntimeStatusPayload&) = default;
};
KALVEX_RECORD(TeamAgentRuntimeStatusPayload);

// ---------------------------------------------------------------------------
// One member as a team's stored member list keeps it. Member lists written by
// earlier versions use camelCase keys and other names for some fields; every
// spelling of a field counts as the same key.
struct TeamAgent {
  std::string slot_id;  // empty when missing
  std::string name;
  TeammateRole role = TeammateRole::Teammate;
  std::string conversation_id;
  std::string backend;
  std::string model;  // empty when missing
  std::optional<std::string> assistant_id;
  std::optional<TeammateStatus> status;
  std::optional<std::string> conversation_type;
  std::optional<std::string> cli_path;
  friend bool operator==(const TeamAgent&, const TeamAgent&) = default;
};
KALVEX_RECORD(TeamAgent);

}  // namespace kalvex::api

namespace kalvex::record {

template <>
struct Codec<api::TeamAgentInput> {
  static bool read(const json& v, api::TeamAgentInput& out, ReadCtx& c);
  // Written in its JSON form, TeamAgentInputCompat.
  static void write(const api::TeamAgentInput& v, std::string& out);
  static void to_value(const api::TeamAgentInput& v, json& out);
};

template <>
struct Codec<api::AddAgentRequest> {
  static bool read(const json& v, api::AddAgentRequest& out, ReadCtx& c);
  // Written with the member's fields at the top level.
  static void write(const api::AddAgentRequest& v, std::string& out);
  static void to_value(const api::AddAgentRequest& v, json& out);
};

}  // namespace kalvex::record
