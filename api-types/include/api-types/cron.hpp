#pragma once
// Records of the scheduled-job routes under /api/cron/jobs, the internal
// routes through which an agent manages the jobs of its own conversation, and
// the "cron." realtime payloads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvex::api {

// ---------------------------------------------------------------------------
// When a job runs, tagged by "kind": once at a point in time, at a fixed
// interval, or by a cron expression read in an optional time zone.

struct CronScheduleAt {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;  // human-readable text of the schedule
  friend bool operator==(const CronScheduleAt&, const CronScheduleAt&) = default;
};
KALVEX_RECORD(CronScheduleAt);

struct CronScheduleEvery {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const CronScheduleEvery&, const CronScheduleEvery&) = default;
};
KALVEX_RECORD(CronScheduleEvery);

struct CronScheduleCron {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<std::string> description;
  friend bool operator==(const CronScheduleCron&, const CronScheduleCron&) = default;
};
KALVEX_RECORD(CronScheduleCron);

using CronScheduleDto = std::variant<CronScheduleAt, CronScheduleEvery, CronScheduleCron>;
KALVEX_UNION(CronScheduleDto, "kind", "at", "every", "cron");

// ---------------------------------------------------------------------------
// What a run sends and where.

struct CronJobMessagePayload {
  std::string text;  // the message sent to the agent
  friend bool operator==(const CronJobMessagePayload&, const CronJobMessagePayload&) = default;
};
KALVEX_RECORD(CronJobMessagePayload);

using CronJobPayloadDto = std::variant<CronJobMessagePayload>;
KALVEX_UNION(CronJobPayloadDto, "kind", "message");

struct CronJobTargetDto {
  CronJobPayloadDto payload;
  std::optional<std::string> execution_mode;  // "existing" or "new_conversation"
  friend bool operator==(const CronJobTargetDto&, const CronJobTargetDto&) = default;
};
KALVEX_RECORD(CronJobTargetDto);

// ---------------------------------------------------------------------------
// The agent a job runs with.

// As shown in a job.
struct CronAgentConfigReadDto {
  std::string name;
  std::optional<std::string> cli_path;
  std::optional<bool> is_preset;
  std::optional<std::string> assistant_id;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> mode;
  std::optional<std::string> model_id;
  std::optional<ModelSelection> model_selection;
  std::optional<ProviderWithModel> model;
  std::optional<std::map<std::string, std::string>> config_options;
  std::optional<std::string> workspace;
  friend bool operator==(const CronAgentConfigReadDto&, const CronAgentConfigReadDto&) = default;
};
KALVEX_RECORD(CronAgentConfigReadDto);

// As a request states it; unknown keys (is_preset and custom_agent_id among
// them) are refused.
struct CronAgentConfigWriteDto {
  std::string name;
  std::optional<std::string> cli_path;
  std::optional<std::string> assistant_id;
  std::optional<std::string> mode;
  std::optional<std::string> model_id;
  std::optional<ModelSelection> model_selection;
  std::optional<ProviderWithModel> model;
  std::optional<std::map<std::string, std::string>> config_options;
  std::optional<std::string> workspace;
  friend bool operator==(const CronAgentConfigWriteDto&, const CronAgentConfigWriteDto&) = default;
};
KALVEX_RECORD(CronAgentConfigWriteDto);

// ---------------------------------------------------------------------------
// A job as the routes and events show it.

struct CronJobMetadataDto {
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<CronAgentConfigReadDto> agent_config;
  friend bool operator==(const CronJobMetadataDto&, const CronJobMetadataDto&) = default;
};
KALVEX_RECORD(CronJobMetadataDto);

struct CronJobStateDto {
  std::optional<std::int64_t> next_run_at_ms;
  std::optional<std::int64_t> last_run_at_ms;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;
  bool queue_enabled = false;
  friend bool operator==(const CronJobStateDto&, const CronJobStateDto&) = default;
};
KALVEX_RECORD(CronJobStateDto);

