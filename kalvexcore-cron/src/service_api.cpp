// The jobs as the routes see them: creation, reading and listing, changes
// and removal, manual runs, job skills and the jobs an agent manages for its
// own conversation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-conversation/session_context.hpp"
#include "kalvexcore-cron/schedule.hpp"
#include "kalvexcore-cron/service.hpp"
#include "kalvexcore-cron/skill_file.hpp"
#include "kalvexcore-db/agent_binding.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
namespace api = kalvex::api;
using kalvex::json;
using kalvex::Patch;
using kalvex::db::UpdateCronJobParams;
using kalvex::text::is_blank;
using kalvex::text::trim;

namespace {
constexpr std::string_view kApiLog = "kalvexcore_cron::service";
constexpr std::string_view kHelperTurnRule = "cron helper can only manage jobs during an active conversation turn";

std::optional<std::string> config_mode(const CronJob& job) {
  if (job.agent_config && job.agent_config->mode) return job.agent_config->mode;
  return std::nullopt;
}

// The first run from `now`: an "at" time also when it has passed, an
// interval from now, a cron expression's first occurrence after now.
std::optional<std::int64_t> first_run(const CronSchedule& schedule, std::int64_t now) {
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) return at->at_ms;
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    std::int64_t sum = 0;
    if (every->every_ms <= 0 || __builtin_add_overflow(now, every->every_ms, &sum)) return std::nullopt;
    return sum;
  }
  const auto& cron = std::get<ScheduleCron>(schedule);
  return compute_cron_next_run(cron.expr, cron.tz, now);
}

// Source rank of an assistant definition: builtin, generated, user, other.
int source_rank(std::string_view source) {
  if (source == "builtin") return 0;
  if (source == "generated") return 1;
  if (source == "user") return 2;
  return 3;
}

// The live definition with the smallest (source rank, name); the first
// listed of equal keys.
const kalvex::db::AssistantDefinitionRow* first_definition(
    const std::vector<kalvex::db::AssistantDefinitionRow>& rows,
    const std::function<bool(const kalvex::db::AssistantDefinitionRow&)>& keep) {
  const kalvex::db::AssistantDefinitionRow* best = nullptr;
  for (const auto& row : rows) {
    if (row.deleted_at || !keep(row)) continue;
    if (!best || std::pair(source_rank(row.source), std::string_view(row.name)) <
                     std::pair(source_rank(best->source), std::string_view(best->name))) {
      best = &row;
    }
  }
  return best;
}
}  // namespace

// ---- records --------------------------------------------------------------------------------

CronSchedule schedule_from_dto(api::CronScheduleDto dto) {
  return std::visit(
      [](auto&& s) -> CronSchedule {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, api::CronScheduleAt>) {
          return ScheduleAt{s.at_ms, std::move(s.description)};
        } else if constexpr (std::is_same_v<S, api::CronScheduleEvery>) {
          return ScheduleEvery{s.every_ms, std::move(s.description)};
        } else {
          return ScheduleCron{std::move(s.expr), std::move(s.tz), std::move(s.description)};
        }
      },
      std::move(dto));
}

CronSchedule schedule_from_dto_with_existing_timezone(api::CronScheduleDto dto, const CronSchedule& stored) {
  CronSchedule schedule = schedule_from_dto(std::move(dto));
  if (auto* cron = std::get_if<ScheduleCron>(&schedule); cron && !cron->tz) {
    if (const auto* old = std::get_if<ScheduleCron>(&stored)) cron->tz = old->tz;
  }
  return schedule;
}

CronResult<ExecutionMode> parse_execution_mode(const std::optional<std::string>& text) {
  if (!text) return ExecutionMode::Existing;
  return execution_mode_from_text(*text);
}

