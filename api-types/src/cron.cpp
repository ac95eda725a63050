#include "api-types/cron.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(CronScheduleAt) {
  f.field(&R::at_ms, "at_ms");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(CronScheduleEvery) {
  f.field(&R::every_ms, "every_ms");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(CronScheduleCron) {
  f.field(&R::expr, "expr");
  f.field(&R::tz, "tz");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(CronJobMessagePayload) { f.field(&R::text, "text"); }

KALVEX_RECORD_FIELDS(CronJobTargetDto) {
  f.field(&R::payload, "payload");
  f.field(&R::execution_mode, "execution_mode");
}

KALVEX_RECORD_FIELDS(CronAgentConfigReadDto) {
  f.field(&R::name, "name");
  f.field(&R::cli_path, "cli_path");
  f.field(&R::is_preset, "is_preset");
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::custom_agent_id, "custom_agent_id");
  f.field(&R::mode, "mode");
  f.field(&R::model_id, "model_id");
  f.field(&R::model_selection, "model_selection");
  f.field(&R::model, "model");
  f.field(&R::config_options, "config_options");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(CronAgentConfigWriteDto) {
  f.deny_unknown_keys();
  f.field(&R::name, "name");
  f.field(&R::cli_path, "cli_path");
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::mode, "mode");
  f.field(&R::model_id, "model_id");
  f.field(&R::model_selection, "model_selection");
  f.field(&R::model, "model");
  f.field(&R::config_options, "config_options");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(CronJobMetadataDto) {
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::conversation_title, "conversation_title");
  f.field(&R::agent_type, "agent_type");
  f.field(&R::created_by, "created_by");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
  f.field(&R::agent_config, "agent_config");
}

KALVEX_RECORD_FIELDS(CronJobStateDto) {
  f.field(&R::next_run_at_ms, "next_run_at_ms");
  f.field(&R::last_run_at_ms, "last_run_at_ms");
  f.field(&R::last_status, "last_status");
  f.field(&R::last_error, "last_error");
  f.field(&R::run_count, "run_count");
  f.field(&R::retry_count, "retry_count");
  f.field(&R::max_retries, "max_retries");
  f.field(&R::queue_enabled, "queue_enabled");
}

KALVEX_RECORD_FIELDS(CronJobResponse) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::enabled, "enabled");
  f.field(&R::schedule, "schedule");
  f.field(&R::target, "target");
  f.field(&R::metadata, "metadata");
  f.field(&R::state, "state");
}

KALVEX_RECORD_FIELDS(ListCronJobsQuery) { f.field(&R::conversation_id, "conversation_id"); }

// Declaration order also fixes which missing key is reported first: name,
// schedule, conversation_id, created_by.
KALVEX_RECORD_FIELDS(CreateCronJobRequest) {
  f.deny_unknown_keys();
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::schedule, "schedule");
  f.field(&R::prompt, "prompt");
  f.field(&R::message, "message");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::conversation_title, "conversation_title");
  f.field(&R::created_by, "created_by");
  f.field(&R::execution_mode, "execution_mode");
  f.field(&R::queue_enabled, "queue_enabled").defaulted();
  f.field(&R::agent_config, "agent_config");
}

KALVEX_RECORD_FIELDS(UpdateCronJobRequest) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::enabled, "enabled");
  f.field(&R::schedule, "schedule");
  f.field(&R::message, "message");
  f.field(&R::execution_mode, "execution_mode");
  f.field(&R::agent_config, "agent_config");
  f.field(&R::conversation_title, "conversation_title");
  f.field(&R::max_retries, "max_retries");
  f.field(&R::queue_enabled, "queue_enabled");
}

KALVEX_RECORD_FIELDS(RunNowResponse) { f.field(&R::conversation_id, "conversation_id"); }

KALVEX_RECORD_FIELDS(HasSkillResponse) { f.field(&R::has_skill, "has_skill"); }

KALVEX_RECORD_FIELDS(SaveCronSkillRequest) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(CreateConversationCronRequest) {
  f.field(&R::name, "name");
  f.field(&R::schedule, "schedule");
  f.field(&R::schedule_description, "schedule_description").defaulted();
  f.field(&R::message, "message").defaulted();
}

KALVEX_RECORD_FIELDS(CreateConversationCronResponse) {
  f.field(&R::job_id, "job_id");
  f.field(&R::message, "message");
}

KALVEX_RECORD_FIELDS(CronJobExecutedEvent) {
  f.field(&R::job_id, "job_id");
  f.field(&R::status, "status");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(CronJobRemovedPayload) { f.field(&R::job_id, "job_id"); }

}  // namespace kalvex::api
