#include "kalvexcore-cron/types.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-common/record_sequence.hpp"

namespace kalvexcore_cron {

namespace api = kalvex::api;

// ---- errors ---------------------------------------------------------------------------------

CronError CronError::db(kalvex::db::DbError error) {
  CronError e(Kind::Db, {});
  e.db_ = std::move(error);
  return e;
}

CronError CronError::conversation(kalvexcore_conversation::ConversationError error) {
  CronError e(Kind::Conversation, {});
  e.conversation_ = std::move(error);
  return e;
}

CronError CronError::from_conversation_create(const kalvexcore_conversation::ConversationError& error) {
  using CK = kalvexcore_conversation::ConversationError::Kind;
  if (error.kind() == CK::WorkspacePathUnavailable) return workspace_unavailable(error.path());
  if (error.kind() == CK::WorkspacePathRuntimeUnavailable) return workspace_runtime_unavailable(error.path());
  return scheduler("create conversation: " + error.to_string());
}

std::string CronError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "Cron job not found: " + text_;
    case Kind::InvalidSchedule: return "Invalid schedule: " + text_;
    case Kind::InvalidCronExpression: return "Invalid cron expression: " + text_;
    case Kind::InvalidExecutionMode: return "Invalid execution mode: " + text_;
    case Kind::InvalidCreatedBy: return "Invalid created-by value: " + text_;
    case Kind::InvalidJobStatus: return "Invalid job status: " + text_;
    case Kind::InvalidTimezone: return "Invalid timezone: " + text_;
    case Kind::InvalidSkillContent: return "Invalid skill content: " + text_;
    case Kind::InvalidAgentConfig: return "Invalid agent config: " + text_;
    case Kind::Scheduler: return "Scheduler error: " + text_;
    case Kind::WorkspacePathUnavailable: return "Workspace path is unavailable: " + text_;
    case Kind::WorkspacePathRuntimeUnavailable: return "Workspace path is unavailable during execution: " + text_;
    case Kind::Conversation: return conversation_->to_string();
    case Kind::Db: return db_->message();
    case Kind::Json: return "JSON error: " + text_;
  }
  return text_;
}

kalvex::ApiError CronError::to_api_error() const {
  using kalvex::ApiError;
  switch (kind_) {
    case Kind::NotFound: return ApiError::not_found(text_);
    case Kind::InvalidSchedule:
    case Kind::InvalidCronExpression:
    case Kind::InvalidExecutionMode:
    case Kind::InvalidCreatedBy:
    case Kind::InvalidJobStatus:
    case Kind::InvalidTimezone:
    case Kind::InvalidSkillContent:
    case Kind::InvalidAgentConfig: return ApiError::bad_request(text_);
    case Kind::Scheduler: return ApiError::internal(text_);
    case Kind::WorkspacePathUnavailable: return ApiError::workspace_path_unavailable(text_);
    case Kind::WorkspacePathRuntimeUnavailable: return ApiError::workspace_path_runtime_unavailable(text_);
    case Kind::Conversation: return conversation_->to_api_error();
    case Kind::Db: return kalvex::auth::db_error_to_api_error(*db_);
    case Kind::Json: return ApiError::internal("JSON error: " + text_);
  }
  return ApiError::internal(text_);
}

// ---- enumerations ---------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> kStatusTexts{"ok", "error", "skipped", "missed"};
constexpr std::array<std::string_view, 2> kModeTexts{"existing", "new_conversation"};
constexpr std::array<std::string_view, 2> kCreatedByTexts{"user", "agent"};

template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::string_view to_string(JobStatus s) { return kStatusTexts[static_cast<std::size_t>(s)]; }
std::string_view to_string(ExecutionMode m) { return kModeTexts[static_cast<std::size_t>(m)]; }
std::string_view to_string(CreatedBy c) { return kCreatedByTexts[static_cast<std::size_t>(c)]; }

