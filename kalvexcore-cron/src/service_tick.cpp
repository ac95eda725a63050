// One timer firing: claim the occurrence, keep its lease alive, run it and
// record the outcome.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-cron/service.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
using kalvex::db::CronRunClaimOutcome;

namespace {
constexpr std::string_view kTickLog = "kalvexcore_cron::tick";

class Heartbeat final : public LeaseHeartbeat {
 public:
  explicit Heartbeat(std::shared_ptr<CronClock::Sleeper> sleeper) : sleeper_(std::move(sleeper)) {}
  void stop() override {
    stopped_.store(true);
    sleeper_->cancel();
  }
  bool stopped() const { return stopped_.load(); }
  CronClock::Sleeper& sleeper() { return *sleeper_; }

 private:
  std::shared_ptr<CronClock::Sleeper> sleeper_;
  std::atomic<bool> stopped_{false};
};

// Stops the heartbeat however the tick ends.
struct StopOnExit {
  std::shared_ptr<LeaseHeartbeat> heartbeat;
  ~StopOnExit() {
    if (heartbeat) heartbeat->stop();
  }
};
}  // namespace

std::shared_ptr<LeaseHeartbeat> CronService::spawn_run_lease_heartbeat(std::string job_id,
                                                                       std::int64_t scheduled_at) const {
  auto strand = asio::make_strand(deps_.executor_context);
  auto beat = std::make_shared<Heartbeat>(deps_.clock->make_sleeper(strand));
  auto run = [](std::shared_ptr<Heartbeat> beat, std::shared_ptr<kalvex::db::ICronRepository> repo,
                std::shared_ptr<CronClock> clock, std::string owner, std::string job_id,
                std::int64_t scheduled_at) -> asio::awaitable<void> {
    // The ticker's first, immediate tick renews nothing.
    const std::int64_t start = clock->steady_ms();
    for (std::int64_t k = 1;; ++k) {
      if (beat->stopped()) co_return;
      if (!co_await beat->sleeper().sleep_until(start + k * kHeartbeatMs) || beat->stopped()) co_return;
      const std::int64_t now = clock->now_ms();
      auto renewed = co_await repo->renew_run_lease(job_id, scheduled_at, owner, now + kLeaseMs, now);
      if (!renewed) {
        kalvex::log::warn(kTickLog, "Failed to renew cron run lease",
                          {{"job_id", job_id}, {"scheduled_at", scheduled_at}, {"error", renewed.error().message()}});
        continue;
      }
      if (!*renewed) co_return;  // lost or finished: nothing left to keep
    }
  };
  // The process's end stops it too.
  auto on_shutdown = std::make_shared<std::stop_callback<std::function<void()>>>(
      shutdown_.stop_token(), std::function<void()>([weak = std::weak_ptr<Heartbeat>(beat)] {
        if (auto b = weak.lock()) b->stop();
      }));
  asio::co_spawn(strand, run(beat, deps_.cron_repo, deps_.clock, owner_id_, std::move(job_id), scheduled_at),
                 [on_shutdown](std::exception_ptr e) {
                   if (e) kalvex::log::error(kTickLog, "cron lease heartbeat failed");
                 });
  return beat;
}

