// Start-up, outcomes of runs and missed runs after a resume.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-cron/schedule.hpp"
#include "kalvexcore-cron/service.hpp"
#include "kalvexcore-cron/skill_file.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
using kalvex::Patch;
using kalvex::db::UpdateCronJobParams;

namespace {
constexpr std::string_view kServiceLog = "kalvexcore_cron::service";

std::string status_text(JobStatus s) { return std::string(to_string(s)); }
}  // namespace

CronService::CronService(CronServiceDeps deps, kalvex::ShutdownSignal& shutdown)
    : deps_(std::move(deps)), owner_id_(kalvex::id::generate_prefixed_id("cron-owner")), shutdown_(shutdown) {
  if (!deps_.clock) deps_.clock = system_cron_clock();
}

// ---- start-up -------------------------------------------------------------------------------

asio::awaitable<void> CronService::init() const {
  auto sweep = [dir = deps_.data_dir] { return skill_file::remove_write_leftovers(dir); };
  if (const std::size_t swept = co_await kalvex::blocking(std::move(sweep)); swept > 0) {
    kalvex::log::info(kServiceLog, "Removed unfinished cron skill file writes", {{"count", swept}});
  }
  const std::int64_t t = deps_.clock->now_ms();
  if (auto cleaned = co_await deps_.cron_repo->cleanup_runs_before(t - kRunRetentionMs); !cleaned) {
    kalvex::log::warn(kServiceLog, "Failed to clean up old cron run records", {{"error", cleaned.error().message()}});
  }
  auto rows = co_await deps_.cron_repo->list_enabled();
  if (!rows) {
    kalvex::log::error(kServiceLog, "Failed to load enabled cron jobs", {{"error", rows.error().message()}});
    co_return;
  }
  // The unfinished occurrences of all jobs in one read rather than one a job
  // (a thousand jobs made the start wait on a thousand queries). A job's
  // timer is armed only at its turn below, so the snapshot is what the job's
  // own read would find; when it fails, each job is read on its own.
  auto all_recoverable = co_await deps_.cron_repo->list_recoverable_runs(t);
  std::int64_t scheduled = 0;
  AgentConfigMemo configs;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row), configs);
    if (!job) {
      kalvex::log::error(kServiceLog, "Failed to parse cron job row", {{"error", job.error().to_string()}});
      continue;
    }
    std::expected<std::optional<kalvex::db::RecoverableCronRun>, kalvex::db::DbError> recoverable;
    if (all_recoverable) {
      const auto found = all_recoverable->find(job->id);
      if (found != all_recoverable->end()) recoverable = found->second;
    } else {
      recoverable = co_await deps_.cron_repo->get_recoverable_run(job->id, t);
    }
    if (recoverable && *recoverable) {
      kalvex::log::info(kServiceLog, "Recovering unfinished cron occurrence",
                        {{"job_id", job->id},
                         {"scheduled_at", (*recoverable)->scheduled_at},
                         {"wake_at", (*recoverable)->wake_at}});
      deps_.scheduler->schedule_retry(job->id, (*recoverable)->scheduled_at, (*recoverable)->wake_at);
    } else {
      if (!recoverable) {
        kalvex::log::warn(kServiceLog, "Failed to inspect recoverable cron run",
                          {{"job_id", job->id}, {"error", recoverable.error().message()}});
      }
      deps_.scheduler->schedule_job(*job);
    }
    ++scheduled;
  }
  kalvex::log::info(kServiceLog, "Cron service initialized", {{"scheduled", scheduled}});
}

// ---- outcomes -------------------------------------------------------------------------------

bool CronService::should_bind_success_conversation(ExecutionMode mode, std::string_view stored,
                                                   std::string_view run) {
  const auto run_id = kalvex::text::trim(run);
  return mode == ExecutionMode::Existing && !run_id.empty() && run_id != kalvex::text::trim(stored);
}

