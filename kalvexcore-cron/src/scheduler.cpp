#include "kalvexcore-cron/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-cron/schedule.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kSchedulerLog = "kalvexcore_cron::scheduler";

struct OccurrenceSpec {
  std::int64_t fire_at;
  std::int64_t occurrence;
};
struct PeriodicSpec {
  std::int64_t first;
  std::int64_t period;
};
struct CronSpec {
  std::int64_t first;
  std::string expr;
  std::optional<std::string> tz;
};
using TimerSpec = std::variant<OccurrenceSpec, PeriodicSpec, CronSpec>;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
}  // namespace

struct CronScheduler::Shared {
  std::shared_ptr<const FireCallback> fire;
  std::shared_ptr<CronClock> clock;
  std::atomic<std::int64_t> running{0};
};

struct CronScheduler::Timer {
  Timer(asio::any_io_executor ex, CronClock& clock, std::string id, TimerSpec s)
      : strand(asio::make_strand(ex)), sleeper(clock.make_sleeper(strand)), job_id(std::move(id)), spec(std::move(s)) {}

  void cancel() {
    cancelled.store(true);
    sleeper->cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<CronClock::Sleeper> sleeper;
  std::string job_id;
  TimerSpec spec;
  std::atomic<bool> cancelled{false};
};

namespace {

// Until the wall clock reaches `target` (a delay under 1 ms is no wait), on
// the monotonic clock. False once the timer was stopped.
asio::awaitable<bool> wait_for_wall(CronScheduler::Timer& t, CronClock& clock, std::int64_t target) {
  if (t.cancelled.load()) co_return false;
  const std::int64_t delay = target - clock.now_ms();
  if (delay < 1) co_return !t.cancelled.load();
  co_return co_await t.sleeper->sleep_until(saturating_add(clock.steady_ms(), delay)) && !t.cancelled.load();
}

void fire(CronScheduler::Timer& t, const CronScheduler::Shared& shared, std::int64_t occurrence) {
  if (t.cancelled.load()) return;
  (*shared.fire)(t.job_id, occurrence);
}

asio::awaitable<void> run_timer(std::shared_ptr<CronScheduler::Timer> t, std::shared_ptr<CronScheduler::Shared> shared) {
  struct Count {
    std::atomic<std::int64_t>& n;
    ~Count() { n.fetch_sub(1); }
  } count{shared->running};
  CronClock& clock = *shared->clock;
  if (const auto* once = std::get_if<OccurrenceSpec>(&t->spec)) {
    if (co_await wait_for_wall(*t, clock, once->fire_at)) fire(*t, *shared, once->occurrence);
    co_return;
  }
  if (const auto* every = std::get_if<PeriodicSpec>(&t->spec)) {
    if (!co_await wait_for_wall(*t, clock, every->first)) co_return;
    fire(*t, *shared, every->first);
    // Ticks count on the monotonic clock from here; a task held up past a
    // tick delivers the missed ones back to back.
    const std::int64_t start = clock.steady_ms();
    std::int64_t occurrence = every->first;
    for (std::int64_t k = 1;; ++k) {
      std::int64_t offset = 0;
      const bool far = __builtin_mul_overflow(k, every->period, &offset);
      const std::int64_t due = far ? std::numeric_limits<std::int64_t>::max() : saturating_add(start, offset);
      if (t->cancelled.load()) co_return;
      if (clock.steady_ms() < due && !co_await t->sleeper->sleep_until(due)) co_return;
      if (t->cancelled.load()) co_return;
      occurrence = saturating_add(occurrence, every->period);
      fire(*t, *shared, occurrence);
    }
  }
  const auto& cron = std::get<CronSpec>(t->spec);
  if (!co_await wait_for_wall(*t, clock, cron.first)) co_return;
  fire(*t, *shared, cron.first);
  while (true) {
    const auto next = compute_cron_next_run(cron.expr, cron.tz, clock.now_ms());
    if (!next) co_return;
    if (!co_await wait_for_wall(*t, clock, *next)) co_return;
    fire(*t, *shared, *next);
  }
}

}  // namespace

CronScheduler::CronScheduler(asio::any_io_executor executor, std::shared_ptr<const FireCallback> fire,
                             std::shared_ptr<CronClock> clock, kalvex::ShutdownSignal& shutdown)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()), shutdown_(shutdown) {
  shared_->fire = std::move(fire);
  shared_->clock = std::move(clock);
  on_shutdown_.emplace(shutdown_.stop_token(), std::function<void()>([this] { cancel_all(); }));
}

CronScheduler::~CronScheduler() {
  on_shutdown_.reset();
  cancel_all();
}

void CronScheduler::replace(const std::string& job_id, std::shared_ptr<Timer> timer) {
  std::shared_ptr<Timer> old;
  {
    std::lock_guard lock(mu_);
    if (timer && shutdown_.triggered()) timer.reset();
    if (auto it = timers_.find(job_id); it != timers_.end()) {
      old = std::move(it->second);
      timers_.erase(it);
    }
    if (timer) timers_.emplace(job_id, timer);
    // Stopped before the lock is released: no second replacement can see
    // the old timer registered, and none can leave a timer unregistered.
    if (old) old->cancel();
  }
  if (!timer) return;
  shared_->running.fetch_add(1);
  asio::co_spawn(timer->strand, run_timer(timer, shared_), [](std::exception_ptr e) {
    if (e) kalvex::log::error(kSchedulerLog, "cron timer task failed");
  });
}

void CronScheduler::schedule_job(const CronJob& job) {
  if (!job.enabled || !job.next_run_at) {
    cancel_job(job.id);
    return;
  }
  const std::int64_t first = *job.next_run_at;
  auto& clock = *shared_->clock;
  std::shared_ptr<Timer> timer = std::visit(
      [&](const auto& s) -> std::shared_ptr<Timer> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ScheduleAt>) {
          return std::make_shared<Timer>(executor_, clock, job.id, OccurrenceSpec{first, first});
        } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
          if (s.every_ms <= 0) {
            kalvex::log::warn(kSchedulerLog, "Cron job has a non-positive interval; no timer armed",
                              {{"job_id", job.id}, {"every_ms", std::to_string(s.every_ms)}});
            return nullptr;
          }
          return std::make_shared<Timer>(executor_, clock, job.id, PeriodicSpec{first, s.every_ms});
        } else {
          return std::make_shared<Timer>(executor_, clock, job.id, CronSpec{first, s.expr, s.tz});
        }
      },
      job.schedule);
  replace(job.id, std::move(timer));
}

void CronScheduler::schedule_retry(const std::string& job_id, std::int64_t occurrence, std::int64_t fire_at) {
  replace(job_id, std::make_shared<Timer>(executor_, *shared_->clock, job_id, OccurrenceSpec{fire_at, occurrence}));
}

void CronScheduler::cancel_job(const std::string& job_id) { replace(job_id, nullptr); }

void CronScheduler::cancel_all() {
  std::unordered_map<std::string, std::shared_ptr<Timer>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(timers_);
    for (auto& [id, timer] : all) timer->cancel();
  }
}

std::int64_t CronScheduler::running_tasks() const { return shared_->running.load(); }

bool CronScheduler::has_timer(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return timers_.contains(job_id);
}

}  // namespace kalvexcore_cron