CronResult<JobStatus> job_status_from_text(std::string_view text) {
  if (auto v = find_text<JobStatus>(kStatusTexts, text)) return *v;
  return std::unexpected(CronError::invalid_job_status(std::string(text)));
}
CronResult<ExecutionMode> execution_mode_from_text(std::string_view text) {
  if (auto v = find_text<ExecutionMode>(kModeTexts, text)) return *v;
  return std::unexpected(CronError::invalid_execution_mode(std::string(text)));
}
CronResult<CreatedBy> created_by_from_text(std::string_view text) {
  if (auto v = find_text<CreatedBy>(kCreatedByTexts, text)) return *v;
  return std::unexpected(CronError::invalid_created_by(std::string(text)));
}

// ---- agent configuration --------------------------------------------------------------------

CronResult<CronAgentConfig> read_cron_agent_config_value(const kalvex::json& value) {
  auto config = kalvex::from_json_object_or_sequence<CronAgentConfig>(value);
  if (!config) return std::unexpected(CronError::json(config.error().message));
  return std::move(*config);
}

CronResult<CronAgentConfig> read_cron_agent_config(std::string_view text) {
  auto value = kalvex::from_json_text<kalvex::json>(text);
  if (!value) return std::unexpected(CronError::json(value.error().message));
  return read_cron_agent_config_value(*value);
}

// ---- rows -----------------------------------------------------------------------------------

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  // Accumulate towards the sign so that the minimum reads without overflow.
  std::int64_t value = 0;
  for (char ch : digits) {
    const int d = ch - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return std::unexpected(std::string("number too small to fit in target type"));
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected(std::string("number too large to fit in target type"));
      }
      value = value * 10 + d;
    }
  }
  return value;
}

kalvex::db::CronJobRow cron_job_to_row(const CronJob& job) {
  kalvex::db::CronJobRow row;
  row.id = job.id;
  row.name = job.name;
  row.enabled = job.enabled;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ScheduleAt>) {
          row.schedule_kind = "at";
          row.schedule_value = std::to_string(s.at_ms);
        } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
          row.schedule_kind = "every";
          row.schedule_value = std::to_string(s.every_ms);
        } else {
          row.schedule_kind = "cron";
          row.schedule_value = s.expr;
          row.schedule_tz = s.tz;
        }
        row.schedule_description = s.description;
      },
      job.schedule);
  row.payload_message = job.payload_message;
  row.execution_mode = std::string(to_string(job.execution_mode));
  if (job.agent_config) row.agent_config = kalvex::to_json_text(*job.agent_config);
  row.conversation_id = job.conversation_id;
  row.conversation_title = job.conversation_title;
  row.created_by = std::string(to_string(job.created_by));
  row.skill_content = job.skill_content;
  row.description = job.description;
  row.created_at = job.created_at;
  row.updated_at = job.updated_at;
  row.next_run_at = job.next_run_at;
  row.last_run_at = job.last_run_at;
  if (job.last_status) row.last_status = std::string(to_string(*job.last_status));
  row.last_error = job.last_error;
  row.run_count = job.run_count;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  row.queue_enabled = job.queue_enabled;
  return row;
}

const CronResult<CronAgentConfig>& AgentConfigMemo::read(const std::string& text) {
  auto found = read_.find(text);
  if (found == read_.end()) found = read_.emplace(text, read_cron_agent_config(text)).first;
  return found->second;
}