UpdateCronJobParams build_update_params(const CronJob& job, const api::UpdateCronJobRequest& r) {
  UpdateCronJobParams p;
  if (r.name) p.name = job.name;
  if (r.schedule) {
    const auto row = cron_job_to_row(job);
    p.schedule_kind = row.schedule_kind;
    p.schedule_value = row.schedule_value;
    p.schedule_tz = row.schedule_tz ? Patch<std::string>::set(*row.schedule_tz) : Patch<std::string>::clear();
    p.schedule_description = row.schedule_description ? Patch<std::string>::set(*row.schedule_description)
                                                      : Patch<std::string>::clear();
  }
  if (r.message) p.payload_message = job.payload_message;
  if (r.execution_mode) p.execution_mode = *r.execution_mode;
  if (r.agent_config) {
    p.agent_config = job.agent_config ? Patch<std::string>::set(kalvex::to_json_text(*job.agent_config))
                                      : Patch<std::string>::clear();
  }
  if (r.conversation_title && job.conversation_title) p.conversation_title = Patch<std::string>::set(*job.conversation_title);
  if (r.description && job.description) p.description = Patch<std::string>::set(*job.description);
  if (r.schedule || r.enabled) {
    p.next_run_at = job.next_run_at ? Patch<std::int64_t>::set(*job.next_run_at) : Patch<std::int64_t>::clear();
  }
  if (r.enabled) p.enabled = job.enabled;
  if (r.queue_enabled) p.queue_enabled = job.queue_enabled;
  if (r.max_retries) p.max_retries = job.max_retries;
  return p;
}

CronResult<void> validate_skill_body_content(std::string_view content) {
  static constexpr std::array<std::string_view, 10> kOpenings{"todo:",       "todo ",        "your ",   "fill in",
                                                              "placeholder", "replace this", "insert ", "add your",
                                                              "write your",  "put your"};
  const auto trimmed = trim(content);
  if (trimmed.empty()) return std::unexpected(CronError::invalid_skill_content("content must not be empty"));
  if (trimmed.size() < 5) return {};
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto opening : kOpenings) {
    if (lower.starts_with(opening)) {
      return std::unexpected(CronError::invalid_skill_content("content appears to be placeholder text"));
    }
  }
  return {};
}