asio::awaitable<bool> CronService::finish_scheduled_run(std::string job_id, std::int64_t scheduled_at,
                                                        std::string status,
                                                        std::optional<std::string> conversation_id,
                                                        std::optional<std::string> error) const {
  const std::int64_t now = deps_.clock->now_ms();
  kalvex::db::CronRunFinish finish{job_id, scheduled_at, owner_id_, status, std::move(conversation_id),
                                   std::move(error), now};
  auto done = co_await deps_.cron_repo->finish_run(std::move(finish));
  if (!done) {
    kalvex::log::error(kServiceLog, "Failed to finish cron run",
                       {{"job_id", job_id},
                        {"scheduled_at", scheduled_at},
                        {"status", status},
                        {"error", done.error().message()}});
    co_return false;
  }
  if (!*done) {
    kalvex::log::warn(kServiceLog, "Cron run lease was no longer owned at completion",
                      {{"job_id", job_id}, {"scheduled_at", scheduled_at}, {"status", status}});
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> CronService::schedule_retry(std::string job_id, std::int64_t scheduled_at) const {
  const std::int64_t now = deps_.clock->now_ms();
  const std::int64_t retry_at = now + kRetryDelayMs;
  auto deferred = co_await deps_.cron_repo->defer_run(job_id, scheduled_at, owner_id_, retry_at, now);
  if (!deferred) {
    kalvex::log::error(kServiceLog, "Failed to defer cron run",
                       {{"job_id", job_id}, {"scheduled_at", scheduled_at}, {"error", deferred.error().message()}});
    co_return false;
  }
  if (!*deferred) {
    kalvex::log::warn(kServiceLog, "Cron retry lease was no longer owned", {{"job_id", job_id}, {"scheduled_at", scheduled_at}});
    co_return false;
  }
  deps_.scheduler->schedule_retry(job_id, scheduled_at, retry_at);
  co_return true;
}

asio::awaitable<void> CronService::update_job_after_success(std::string job_id, std::string conversation_id) const {
  auto stored = co_await deps_.cron_repo->get_by_id(job_id);
  if (!stored) {
    kalvex::log::error(kServiceLog, "Failed to read job for run_count", {{"job_id", job_id}, {"error", stored.error().message()}});
    co_return;
  }
  if (!*stored) co_return;
  auto mode = execution_mode_from_text((*stored)->execution_mode);
  const bool rebind = mode && should_bind_success_conversation(*mode, (*stored)->conversation_id, conversation_id);
  UpdateCronJobParams p;
  // One statement adds the run: two outcomes finishing together both count.
  p.increment_run_count = true;
  p.retry_count = 0;
  p.last_run_at = Patch<std::int64_t>::set(deps_.clock->now_ms());
  p.last_status = Patch<std::string>::set("ok");
  p.last_error = Patch<std::string>::clear();
  if (rebind) p.conversation_id = conversation_id;
  if (auto updated = co_await deps_.cron_repo->update(job_id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to update job after success",
                       {{"job_id", job_id}, {"error", updated.error().message()}});
    co_return;
  }
  if (rebind) {
    auto bound = co_await deps_.executor->bind_cron_job_to_conversation(conversation_id, job_id, std::nullopt);
    if (!bound) {
      kalvex::log::warn(kServiceLog, "Failed to bind lazily-created conversation to cron job",
                        {{"job_id", job_id}, {"conversation_id", conversation_id}, {"error", bound.error().to_string()}});
    }
  }
}

asio::awaitable<bool> CronService::update_job_after_error(std::string job_id, std::string error,
                                                          std::optional<std::int64_t> failed_at, bool late) const {
  const std::int64_t at = failed_at.value_or(deps_.clock->now_ms());
  auto stored = co_await deps_.cron_repo->get_by_id(job_id);
  if (!stored) {
    kalvex::log::error(kServiceLog, "Failed to read job for run_count", {{"job_id", job_id}, {"error", stored.error().message()}});
    co_return false;
  }
  if (!*stored) co_return true;
  UpdateCronJobParams p;
  p.increment_run_count = true;
  p.retry_count = 0;
  p.last_run_at = Patch<std::int64_t>::set(at);
  p.last_status = Patch<std::string>::set("error");
  p.last_error = Patch<std::string>::set(std::move(error));
  // Only a late write is conditional: a first write is the newest outcome,
  // also when the wall clock was set back since the last run.
  if (late) p.unless_run_after = at;
  if (auto updated = co_await deps_.cron_repo->update(job_id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to update job after error", {{"job_id", job_id}, {"error", updated.error().message()}});
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> CronService::record_queue_busy_skip(CronJob job) const {
  UpdateCronJobParams p;
  p.last_status = Patch<std::string>::set("skipped");
  p.retry_count = 0;
  if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to record queue-busy cron skip",
                       {{"job_id", job.id}, {"error", updated.error().message()}});
  }
}

asio::awaitable<void> CronService::reschedule_after_execution(CronJob job, std::int64_t scheduled_at) const {
  const std::int64_t now = deps_.clock->now_ms();
  auto remaining = co_await deps_.cron_repo->get_recoverable_run(job.id, now);
  if (!remaining) {
    kalvex::log::warn(kServiceLog, "Failed to inspect remaining cron occurrences",
                      {{"job_id", job.id}, {"error", remaining.error().message()}});
  } else if (*remaining) {
    deps_.scheduler->schedule_retry(job.id, (*remaining)->scheduled_at, (*remaining)->wake_at);
    co_return;
  }
  if (is_one_shot(job.schedule)) {
    UpdateCronJobParams p;
    p.enabled = false;
    p.next_run_at = Patch<std::int64_t>::clear();
    if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
      kalvex::log::error(kServiceLog, "Failed to disable at-type job", {{"job_id", job.id}, {"error", updated.error().message()}});
    }
    deps_.scheduler->cancel_job(job.id);
    CronJob shown = job;
    shown.enabled = false;
    shown.next_run_at.reset();
    deps_.events.emit_job_updated(cron_job_to_response(shown));
    kalvex::log::info(kServiceLog, "At-type job executed, auto-disabled", {{"job_id", job.id}});
    co_return;
  }
  const auto next = compute_next_run_after_occurrence(job.schedule, scheduled_at, deps_.clock->now_ms());
  UpdateCronJobParams p;
  p.next_run_at = next ? Patch<std::int64_t>::set(*next) : Patch<std::int64_t>::clear();
  if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to update next_run_at", {{"job_id", job.id}, {"error", updated.error().message()}});
  }
  job.next_run_at = next;
  deps_.scheduler->reschedule_job(job);
}

asio::awaitable<void> CronService::handle_execution_result(CronJob job, std::int64_t scheduled_at,
                                                           ExecutionResult result) const {
  if (auto* ok = std::get_if<ExecutionSuccess>(&result)) {
    if (!co_await finish_scheduled_run(job.id, scheduled_at, "ok", ok->conversation_id, std::nullopt)) co_return;
    co_await update_job_after_success(job.id, ok->conversation_id);
    const std::string id = job.id;
    co_await reschedule_after_execution(std::move(job), scheduled_at);
    deps_.events.emit_job_executed(id, "ok", std::nullopt);
  } else if (auto* retry = std::get_if<ExecutionRetry>(&result)) {
    if (!co_await schedule_retry(job.id, scheduled_at)) co_return;
    UpdateCronJobParams p;
    p.retry_count = retry->attempt;
    if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
      kalvex::log::error(kServiceLog, "Failed to update retry count", {{"job_id", job.id}, {"error", updated.error().message()}});
    }
  } else if (std::holds_alternative<ExecutionSkipped>(result)) {
    if (!co_await finish_scheduled_run(job.id, scheduled_at, "skipped", std::nullopt, std::nullopt)) co_return;
    UpdateCronJobParams p;
    p.last_status = Patch<std::string>::set("skipped");
    p.retry_count = 0;
    if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
      kalvex::log::error(kServiceLog, "Failed to update skipped status",
                         {{"job_id", job.id}, {"error", updated.error().message()}});
    }
    const std::string id = job.id;
    co_await reschedule_after_execution(std::move(job), scheduled_at);
    deps_.events.emit_job_executed(id, "skipped", std::nullopt);
  } else {
    const std::string error = std::get<ExecutionFailed>(result).error;
    if (!co_await finish_scheduled_run(job.id, scheduled_at, "error", std::nullopt, error)) co_return;
    co_await update_job_after_error(job.id, error);
    const std::string id = job.id;
    co_await reschedule_after_execution(std::move(job), scheduled_at);
    deps_.events.emit_job_executed(id, "error", error);
  }
}

