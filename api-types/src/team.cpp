#include "api-types/team.hpp"

#include <utility>

#include "api-types/team_mcp.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(TeamAgentInputCompat) {
  f.deny_unknown_keys();
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::name, "name");
  f.field(&R::role, "role");
  f.field(&R::model, "model");
  f.field(&R::conversation_id, "conversation_id");
}

KALVEX_RECORD_FIELDS(CreateTeamRequest) {
  f.field(&R::name, "name");
  f.field(&R::agents, "agents").alias("assistants");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(AddAgentRequestCompat) {
  f.deny_unknown_keys();
  f.field(&R::assistant, "assistant");
  f.field(&R::name, "name");
  f.field(&R::role, "role");
  f.field(&R::model, "model");
  f.field(&R::assistant_id, "assistant_id");
}

KALVEX_RECORD_FIELDS(RenameTeamRequest) { f.field(&R::name, "name"); }

KALVEX_RECORD_FIELDS(SendTeamMessageRequest) {
  f.field(&R::content, "content");
  f.field(&R::files, "files");
}

KALVEX_RECORD_FIELDS(CancelTeamRunRequest) {
  f.field(&R::target_slot_id, "target_slot_id");
  f.field(&R::reason, "reason");
}

KALVEX_RECORD_FIELDS(CancelTeamChildTurnRequest) { f.field(&R::reason, "reason"); }

KALVEX_RECORD_FIELDS(TeamAgentResponse) {
  f.field(&R::slot_id, "slot_id");
  f.field(&R::assistant_name, "assistant_name");
  f.field(&R::name, "name");
  f.field(&R::role, "role");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::assistant_backend, "assistant_backend");
  f.field(&R::backend, "backend");
  f.field(&R::icon, "icon");
  f.field(&R::model, "model");
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::status, "status");
  f.field(&R::pending_confirmations, "pending_confirmations");
}

KALVEX_RECORD_FIELDS(TeamResponse) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::workspace, "workspace");
  f.field(&R::assistants, "assistants");
  f.field(&R::leader_assistant_id, "leader_assistant_id");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
}

KALVEX_RECORD_FIELDS(TeamSlotWorkPayload) {
  f.field(&R::slot_id, "slot_id");
  f.field(&R::role, "role");
  f.field(&R::state, "state");
  f.field(&R::queued_foreground_count, "queued_foreground_count");
  f.field(&R::queued_background_count, "queued_background_count");
  f.field(&R::active_turn_id, "active_turn_id").null_when_absent();
  f.field(&R::active_turn_started_at_ms, "active_turn_started_at_ms").null_when_absent();
  f.field(&R::active_turn_elapsed_ms, "active_turn_elapsed_ms").null_when_absent();
  f.field(&R::active_turn_slow, "active_turn_slow").null_when_absent();
  f.field(&R::active_turn_slow_threshold_ms, "active_turn_slow_threshold_ms").null_when_absent();
  f.field(&R::blocked_reason, "blocked_reason").null_when_absent();
  f.field(&R::team_run_id, "team_run_id").null_when_absent();
}

KALVEX_RECORD_FIELDS(TeamRunPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::team_run_id, "team_run_id");
  f.field(&R::source, "source");
  f.field(&R::has_user_intervention, "has_user_intervention");
  f.field(&R::target_slot_id, "target_slot_id");
  f.field(&R::target_role, "target_role");
  f.field(&R::status, "status");
  f.field(&R::queued_intent_count, "queued_intent_count");
  f.field(&R::starting_batch_count, "starting_batch_count");
  f.field(&R::running_batch_count, "running_batch_count");
  f.field(&R::active_enqueue_lease_count, "active_enqueue_lease_count");
  f.field(&R::slot_work, "slot_work");
}

KALVEX_RECORD_FIELDS(TeamRunAckResponse) {
  f.field(&R::enqueue_status, "enqueue_status");
  f.field(&R::message_id, "message_id");
  f.field(&R::run, "run");
}

KALVEX_RECORD_FIELDS(TeamRunStateResponse) {
  f.field(&R::session_generation, "session_generation").null_when_absent();
  f.field(&R::active_run, "active_run").null_when_absent();
  f.field(&R::slot_work, "slot_work");
}

KALVEX_RECORD_FIELDS(TeamSendMessageQueuedResponse) {
  f.field(&R::team_run_id, "team_run_id").null_when_absent();
  f.field(&R::target, "target");
}

KALVEX_RECORD_FIELDS(TeamSessionStatusPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::status, "status");
  f.field(&R::phase, "phase");
  f.field(&R::server_count, "server_count");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(TeamChildTurnPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::team_run_id, "team_run_id");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::role, "role");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::turn_id, "turn_id");
  f.field(&R::status, "status");
}