std::optional<std::string> get_string(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// ---- create, read, list ---------------------------------------------------------------------

asio::awaitable<CronResult<CronJob>> CronService::add_job(api::CreateCronJobRequest request) const {
  co_return co_await add_job_internal(std::move(request), std::nullopt);
}

asio::awaitable<CronResult<CronJob>> CronService::add_job_internal(api::CreateCronJobRequest request,
                                                                   std::optional<std::string> fixed_type) const {
  CronSchedule schedule = schedule_from_dto(request.schedule);
  if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string agent_type;
  if (fixed_type) {
    agent_type = std::move(*fixed_type);
  } else {
    auto resolved = co_await resolve_new_job_agent_type(request.agent_config);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    agent_type = std::move(*resolved);
  }
  if (auto valid = validate_kalvexng_agent_config(agent_type, request.agent_config); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto mode = parse_execution_mode(request.execution_mode);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto created_by = created_by_from_text(request.created_by);
  if (!created_by) co_return std::unexpected(std::move(created_by.error()));

  std::string payload = request.message ? std::move(*request.message) : request.prompt.value_or("");
  std::optional<CronAgentConfig> config;
  if (request.agent_config) {
    auto cleaned = sanitize_agent_config_dto(std::move(*request.agent_config));
    auto built = co_await build_cron_agent_config(std::move(cleaned), agent_type);
    if (!built) co_return std::unexpected(std::move(built.error()));
    config = std::move(*built);
  }

  const std::int64_t now = deps_.clock->now_ms();
  CronJob job;
  job.id = kalvex::id::generate_prefixed_id("cron");
  job.name = std::move(request.name);
  job.enabled = true;
  job.next_run_at = first_run(schedule, now);
  job.schedule = std::move(schedule);
  job.payload_message = std::move(payload);
  job.execution_mode = *mode;
  job.agent_config = std::move(config);
  job.conversation_id = std::move(request.conversation_id);
  job.conversation_title = std::move(request.conversation_title);
  job.agent_type = std::move(agent_type);
  job.created_by = *created_by;
  job.description = std::move(request.description);
  job.created_at = now;
  job.updated_at = now;
  job.queue_enabled = request.queue_enabled;

  if (auto valid = co_await validate_job_workspace(job); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto inserted = co_await deps_.cron_repo->insert(cron_job_to_row(job)); !inserted) {
    co_return std::unexpected(CronError::db(std::move(inserted.error())));
  }
  co_await bind_existing_conversation_if_needed(job);
  deps_.scheduler->schedule_job(job);
  deps_.events.broadcast("cron.job-created", cron_job_to_response(job));
  kalvex::log::info(kApiLog, "Cron job created", {{"job_id", job.id}, {"name", job.name}});
  co_return job;
}

asio::awaitable<CronResult<CronJob>> CronService::get_job(std::string id) const {
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(id)));
  auto job = cron_job_from_row(std::move(**row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto type = co_await resolve_job_agent_type(*job);
  if (!type) co_return std::unexpected(std::move(type.error()));
  job->agent_type = std::move(*type);
  co_return std::move(*job);
}

asio::awaitable<CronResult<std::vector<CronJob>>> CronService::list_jobs(std::optional<std::string> conversation_id,
                                                                         bool lenient) const {
  std::expected<std::vector<kalvex::db::CronJobRow>, kalvex::db::DbError> rows;
  if (conversation_id) {
    rows = co_await deps_.cron_repo->list_by_conversation(*conversation_id);
  } else {
    rows = co_await deps_.cron_repo->list_all();
  }
  if (!rows) co_return std::unexpected(CronError::db(std::move(rows.error())));
  std::vector<CronJob> jobs;
  jobs.reserve(rows->size());
  // Jobs share a few assistants: each is resolved once for the whole list.
  AgentTypeMemo memo;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto type = co_await resolve_job_agent_type(*job, memo);
    if (!type) {
      // One job whose assistant went away must not hide every other job.
      if (!lenient || type.error().kind() != CronError::Kind::InvalidAgentConfig) {
        co_return std::unexpected(std::move(type.error()));
      }
      kalvex::log::warn(kApiLog, "Cron job agent type could not be resolved; listed without one",
                        {{"job_id", job->id}, {"error", type.error().to_string()}});
      job->agent_type.clear();
    } else {
      job->agent_type = std::move(*type);
    }
    jobs.push_back(std::move(*job));
  }
  co_return jobs;
}

asio::awaitable<void> CronService::bind_existing_conversation_if_needed(CronJob job) const {
  if (job.execution_mode == ExecutionMode::NewConversation || is_blank(job.conversation_id)) co_return;
  auto bound = co_await deps_.executor->bind_cron_job_to_conversation(job.conversation_id, job.id, config_mode(job));
  if (!bound) {
    kalvex::log::warn(kApiLog, "Failed to bind existing-conversation cron job to conversation",
                      {{"conversation_id", job.conversation_id}, {"job_id", job.id}, {"error", bound.error().to_string()}});
  }
}

// ---- update and removal ---------------------------------------------------------------------

asio::awaitable<CronResult<bool>> CronService::is_team_conversation_job(CronJob job) const {
  if (is_blank(job.conversation_id)) co_return false;
  auto row = co_await deps_.executor->get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return false;
  auto extra = kalvex::parse_json((*row)->extra);
  if (!extra) co_return std::unexpected(CronError::json(extra.error().to_string()));
  if (!extra->is_object()) co_return false;
  auto it = extra->find("team_id");
  if (it == extra->end()) it = extra->find("teamId");
  co_return it != extra->end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

asio::awaitable<std::pair<CronJob, bool>> CronService::clear_auto_workspace_from_job_config(
    CronJob job, std::string previous) const {
  if (!job.agent_config || !job.agent_config->workspace) co_return std::pair(std::move(job), false);
  auto row = co_await deps_.executor->get_conversation_row(previous);
  if (!row) {
    kalvex::log::warn(kApiLog, "Failed to inspect previous conversation workspace for cron cleanup",
                      {{"conversation_id", previous}, {"job_id", job.id}, {"error", row.error().to_string()}});
    co_return std::pair(std::move(job), false);
  }
  if (!*row) co_return std::pair(std::move(job), false);
  auto automatic = co_await deps_.executor->auto_workspace_to_delete_for_conversation(previous);
  if (!automatic || !*automatic) co_return std::pair(std::move(job), false);
  auto check = [configured = *job.agent_config->workspace, path = **automatic] {
    return workspace_matches_path(configured, path);
  };
  if (!co_await kalvex::blocking(std::move(check))) co_return std::pair(std::move(job), false);
  job.agent_config->workspace.reset();
  co_return std::pair(std::move(job), true);
}

asio::awaitable<CronResult<CronJob>> CronService::update_job(std::string id, api::UpdateCronJobRequest r) const {
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(id));
  auto loaded = cron_job_from_row(std::move(**row));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  CronJob job = std::move(*loaded);
  auto type = co_await resolve_job_agent_type(job);
  if (!type) co_return std::unexpected(std::move(type.error()));
  job.agent_type = std::move(*type);

  const ExecutionMode loaded_mode = job.execution_mode;
  const std::string previous = job.conversation_id;
  bool detached = false;
  bool workspace_cleared = false;

  if (r.name) job.name = *r.name;
  if (r.description) job.description = *r.description;
  if (r.enabled) job.enabled = *r.enabled;
  if (r.schedule) {
    CronSchedule schedule = schedule_from_dto_with_existing_timezone(*r.schedule, job.schedule);
    if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
    job.schedule = std::move(schedule);
  }
  if (r.message) job.payload_message = *r.message;
  if (r.execution_mode) {
    auto mode = parse_execution_mode(r.execution_mode);
    if (!mode) co_return std::unexpected(std::move(mode.error()));
    if (*mode != loaded_mode) {
      auto team = co_await is_team_conversation_job(job);
      if (!team) co_return std::unexpected(std::move(team.error()));
      if (*team) {
        co_return std::unexpected(
            CronError::invalid_execution_mode("Team cron jobs must keep running in their owning Team conversation"));
      }
      job.execution_mode = *mode;
      if (*mode == ExecutionMode::NewConversation) {
        detached = !is_blank(previous);
        job.conversation_id.clear();
        job.conversation_title.reset();
      }
    }
  }
  if (r.agent_config) {
    if (loaded_mode == ExecutionMode::Existing || job.execution_mode == ExecutionMode::Existing) {
      co_return std::unexpected(
          CronError::invalid_agent_config("ongoing conversation jobs must keep their original assistant"));
    }
    auto cleaned = sanitize_agent_config_dto(*r.agent_config);
    auto resolved = co_await resolve_new_job_agent_type(cleaned);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    job.agent_type = std::move(*resolved);
    if (auto valid = validate_kalvexng_agent_config(job.agent_type, cleaned); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    auto built = co_await build_cron_agent_config(std::move(cleaned), job.agent_type);
    if (!built) co_return std::unexpected(std::move(built.error()));
    job.agent_config = std::move(*built);
  }
  if (r.conversation_title && !detached) job.conversation_title = *r.conversation_title;
  if (r.max_retries) job.max_retries = *r.max_retries;
  if (r.queue_enabled) job.queue_enabled = *r.queue_enabled;
  if (r.schedule || r.enabled) job.next_run_at = first_run(job.schedule, deps_.clock->now_ms());
  if (detached) {
    auto cleared = co_await clear_auto_workspace_from_job_config(std::move(job), previous);
    job = std::move(cleared.first);
    workspace_cleared = cleared.second;
  }
  job.updated_at = deps_.clock->now_ms();
  if (auto valid = co_await validate_job_workspace(job); !valid) co_return std::unexpected(std::move(valid.error()));

  UpdateCronJobParams params = build_update_params(job, r);
  if (detached) {
    params.conversation_id = std::string();
    params.conversation_title = Patch<std::string>::clear();
  }
  if (workspace_cleared) {
    params.agent_config = job.agent_config ? Patch<std::string>::set(kalvex::to_json_text(*job.agent_config))
                                           : Patch<std::string>::clear();
  }
  if (auto updated = co_await deps_.cron_repo->update(id, std::move(params)); !updated) {
    co_return std::unexpected(CronError::db(std::move(updated.error())));
  }
  if (detached) {
    auto unbound = co_await deps_.executor->unbind_cron_job_from_conversation(previous, job.id);
    if (!unbound) {
      kalvex::log::warn(kApiLog, "Failed to remove cron job binding from previous conversation",
                        {{"conversation_id", previous}, {"job_id", job.id}, {"error", unbound.error().to_string()}});
    }
  }
  co_await bind_existing_conversation_if_needed(job);
  deps_.scheduler->schedule_job(job);
  deps_.events.emit_job_updated(cron_job_to_response(job));
  kalvex::log::info(kApiLog, "Cron job updated", {{"job_id", job.id}});
  co_return job;
}

asio::awaitable<CronResult<void>> CronService::remove_job(std::string id) const {
  deps_.scheduler->cancel_job(id);
  if (auto deleted = co_await skill_file::delete_skill_file(deps_.data_dir, id); !deleted) {
    kalvex::log::warn(kApiLog, "Failed to delete cron skill file during job removal",
                      {{"job_id", id}, {"error", deleted.error().to_string()}});
  }
  if (auto removed = co_await deps_.cron_repo->remove(id); !removed) {
    co_return std::unexpected(CronError::db(std::move(removed.error())));
  }
  deps_.events.emit_job_removed(id);
  kalvex::log::info(kApiLog, "Cron job removed", {{"job_id", id}});
  co_return CronResult<void>();
}

// ---- run now --------------------------------------------------------------------------------

asio::awaitable<CronResult<CronJob>> CronService::bind_materialized_existing_conversation_if_needed(
    CronJob job, std::string conversation_id) const {
  const std::string target(trim(conversation_id));
  if (job.execution_mode == ExecutionMode::NewConversation || target.empty() || target == trim(job.conversation_id)) {
    co_return job;
  }
  UpdateCronJobParams p;
  p.conversation_id = target;
  if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
    co_return std::unexpected(CronError::db(std::move(updated.error())));
  }
  auto bound = co_await deps_.executor->bind_cron_job_to_conversation(target, job.id, config_mode(job));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  job.conversation_id = target;
  co_return job;
}

asio::awaitable<CronResult<std::string>> CronService::run_now(std::string id) const {
  auto self = std::const_pointer_cast<CronService>(weak_from_this().lock());
  if (!self) co_return std::unexpected(CronError::scheduler("the scheduled-job service is not shared"));
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(id)));
  auto loaded = cron_job_from_row(std::move(**row));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  CronJob job = std::move(*loaded);
  auto type = co_await resolve_job_agent_type(job);
  if (!type) co_return std::unexpected(std::move(type.error()));
  job.agent_type = std::move(*type);

  auto prepared = co_await deps_.executor->prepare_run_now(job);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (auto* busy = std::get_if<RunNowBusy>(&*prepared)) co_return std::move(busy->conversation_id);
  PreparedExecution execution = std::get<PreparedExecution>(std::move(*prepared));
  auto bound = co_await bind_materialized_existing_conversation_if_needed(std::move(job), execution.conversation_id);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::string target = execution.conversation_id;

  // The run outlives the request and ends with the process.
  auto run = [](std::shared_ptr<CronService> service, CronJob job,
                PreparedExecution prepared) -> asio::awaitable<void> {
    const std::string job_id = job.id;
    auto result = co_await service->deps_.executor->execute_prepared(std::move(job), std::move(prepared));
    co_await service->handle_run_now_result(job_id, std::move(result));
  };
  auto guarded = [](kalvex::ShutdownSignal& shutdown, asio::awaitable<void> work) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await kalvex::serialized(std::move(work) || shutdown.async_wait());
  };
  asio::awaitable<void> work = run(self, std::move(*bound), std::move(execution));
  asio::co_spawn(deps_.executor_context, guarded(shutdown_, std::move(work)), [](std::exception_ptr e) {
    if (e) kalvex::log::error(kApiLog, "Cron run-now task failed", {{"error", kalvex::exception_text(e)}});
  });
  co_return target;
}