// ---- missed runs ----------------------------------------------------------------------------

asio::awaitable<void> CronService::record_missed_execution(CronJob job) const {
  UpdateCronJobParams p;
  p.last_status = Patch<std::string>::set(status_text(JobStatus::Missed));
  p.last_error = Patch<std::string>::clear();
  p.retry_count = 0;
  if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to mark cron job as missed", {{"job_id", job.id}, {"error", updated.error().message()}});
  }
}

asio::awaitable<void> CronService::insert_missed_job_tips(CronJob job) const {
  if (kalvex::text::is_blank(job.conversation_id)) co_return;
  std::string text = "Scheduled task \"" + job.name +
                     "\" was missed while the system was unavailable. It was not run automatically.";
  auto stored = co_await deps_.executor->insert_tips_message(job.conversation_id, text, "warning");
  if (!stored) {
    kalvex::log::warn(kServiceLog, "Failed to persist missed-job tips message",
                      {{"job_id", job.id}, {"conversation_id", job.conversation_id}, {"error", stored.error().to_string()}});
    co_return;
  }
  deps_.events.emit_conversation_tips(job.conversation_id, std::move(text), "warning");
}

asio::awaitable<void> CronService::reschedule_after_missed(CronJob job) const {
  if (is_one_shot(job.schedule)) {
    UpdateCronJobParams p;
    p.enabled = false;
    p.next_run_at = Patch<std::int64_t>::clear();
    if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
      kalvex::log::error(kServiceLog, "Failed to disable missed at-type job",
                         {{"job_id", job.id}, {"error", updated.error().message()}});
    }
    deps_.scheduler->cancel_job(job.id);
    co_return;
  }
  const std::int64_t now2 = deps_.clock->now_ms();
  std::optional<std::int64_t> next;
  if (const auto* every = std::get_if<ScheduleEvery>(&job.schedule)) {
    std::int64_t sum = 0;
    if (every->every_ms > 0 && !__builtin_add_overflow(now2, every->every_ms, &sum)) next = sum;
  } else {
    const auto& cron = std::get<ScheduleCron>(job.schedule);
    next = compute_cron_next_run(cron.expr, cron.tz, now2);
  }
  UpdateCronJobParams p;
  p.next_run_at = next ? Patch<std::int64_t>::set(*next) : Patch<std::int64_t>::clear();
  if (auto updated = co_await deps_.cron_repo->update(job.id, std::move(p)); !updated) {
    kalvex::log::error(kServiceLog, "Failed to reschedule missed cron job",
                       {{"job_id", job.id}, {"error", updated.error().message()}});
    co_return;
  }
  job.next_run_at = next;
  deps_.scheduler->schedule_job(job);
}