// One job: a route answer, and the payload of "cron.job-created" and
// "cron.job-updated".
struct CronJobResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  CronScheduleDto schedule;
  CronJobTargetDto target;
  CronJobMetadataDto metadata;
  CronJobStateDto state;
  friend bool operator==(const CronJobResponse&, const CronJobResponse&) = default;
};
KALVEX_RECORD(CronJobResponse);

// ---------------------------------------------------------------------------
// Requests and small answers of the job routes.

// Query string of GET /api/cron/jobs.
struct ListCronJobsQuery {
  std::optional<std::string> conversation_id;
  friend bool operator==(const ListCronJobsQuery&, const ListCronJobsQuery&) = default;
};
KALVEX_RECORD(ListCronJobsQuery);

// POST /api/cron/jobs; unknown keys are refused.
struct CreateCronJobRequest {
  std::string name;
  std::optional<std::string> description;
  CronScheduleDto schedule;
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string created_by;
  std::optional<std::string> execution_mode;
  bool queue_enabled = false;
  std::optional<CronAgentConfigWriteDto> agent_config;
  friend bool operator==(const CreateCronJobRequest&, const CreateCronJobRequest&) = default;
};
KALVEX_RECORD(CreateCronJobRequest);

// PUT /api/cron/jobs/{id}: only what is given changes; null is "not given".
struct UpdateCronJobRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<CronScheduleDto> schedule;
  std::optional<std::string> message;
  std::optional<std::string> execution_mode;
  std::optional<CronAgentConfigWriteDto> agent_config;
  std::optional<std::string> conversation_title;
  std::optional<std::int64_t> max_retries;
  std::optional<bool> queue_enabled;
  friend bool operator==(const UpdateCronJobRequest&, const UpdateCronJobRequest&) = default;
};
KALVEX_RECORD(UpdateCronJobRequest);

// POST /api/cron/jobs/{id}/run
struct RunNowResponse {
  std::string conversation_id;  // where the run takes place
  friend bool operator==(const RunNowResponse&, const RunNowResponse&) = default;
};
KALVEX_RECORD(RunNowResponse);

// /api/cron/jobs/{id}/skill
struct HasSkillResponse {
  bool has_skill = false;
  friend bool operator==(const HasSkillResponse&, const HasSkillResponse&) = default;
};
KALVEX_RECORD(HasSkillResponse);

struct SaveCronSkillRequest {
  std::string content;
  friend bool operator==(const SaveCronSkillRequest&, const SaveCronSkillRequest&) = default;
};
KALVEX_RECORD(SaveCronSkillRequest);

// ---------------------------------------------------------------------------
// Jobs an agent manages for its own conversation.

// POST /api/internal/conversation-cron/create and
// PUT /api/internal/conversation-cron/jobs/{id}
struct CreateConversationCronRequest {
  std::string name;
  std::string schedule;  // a schedule text, interpreted by the scheduler
  std::string schedule_description;
  std::string message;
  friend bool operator==(const CreateConversationCronRequest&, const CreateConversationCronRequest&) = default;
};
KALVEX_RECORD(CreateConversationCronRequest);
using UpdateConversationCronRequest = CreateConversationCronRequest;

struct CreateConversationCronResponse {
  std::string job_id;
  std::string message;  // a text for the agent
  friend bool operator==(const CreateConversationCronResponse&, const CreateConversationCronResponse&) = default;
};
KALVEX_RECORD(CreateConversationCronResponse);

// ---------------------------------------------------------------------------
// Realtime payloads.

// "cron.job-executed"
struct CronJobExecutedEvent {
  std::string job_id;
  std::string status;  // the outcome of the run
  std::optional<std::string> error;
  friend bool operator==(const CronJobExecutedEvent&, const CronJobExecutedEvent&) = default;
};
KALVEX_RECORD(CronJobExecutedEvent);

// "cron.job-removed"
struct CronJobRemovedPayload {
  std::string job_id;
  friend bool operator==(const CronJobRemovedPayload&, const CronJobRemovedPayload&) = default;
};
KALVEX_RECORD(CronJobRemovedPayload);

}  // namespace kalvex::api