asio::awaitable<void> CronService::handle_run_now_result(std::string job_id, ExecutionResult result) const {
  if (auto* ok = std::get_if<ExecutionSuccess>(&result)) {
    co_await update_job_after_success(job_id, ok->conversation_id);
    deps_.events.emit_job_executed(job_id, "ok", std::nullopt);
  } else if (auto* retry = std::get_if<ExecutionRetry>(&result)) {
    UpdateCronJobParams p;
    p.retry_count = retry->attempt;
    if (auto updated = co_await deps_.cron_repo->update(job_id, std::move(p)); !updated) {
      kalvex::log::error(kApiLog, "Failed to update run-now retry count",
                         {{"job_id", job_id}, {"error", updated.error().message()}});
    }
  } else if (std::holds_alternative<ExecutionSkipped>(result)) {
    UpdateCronJobParams p;
    p.last_status = Patch<std::string>::set("skipped");
    p.retry_count = 0;
    if (auto updated = co_await deps_.cron_repo->update(job_id, std::move(p)); !updated) {
      kalvex::log::error(kApiLog, "Failed to update run-now skipped status",
                         {{"job_id", job_id}, {"error", updated.error().message()}});
    }
    deps_.events.emit_job_executed(job_id, "skipped", std::nullopt);
  } else {
    std::string error = std::get<ExecutionFailed>(result).error;
    const std::int64_t failed_at = deps_.clock->now_ms();
    if (co_await update_job_after_error(job_id, error, failed_at)) {
      deps_.events.emit_job_executed(job_id, "error", std::move(error));
      co_return;
    }
    // The request was answered before the run, so the client learns of the
    // end of the run now, not once the disk has room. The failure the
    // database refused (a full disk) is written again, stamped with the time
    // it happened, until it lands or the process ends (the run-now task ends
    // with it); a run recorded meanwhile stays the job's last one.
    deps_.events.emit_job_executed(job_id, "error", error);
    auto sleeper = deps_.clock->make_sleeper(co_await asio::this_coro::executor);
    while (co_await sleeper->sleep_until(deps_.clock->steady_ms() + kOutcomeWriteRetryMs)) {
      if (co_await update_job_after_error(job_id, error, failed_at, true)) break;
    }
  }
}