asio::awaitable<void> CronService::handle_system_resume() const {
  auto rows = co_await deps_.cron_repo->list_enabled();
  if (!rows) {
    kalvex::log::error(kServiceLog, "Resume: failed to load enabled jobs", {{"error", rows.error().message()}});
    co_return;
  }
  const std::int64_t now = deps_.clock->now_ms();
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      kalvex::log::error(kServiceLog, "Resume: failed to parse job", {{"error", job.error().to_string()}});
      continue;
    }
    auto recoverable = co_await deps_.cron_repo->get_recoverable_run(job->id, now);
    if (recoverable && *recoverable) {
      deps_.scheduler->schedule_retry(job->id, (*recoverable)->scheduled_at, (*recoverable)->wake_at);
      continue;
    }
    if (!recoverable) {
      kalvex::log::warn(kServiceLog, "Resume: failed to inspect recoverable cron run",
                        {{"job_id", job->id}, {"error", recoverable.error().message()}});
    }
    if (!job->next_run_at || *job->next_run_at >= now) {
      deps_.scheduler->schedule_job(*job);
      continue;
    }
    kalvex::log::info(kServiceLog, "Resume: missed job detected, marking missed without auto-execution",
                      {{"job_id", job->id}, {"conversation_id", job->conversation_id}});
    co_await record_missed_execution(*job);
    co_await insert_missed_job_tips(*job);
    const std::string id = job->id;
    co_await reschedule_after_missed(std::move(*job));
    deps_.events.emit_job_executed(id, status_text(JobStatus::Missed), std::nullopt);
  }
  kalvex::log::info(kServiceLog, "System resume: all cron timers rescheduled");
}

}  // namespace kalvexcore_cron