namespace {

// `read_config(text)` gives the CronResult<CronAgentConfig> of a stored text
// (by value or by reference).
template <class ReadConfig>
CronResult<CronJob> job_from_row(kalvex::db::CronJobRow&& row, ReadConfig&& read_config) {
  CronJob job;
  if (row.schedule_kind == "cron") {
    job.schedule = ScheduleCron{std::move(row.schedule_value), std::move(row.schedule_tz),
                                std::move(row.schedule_description)};
  } else if (row.schedule_kind == "every" || row.schedule_kind == "at") {
    auto value = parse_i64(row.schedule_value);
    if (!value) {
      const char* field = row.schedule_kind == "every" ? "every_ms" : "at_ms";
      return std::unexpected(CronError::invalid_schedule(std::string("invalid ") + field + " '" + row.schedule_value +
                                                         "': " + value.error()));
    }
    if (row.schedule_kind == "every") {
      job.schedule = ScheduleEvery{*value, std::move(row.schedule_description)};
    } else {
      job.schedule = ScheduleAt{*value, std::move(row.schedule_description)};
    }
  } else {
    return std::unexpected(CronError::invalid_schedule("unknown schedule kind: " + row.schedule_kind));
  }
  auto mode = execution_mode_from_text(row.execution_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto created_by = created_by_from_text(row.created_by);
  if (!created_by) return std::unexpected(std::move(created_by.error()));
  if (row.agent_config) {
    decltype(auto) config = read_config(*row.agent_config);
    if (!config) return std::unexpected(config.error());
    job.agent_config = std::forward<decltype(config)>(config).value();
  }
  if (row.last_status) {
    auto status = job_status_from_text(*row.last_status);
    if (!status) return std::unexpected(std::move(status.error()));
    job.last_status = *status;
  }
  job.id = std::move(row.id);
  job.name = std::move(row.name);
  job.enabled = row.enabled;
  job.payload_message = std::move(row.payload_message);
  job.execution_mode = *mode;
  job.conversation_id = std::move(row.conversation_id);
  job.conversation_title = std::move(row.conversation_title);
  job.created_by = *created_by;
  job.skill_content = std::move(row.skill_content);
  job.description = std::move(row.description);
  job.created_at = row.created_at;
  job.updated_at = row.updated_at;
  job.next_run_at = row.next_run_at;
  job.last_run_at = row.last_run_at;
  job.last_error = std::move(row.last_error);
  job.run_count = row.run_count;
  job.retry_count = row.retry_count;
  job.max_retries = row.max_retries;
  job.queue_enabled = row.queue_enabled;
  return job;
}

}  // namespace

CronResult<CronJob> cron_job_from_row(kalvex::db::CronJobRow row) {
  return job_from_row(std::move(row), [](const std::string& text) { return read_cron_agent_config(text); });
}

CronResult<CronJob> cron_job_from_row(kalvex::db::CronJobRow row, AgentConfigMemo& configs) {
  return job_from_row(std::move(row), [&](const std::string& text) -> const CronResult<CronAgentConfig>& {
    return configs.read(text);
  });
}

// ---- API form -------------------------------------------------------------------------------

api::CronAgentConfigReadDto agent_config_read_form(const CronAgentConfig& config) {
  api::CronAgentConfigReadDto out;
  out.name = config.name;
  const auto& shown = config.assistant_id ? config.assistant_id : config.custom_agent_id;
  if (shown) {
    out.assistant_id = shown;
  } else {
    out.cli_path = config.cli_path;
    out.is_preset = config.is_preset;
  }
  out.mode = config.mode;
  out.model_id = config.model_id;
  out.model_selection = config.model_selection;
  out.model = config.model;
  out.config_options = config.config_options;
  out.workspace = config.workspace;
  return out;
}

api::CronJobResponse cron_job_to_response(const CronJob& job) {
  api::CronJobResponse r;
  r.id = job.id;
  r.name = job.name;
  r.description = job.description;
  r.enabled = job.enabled;
  r.schedule = std::visit(
      [](const auto& s) -> api::CronScheduleDto {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ScheduleAt>) {
          return api::CronScheduleAt{s.at_ms, s.description};
        } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
          return api::CronScheduleEvery{s.every_ms, s.description};
        } else {
          return api::CronScheduleCron{s.expr, s.tz, s.description};
        }
      },
      job.schedule);
  r.target.payload = api::CronJobMessagePayload{job.payload_message};
  r.target.execution_mode = std::string(to_string(job.execution_mode));
  r.metadata.conversation_id = job.conversation_id;
  r.metadata.conversation_title = job.conversation_title;
  r.metadata.agent_type = job.agent_type;
  r.metadata.created_by = std::string(to_string(job.created_by));
  r.metadata.created_at = job.created_at;
  r.metadata.updated_at = job.updated_at;
  if (job.agent_config) r.metadata.agent_config = agent_config_read_form(*job.agent_config);
  r.state.next_run_at_ms = job.next_run_at;
  r.state.last_run_at_ms = job.last_run_at;
  if (job.last_status) r.state.last_status = std::string(to_string(*job.last_status));
  r.state.last_error = job.last_error;
  r.state.run_count = job.run_count;
  r.state.retry_count = job.retry_count;
  r.state.max_retries = job.max_retries;
  r.state.queue_enabled = job.queue_enabled;
  return r;
}

}  // namespace kalvexcore_cron