// ---- skills ---------------------------------------------------------------------------------

asio::awaitable<CronResult<bool>> CronService::has_skill(std::string id) const {
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(id)));
  auto dir = skill_file::cron_skill_dir(deps_.data_dir, id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto look = [file = *dir / "SKILL.md"]() -> std::expected<bool, std::string> {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found) return std::unexpected(ec.message());
    return status.type() == std::filesystem::file_type::regular;
  };
  auto regular = co_await kalvex::blocking(std::move(look));
  if (!regular) co_return std::unexpected(CronError::invalid_skill_content(std::move(regular.error())));
  if (*regular) co_return true;
  co_return (*row)->skill_content.has_value() && !is_blank(*(*row)->skill_content);
}

asio::awaitable<CronResult<void>> CronService::save_skill(std::string id, std::string content) const {
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(id)));
  if (auto valid = validate_skill_body_content(content); !valid) co_return std::unexpected(std::move(valid.error()));
  auto job = cron_job_from_row(std::move(**row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (auto written = co_await persist_legacy_skill_file(deps_.data_dir, std::move(*job), content); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  UpdateCronJobParams p;
  p.skill_content = Patch<std::string>::set(std::move(content));
  if (auto updated = co_await deps_.cron_repo->update(id, std::move(p)); !updated) {
    co_return std::unexpected(CronError::db(std::move(updated.error())));
  }
  if (auto marked = co_await deps_.executor->mark_skill_suggest_artifacts_saved(id); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  kalvex::log::info(kApiLog, "Skill content saved", {{"job_id", id}});
  co_return CronResult<void>();
}

asio::awaitable<CronResult<void>> CronService::delete_skill(std::string id) const {
  auto row = co_await deps_.cron_repo->get_by_id(id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(id)));
  if (auto deleted = co_await skill_file::delete_skill_file(deps_.data_dir, id); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  UpdateCronJobParams p;
  p.skill_content = Patch<std::string>::clear();
  if (auto updated = co_await deps_.cron_repo->update(id, std::move(p)); !updated) {
    co_return std::unexpected(CronError::db(std::move(updated.error())));
  }
  kalvex::log::info(kApiLog, "Skill content deleted", {{"job_id", id}});
  co_return CronResult<void>();
}

// ---- jobs of an agent's own conversation ----------------------------------------------------

asio::awaitable<CronResult<kalvex::db::ConversationRow>> CronService::verify_conversation_helper_context(
    std::string user_id, std::string conversation_id, std::optional<std::string> signed_in_user) const {
  if (!deps_.executor->is_conversation_claimed(conversation_id)) {
    co_return std::unexpected(CronError::invalid_agent_config(std::string(kHelperTurnRule)));
  }
  auto row = co_await deps_.executor->get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  const bool acting_user_ok = !signed_in_user || *signed_in_user == user_id;
  if (!*row || (*row)->user_id != user_id || !acting_user_ok) {
    co_return std::unexpected(
        CronError::conversation(kalvexcore_conversation::ConversationError::not_found(std::move(conversation_id))));
  }
  co_return std::move(**row);
}

asio::awaitable<CronResult<api::CreateConversationCronResponse>> CronService::create_for_conversation_helper(
    std::string user_id, std::string conversation_id, api::CreateConversationCronRequest r,
    std::optional<std::string> signed_in_user) const {
  auto row = co_await verify_conversation_helper_context(user_id, conversation_id, std::move(signed_in_user));
  if (!row) co_return std::unexpected(std::move(row.error()));
  const std::string title = row->name;
  auto derived = co_await build_agent_config_from_conversation(std::move(*row));

  api::CreateCronJobRequest request;
  request.name = std::move(r.name);
  request.schedule = api::CronScheduleCron{std::move(r.schedule), std::nullopt, std::move(r.schedule_description)};
  request.message = std::move(r.message);
  request.conversation_id = conversation_id;
  request.conversation_title = title;
  request.created_by = "agent";
  request.execution_mode = "existing";
  request.queue_enabled = false;
  request.agent_config = std::move(derived.second);
  auto created = co_await add_job_internal(std::move(request), std::move(derived.first));
  if (!created) co_return std::unexpected(std::move(created.error()));

  auto bound = co_await deps_.executor->bind_cron_job_to_conversation(conversation_id, created->id, config_mode(*created));
  if (!bound) {
    if (auto removed = co_await remove_job(created->id); !removed) {
      kalvex::log::warn(kApiLog, "Failed to remove cron job after helper conversation binding failed",
                        {{"conversation_id", conversation_id}, {"job_id", created->id},
                         {"error", removed.error().to_string()}});
    }
    kalvex::log::warn(kApiLog, "Cron helper failed to bind conversation to job",
                      {{"conversation_id", conversation_id}, {"job_id", created->id}, {"error", bound.error().to_string()}});
    co_return std::unexpected(std::move(bound.error()));
  }
  api::CreateConversationCronResponse out;
  out.job_id = created->id;
  out.message = "Created cron job '" + created->name + "' (" + created->id + ")";
  co_return out;
}

asio::awaitable<CronResult<std::vector<CronJob>>> CronService::list_for_conversation_helper(
    std::string user_id, std::string conversation_id, std::optional<std::string> signed_in_user) const {
  auto row = co_await verify_conversation_helper_context(user_id, conversation_id, std::move(signed_in_user));
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return co_await list_jobs(std::move(conversation_id), true);
}

asio::awaitable<CronResult<CronJob>> CronService::update_for_conversation_helper(
    std::string user_id, std::string conversation_id, std::string job_id, api::UpdateConversationCronRequest r,
    std::optional<std::string> signed_in_user) const {
  auto row = co_await verify_conversation_helper_context(user_id, conversation_id, std::move(signed_in_user));
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto job = co_await get_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (job->conversation_id != conversation_id) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  api::UpdateCronJobRequest request;
  request.name = std::move(r.name);
  request.message = std::move(r.message);
  request.schedule = api::CronScheduleCron{std::move(r.schedule), std::nullopt, std::move(r.schedule_description)};
  auto updated = co_await update_job(job_id, std::move(request));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  auto bound = co_await deps_.executor->bind_cron_job_to_conversation(conversation_id, updated->id, config_mode(*updated));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(*updated);
}

// ---- the configuration of a conversation's jobs ---------------------------------------------

asio::awaitable<std::optional<std::string>> CronService::resolve_assistant_id_for_agent_label(std::string label) const {
  auto rows = co_await deps_.agent_metadata_repo->list_all();
  if (!rows) co_return std::nullopt;
  auto binding = kalvex::db::resolve_agent_binding_from_rows(*rows, label);
  if (!binding) co_return std::nullopt;
  auto definitions = co_await deps_.assistant_definitions->list();
  if (!definitions) co_return std::nullopt;
  const auto* best = first_definition(*definitions, [&](const auto& d) { return d.agent_id == binding->agent_id; });
  if (!best) co_return std::nullopt;
  co_return best->assistant_id;
}

asio::awaitable<std::optional<std::string>> CronService::resolve_default_assistant_id() const {
  auto definitions = co_await deps_.assistant_definitions->list();
  if (!definitions) co_return std::nullopt;
  const auto* best = first_definition(*definitions, [](const auto&) { return true; });
  if (!best) co_return std::nullopt;
  co_return best->assistant_id;
}

asio::awaitable<std::pair<std::string, api::CronAgentConfigWriteDto>> CronService::build_agent_config_from_conversation(
    kalvex::db::ConversationRow row) const {
  json extra = kalvex::parse_json(row.extra).value_or(json::object());
  std::optional<kalvex::db::ConversationAssistantSnapshotRow> snapshot;
  if (deps_.conversation_repo) {
    auto loaded = co_await deps_.conversation_repo->get_assistant_snapshot(row.id);
    if (!loaded) {
      kalvex::log::warn(kApiLog, "Failed to load conversation assistant snapshot for cron agent config",
                        {{"conversation_id", row.id}, {"error", loaded.error().message()}});
    } else {
      snapshot = std::move(*loaded);
    }
  }
  std::optional<kalvex::ProviderWithModel> choice =
      kalvexcore_conversation::task_options::provider_model_from_conversation_row(row);
  if (choice->provider_id.empty()) choice.reset();

  std::optional<std::string> extra_assistant = get_string(extra, {"assistant_id", "assistantId"});
  if (!extra_assistant) extra_assistant = get_string(extra, {"preset_assistant_id", "presetAssistantId"});
  std::optional<std::string> snapshot_assistant;
  if (snapshot && !is_blank(snapshot->assistant_id)) snapshot_assistant = std::string(trim(snapshot->assistant_id));
  std::string label;
  if (row.type == "kalvexng") {
    label = "kalvexng";
  } else if (choice) {
    label = choice->provider_id;
  } else {
    label = get_string(extra, {"backend"}).value_or(row.type);
  }
  std::optional<std::string> assistant_id = snapshot_assistant ? snapshot_assistant : extra_assistant;
  if (!assistant_id) assistant_id = co_await resolve_assistant_id_for_agent_label(label);
  if (!assistant_id) assistant_id = co_await resolve_default_assistant_id();

  std::optional<std::string> assistant_name;
  if (assistant_id && !assistant_id->empty()) {
    auto definition = co_await deps_.assistant_definitions->get_by_assistant_id(*assistant_id);
    if (!definition) {
      kalvex::log::warn(kApiLog, "Failed to resolve assistant name for cron agent config",
                        {{"conversation_id", row.id}, {"assistant_id", *assistant_id},
                         {"error", definition.error().message()}});
    } else if (*definition && !is_blank((*definition)->name)) {
      assistant_name = std::string(trim((*definition)->name));
    }
  }

  api::CronAgentConfigWriteDto config;
  if (assistant_name) {
    config.name = std::move(*assistant_name);
  } else {
    config.name = get_string(extra, {"agent_name", "agentName"}).value_or(row.name);
  }
  config.cli_path = get_string(extra, {"cli_path", "cliPath"});
  if (!config.cli_path) {
    auto gateway = extra.is_object() ? extra.find("gateway") : extra.end();
    if (extra.is_object() && gateway != extra.end() && gateway->is_object()) {
      auto cli = gateway->find("cli_path");
      if (cli != gateway->end()) {
        if (cli->is_string()) config.cli_path = cli->get<std::string>();
      } else if (auto alt = gateway->find("cliPath"); alt != gateway->end() && alt->is_string()) {
        config.cli_path = alt->get<std::string>();
      }
    }
  }
  config.assistant_id = std::move(assistant_id);
  config.model_id = get_string(extra, {"current_model_id", "currentModelId"});
  if (!config.model_id && choice) {
    if (choice->use_model) {
      config.model_id = choice->use_model;
    } else if (!choice->model.empty()) {
      config.model_id = choice->model;
    }
  }
  if (!config.model_id && snapshot) config.model_id = snapshot->resolved_model_id;
  if (row.type == "kalvexng" && choice) config.model = choice;
  config.workspace = get_string(extra, {"workspace"});
  co_return std::pair(std::move(row.type), std::move(config));
}

}  // namespace kalvexcore_cron