namespace kalvexcore_cron {

bool workspace_matches_path(std::string_view configured, const std::filesystem::path& path) {
  const std::filesystem::path given{std::string(configured)};
  if (given.lexically_normal() == path.lexically_normal()) return true;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(given, ec);
  return !ec && canonical == path.lexically_normal();
}

asio::awaitable<void> CronService::on_conversation_deleted(std::string conversation_id) {
  auto workspace = co_await deps_.executor->auto_workspace_to_delete_for_conversation(conversation_id);
  if (!workspace) {
    kalvex::log::warn(kServiceLog, "Failed to inspect deleted conversation workspace for cron cleanup",
                      {{"conversation_id", conversation_id}, {"error", workspace.error().to_string()}});
  } else if (*workspace) {
    co_await clear_deleted_workspace_from_jobs(conversation_id, **workspace);
  }
  kalvex::log::debug(kServiceLog, "Conversation deleted; cron jobs are preserved", {{"conversation_id", conversation_id}});
}

asio::awaitable<void> CronService::clear_deleted_workspace_from_jobs(std::string conversation_id,
                                                                     std::filesystem::path workspace) const {
  auto rows = co_await deps_.cron_repo->list_by_conversation(conversation_id);
  if (!rows) {
    kalvex::log::error(kServiceLog, "Failed to list cron jobs for deleted workspace cleanup",
                       {{"conversation_id", conversation_id}, {"error", rows.error().message()}});
    co_return;
  }
  std::int64_t cleared = 0;
  for (const auto& row : *rows) {
    if (!row.agent_config) continue;
    auto config = read_cron_agent_config(*row.agent_config);
    if (!config) {
      kalvex::log::warn(kServiceLog, "Failed to parse cron agent config for deleted workspace cleanup",
                        {{"job_id", row.id}, {"conversation_id", conversation_id}, {"error", config.error().to_string()}});
      continue;
    }
    if (!config->workspace) continue;
    // Checking the configured path may touch the file system.
    auto check = [configured = *config->workspace, workspace] { return workspace_matches_path(configured, workspace); };
    if (!co_await kalvex::blocking(std::move(check))) continue;
    config->workspace.reset();
    UpdateCronJobParams p;
    p.agent_config = Patch<std::string>::set(kalvex::to_json_text(*config));
    if (auto updated = co_await deps_.cron_repo->update(row.id, std::move(p)); !updated) {
      kalvex::log::error(kServiceLog, "Failed to clear deleted workspace from cron job",
                         {{"job_id", row.id}, {"conversation_id", conversation_id}, {"error", updated.error().message()}});
      continue;
    }
    ++cleared;
  }
  if (cleared > 0) {
    kalvex::log::info(kServiceLog, "Cleared deleted conversation workspace from cron jobs",
                      {{"conversation_id", conversation_id}, {"cleared", cleared}, {"workspace", workspace.string()}});
  }
}

}  // namespace kalvexcore_cron