KALVEX_RECORD_FIELDS(TeamAgentStatusPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::status, "status");
}

KALVEX_RECORD_FIELDS(TeamAgentRemovedPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::slot_id, "slot_id");
}

KALVEX_RECORD_FIELDS(TeamAgentRenamedPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::name, "name");
}

KALVEX_RECORD_FIELDS(TeamAgentSpawnedPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::assistant, "assistant");
}

KALVEX_RECORD_FIELDS(TeamAgentRuntimeStatusPayload) {
  f.field(&R::team_id, "team_id");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::status, "status");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(TeamAgent) {
  f.field(&R::slot_id, "slot_id").alias("slotId").defaulted();
  f.field(&R::name, "name").alias("agentName");
  f.field(&R::role, "role");
  f.field(&R::conversation_id, "conversation_id").alias("conversationId");
  f.field(&R::backend, "backend").alias("agentType");
  f.field(&R::model, "model").defaulted();
  f.field(&R::assistant_id, "assistant_id").alias("assistantId", "custom_agent_id", "customAgentId");
  f.field(&R::status, "status");
  f.field(&R::conversation_type, "conversation_type").alias("conversationType");
  f.field(&R::cli_path, "cli_path").alias("cliPath");
  f.name_duplicates_by_field();
}

namespace {

bool team_request_missing(std::string_view key, record::ReadCtx& c) {
  c.fail(JsonReadError::Kind::MissingField, "missing field `" + std::string(key) + "`");
  c.at_key(key);
  return false;
}

}  // namespace

}  // namespace kalvex::api

namespace kalvex::record {

bool Codec<api::TeamAgentInput>::read(const json& v, api::TeamAgentInput& out, ReadCtx& c) {
  api::TeamAgentInputCompat compat;
  if (!Codec<api::TeamAgentInputCompat>::read(v, compat, c)) return false;
  auto assistant_id = api::normalize_assistant_id(compat.assistant_id);
  if (!assistant_id) return api::team_request_missing("assistant_id", c);
  out.name = std::move(compat.name);
  out.role = std::move(compat.role);
  out.model = std::move(compat.model);
  out.backend.reset();
  out.assistant_id = std::move(assistant_id);
  out.conversation_id = std::move(compat.conversation_id);
  return true;
}

namespace {
api::TeamAgentInputCompat team_agent_input_compat(const api::TeamAgentInput& v) {
  return {v.assistant_id, v.name, v.role, v.model, v.conversation_id};
}
}  // namespace

void Codec<api::TeamAgentInput>::write(const api::TeamAgentInput& v, std::string& out) {
  Codec<api::TeamAgentInputCompat>::write(team_agent_input_compat(v), out);
}

void Codec<api::TeamAgentInput>::to_value(const api::TeamAgentInput& v, json& out) {
  Codec<api::TeamAgentInputCompat>::to_value(team_agent_input_compat(v), out);
}

bool Codec<api::AddAgentRequest>::read(const json& v, api::AddAgentRequest& out, ReadCtx& c) {
  api::AddAgentRequestCompat compat;
  if (!Codec<api::AddAgentRequestCompat>::read(v, compat, c)) return false;
  out.backend.reset();
  if (compat.assistant) {
    // The nested member was read with its own rules: its assistant id is
    // already trimmed and present. Its conversation id has no use here.
    out.name = std::move(compat.assistant->name);
    out.role = std::move(compat.assistant->role);
    out.model = std::move(compat.assistant->model);
    out.assistant_id = std::move(compat.assistant->assistant_id);
    return true;
  }
  if (!compat.name) return api::team_request_missing("name", c);
  if (!compat.role) return api::team_request_missing("role", c);
  if (!compat.model) return api::team_request_missing("model", c);
  auto assistant_id = api::normalize_assistant_id(compat.assistant_id);
  if (!assistant_id) return api::team_request_missing("assistant_id", c);
  out.name = std::move(*compat.name);
  out.role = std::move(*compat.role);
  out.model = std::move(*compat.model);
  out.assistant_id = std::move(assistant_id);
  return true;
}

namespace {
api::AddAgentRequestCompat add_agent_request_compat(const api::AddAgentRequest& v) {
  return {std::nullopt, v.name, v.role, v.model, v.assistant_id};
}
}  // namespace

void Codec<api::AddAgentRequest>::write(const api::AddAgentRequest& v, std::string& out) {
  Codec<api::AddAgentRequestCompat>::write(add_agent_request_compat(v), out);
}

void Codec<api::AddAgentRequest>::to_value(const api::AddAgentRequest& v, json& out) {
  Codec<api::AddAgentRequestCompat>::to_value(add_agent_request_compat(v), out);
}

}  // namespace kalvex::record
