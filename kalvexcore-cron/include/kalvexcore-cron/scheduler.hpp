#pragma once
// The timer registry: at most one live timer task per job. A timer that
// fires calls the fire callback with the job id and the planned occurrence
// time (never the moment it woke); the callback starts the occurrence on a
// task of its own and returns at once. The timers know nothing of runs,
// leases or the database.
//
// Replacing one job's timer (stop the old task, register and start the new
// one) happens under the registry's lock, so of racing replacements exactly
// the last one registered stays alive. Every timer ends on the shutdown
// signal, and with the last handle of the scheduler.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-cron/clock.hpp"
#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron {

using FireCallback = std::function<void(std::string job_id, std::int64_t occurrence)>;

class CronScheduler {
 public:
  CronScheduler(boost::asio::any_io_executor executor, std::shared_ptr<const FireCallback> fire,
                std::shared_ptr<CronClock> clock = system_cron_clock(),
                kalvex::ShutdownSignal& shutdown = kalvex::process_shutdown());
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Replaces the job's timer from its schedule, enabled flag and next_run_at
  // (a disabled job or one without next_run_at ends with none). The first
  // firing is at next_run_at, at once when it has passed. An "every" job
  // whose interval is not positive gets no timer (one warning).
  void schedule_job(const CronJob& job);
  void reschedule_job(const CronJob& job) { schedule_job(job); }
  // Replaces the job's timer by one firing `occurrence` at `fire_at`.
  void schedule_retry(const std::string& job_id, std::int64_t occurrence, std::int64_t fire_at);
  void cancel_job(const std::string& job_id);
  void cancel_all();

  // Whether the registry holds an entry for the job (a running timer, or an
  // occurrence timer that has fired).
  bool has_timer(const std::string& job_id) const;
  // Timer tasks still running, registered or not.
  std::int64_t running_tasks() const;

  struct Shared;
  struct Timer;

 private:
  void replace(const std::string& job_id, std::shared_ptr<Timer> timer);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  kalvex::ShutdownSignal& shutdown_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Timer>> timers_;
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace kalvexcore_cron