asio::awaitable<void> CronService::tick(std::string job_id, std::int64_t scheduled_at) const {
  auto row = co_await deps_.cron_repo->get_by_id(job_id);
  if (!row) {
    kalvex::log::error(kTickLog, "Tick: failed to load job", {{"job_id", job_id}, {"error", row.error().message()}});
    co_return;
  }
  if (!*row) {
    kalvex::log::warn(kTickLog, "Tick: job not found, cancelling timer", {{"job_id", job_id}});
    deps_.scheduler->cancel_job(job_id);
    co_return;
  }
  auto loaded = cron_job_from_row(std::move(**row));
  if (!loaded) {
    kalvex::log::error(kTickLog, "Tick: failed to parse job", {{"job_id", job_id}, {"error", loaded.error().to_string()}});
    co_return;
  }
  CronJob job = std::move(*loaded);
  auto agent_type = co_await resolve_job_agent_type(job);
  if (!agent_type) {
    kalvex::log::error(kTickLog, "Tick: failed to resolve cron assistant runtime",
                       {{"job_id", job_id}, {"error", agent_type.error().to_string()}});
    co_return;
  }
  job.agent_type = std::move(*agent_type);
  if (!job.enabled) {
    kalvex::log::info(kTickLog, "Tick: job disabled, skipping", {{"job_id", job_id}});
    co_return;
  }

  const std::int64_t now = deps_.clock->now_ms();
  kalvex::db::CronRunClaim claim{job_id, scheduled_at, owner_id_, now, now + kLeaseMs, job.queue_enabled};
  auto claimed = co_await deps_.cron_repo->claim_run(std::move(claim));
  if (!claimed) {
    kalvex::log::error(kTickLog, "Failed to claim cron occurrence",
                       {{"job_id", job_id}, {"scheduled_at", scheduled_at}, {"error", claimed.error().message()}});
    co_return;
  }
  if (*claimed == CronRunClaimOutcome::Duplicate) {
    kalvex::log::info(kTickLog, "Duplicate cron occurrence ignored", {{"job_id", job_id}, {"scheduled_at", scheduled_at}});
    auto holder = co_await deps_.cron_repo->get_recoverable_run(job_id, now);
    if (holder && *holder) {
      // Poll the holder's occurrence until it ends or its lease runs out.
      deps_.scheduler->schedule_retry(job_id, (*holder)->scheduled_at, (*holder)->wake_at);
      co_return;
    }
    if (!holder) {
      kalvex::log::warn(kTickLog, "Failed to track duplicate cron occurrence",
                        {{"job_id", job_id}, {"scheduled_at", scheduled_at}, {"error", holder.error().message()}});
    }
    co_await reschedule_after_execution(std::move(job), scheduled_at);
    co_return;
  }
  if (*claimed == CronRunClaimOutcome::Skipped) {
    co_await record_queue_busy_skip(job);
    co_await reschedule_after_execution(job, scheduled_at);
    deps_.events.emit_job_executed(job_id, "skipped", std::nullopt);
    co_return;
  }

  StopOnExit guard{spawn_run_lease_heartbeat(job_id, scheduled_at)};
  auto prepared = co_await deps_.executor->prepare_scheduled(job);
  if (auto* early = std::get_if<ExecutionResult>(&prepared)) {
    guard.heartbeat->stop();
    co_await handle_execution_result(std::move(job), scheduled_at, std::move(*early));
    co_return;
  }
  auto& execution = std::get<PreparedExecution>(prepared);
  const std::string target(kalvex::text::trim(execution.conversation_id));
  if (job.execution_mode == ExecutionMode::Existing && !target.empty() &&
      target != kalvex::text::trim(job.conversation_id)) {
    // A conversation made for this run (the job had none, or it was gone):
    // bind it before anything is sent.
    std::optional<CronError> failure;
    kalvex::db::UpdateCronJobParams p;
    p.conversation_id = target;
    if (auto updated = co_await deps_.cron_repo->update(job_id, std::move(p)); !updated) {
      failure = CronError::db(std::move(updated.error()));
    } else {
      std::optional<std::string> mode;
      if (job.agent_config) mode = job.agent_config->mode;
      auto bound = co_await deps_.executor->bind_cron_job_to_conversation(target, job_id, std::move(mode));
      if (!bound) failure = std::move(bound.error());
    }
    if (failure) {
      kalvex::log::error(kTickLog, "Failed to bind materialized cron replacement conversation before execution",
                         {{"job_id", job_id}, {"conversation_id", target}, {"error", failure->to_string()}});
      guard.heartbeat->stop();
      // Named first: g++ 12 destroys an aggregate made inside co_await twice.
      ExecutionResult failed = ExecutionFailed{failure->to_string()};
      co_await handle_execution_result(std::move(job), scheduled_at, std::move(failed));
      co_return;
    }
    job.conversation_id = target;
  }
  auto result = co_await deps_.executor->execute_prepared_scheduled(job, std::move(execution));
  guard.heartbeat->stop();
  co_await handle_execution_result(std::move(job), scheduled_at, std::move(result));
}

}  // namespace kalvexcore_cron
