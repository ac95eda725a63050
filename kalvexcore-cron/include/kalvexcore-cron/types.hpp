#pragma once
// The vocabulary of scheduled jobs: the job record with its schedule and
// agent configuration, its conversion to and from the stored row, the
// package's error type and the job's API form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "api-types/cron.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/channels.hpp"

namespace kalvexcore_cron {

// ---------------------------------------------------------------------------
// Errors.

class CronError {
 public:
  enum class Kind {
    NotFound,
    InvalidSchedule,
    InvalidCronExpression,
    InvalidExecutionMode,
    InvalidCreatedBy,
    InvalidJobStatus,
    InvalidTimezone,
    InvalidSkillContent,
    InvalidAgentConfig,
    Scheduler,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
    Conversation,
    Db,
    Json,
  };

  static CronError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CronError invalid_schedule(std::string text) { return {Kind::InvalidSchedule, std::move(text)}; }
  static CronError invalid_cron_expression(std::string text) { return {Kind::InvalidCronExpression, std::move(text)}; }
  static CronError invalid_execution_mode(std::string text) { return {Kind::InvalidExecutionMode, std::move(text)}; }
  static CronError invalid_created_by(std::string text) { return {Kind::InvalidCreatedBy, std::move(text)}; }
  static CronError invalid_job_status(std::string text) { return {Kind::InvalidJobStatus, std::move(text)}; }
  static CronError invalid_timezone(std::string text) { return {Kind::InvalidTimezone, std::move(text)}; }
  static CronError invalid_skill_content(std::string text) { return {Kind::InvalidSkillContent, std::move(text)}; }
  static CronError invalid_agent_config(std::string text) { return {Kind::InvalidAgentConfig, std::move(text)}; }
  static CronError scheduler(std::string text) { return {Kind::Scheduler, std::move(text)}; }
  static CronError workspace_unavailable(std::string path) { return {Kind::WorkspacePathUnavailable, std::move(path)}; }
  static CronError workspace_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }
  static CronError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CronError db(kalvex::db::DbError error);
  static CronError conversation(kalvexcore_conversation::ConversationError error);
  // The failure to create the conversation of a run: the two workspace
  // refusals keep their kind, anything else is a scheduler error.
  static CronError from_conversation_create(const kalvexcore_conversation::ConversationError& error);

  Kind kind() const { return kind_; }
  // The variant's own text (the path of the workspace kinds).
  const std::string& text() const { return text_; }
  const kalvex::db::DbError* db_error() const { return db_ ? &*db_ : nullptr; }
  const kalvexcore_conversation::ConversationError* conversation_error() const {
    return conversation_ ? &*conversation_ : nullptr;
  }
  // "Invalid schedule: ...", the database or conversation error's own text.
  std::string to_string() const;
  kalvex::ApiError to_api_error() const;

 private:
  CronError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<kalvex::db::DbError> db_;
  std::optional<kalvexcore_conversation::ConversationError> conversation_;
};

template <class T>
using CronResult = std::expected<T, CronError>;

// ---------------------------------------------------------------------------
// The job.

enum class JobStatus { Ok, Error, Skipped, Missed };
enum class ExecutionMode { Existing, NewConversation };
enum class CreatedBy { User, Agent };

std::string_view to_string(JobStatus status);
std::string_view to_string(ExecutionMode mode);
std::string_view to_string(CreatedBy created_by);
// Exact texts only; anything else (an empty text too) is the kind's error
// carrying the text as given.
CronResult<JobStatus> job_status_from_text(std::string_view text);
CronResult<ExecutionMode> execution_mode_from_text(std::string_view text);
CronResult<CreatedBy> created_by_from_text(std::string_view text);

struct ScheduleAt {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const ScheduleAt&, const ScheduleAt&) = default;
};
struct ScheduleEvery {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const ScheduleEvery&, const ScheduleEvery&) = default;
};
struct ScheduleCron {
  std::string expr;
  std::optional<std::string> tz;  // UTC when absent
  std::optional<std::string> description;
  friend bool operator==(const ScheduleCron&, const ScheduleCron&) = default;
};
using CronSchedule = std::variant<ScheduleAt, ScheduleEvery, ScheduleCron>;

inline bool is_one_shot(const CronSchedule& s) { return std::holds_alternative<ScheduleAt>(s); }

// The stored agent configuration has exactly the members, order and reading
// rules of its API read form: "name" required, unknown keys ignored, null
// members absent, absent members left out when written.
using CronAgentConfig = kalvex::api::CronAgentConfigReadDto;

// The stored configuration read from its JSON text, as an object or as an
// array of its members in order (the form older writers left).
CronResult<CronAgentConfig> read_cron_agent_config(std::string_view text);
CronResult<CronAgentConfig> read_cron_agent_config_value(const kalvex::json& value);

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  std::string payload_message;
  ExecutionMode execution_mode = ExecutionMode::Existing;
  std::optional<CronAgentConfig> agent_config;
  std::string conversation_id;  // empty: no conversation
  std::optional<std::string> conversation_title;
  std::string agent_type;  // never stored: resolved from the assistant when needed
  CreatedBy created_by = CreatedBy::User;
  std::optional<std::string> skill_content;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<JobStatus> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 3;
  bool queue_enabled = false;
  friend bool operator==(const CronJob&, const CronJob&) = default;
};

kalvex::db::CronJobRow cron_job_to_row(const CronJob& job);
// Checks in order: schedule, execution mode, created-by, agent configuration,
// last status; the first failure is returned.
CronResult<CronJob> cron_job_from_row(kalvex::db::CronJobRow row);

// Stored agent configurations read once per distinct text, for code that
// converts many rows at once (the start, a resume): jobs made from one
// assistant mostly store the same text, and reading that JSON was most of
// what converting a row cost. A text gives what read_cron_agent_config gives.
class AgentConfigMemo {
 public:
  const CronResult<CronAgentConfig>& read(const std::string& text);

 private:
  std::unordered_map<std::string, CronResult<CronAgentConfig>> read_;
};
// cron_job_from_row with the configuration read through `configs`.
CronResult<CronJob> cron_job_from_row(kalvex::db::CronJobRow row, AgentConfigMemo& configs);

// A signed 64-bit decimal ("+" or "-" allowed in front, digits only); the
// error is the reader's own text (empty, bad digit, too large, too small).
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

// The job as the routes and events show it. Never fails.
kalvex::api::CronJobResponse cron_job_to_response(const CronJob& job);
kalvex::api::CronAgentConfigReadDto agent_config_read_form(const CronAgentConfig& config);

}  // namespace kalvexcore_cron
