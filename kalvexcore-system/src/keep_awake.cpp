#include "kalvexcore-system/keep_awake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detail/thread_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_system {

boost::asio::awaitable<std::expected<void, SystemError>> KeepAwakeController::restore_enabled_from_preferences(
    bool enabled) {
  co_return co_await set_enabled(enabled);
}

boost::asio::awaitable<std::expected<void, SystemError>> NoopKeepAwakeController::set_enabled(bool) {
  co_return std::expected<void, SystemError>{};
}

namespace keep_awake {

struct Watch {
  // The pid cell: the helper's process id, 0 while none runs. A signal to the
  // group is sent only under this lock, and the watch task zeroes the cell
  // under it before the helper is reaped, so a reused id is never signalled.
  std::mutex pid_mutex;
  pid_t pid = 0;
  // Triggered (under pid_mutex) when this helper's record is taken away: the
  // watch task then never starts another helper.
  kalvex::ShutdownSignal cancel;
  // Triggered by the watch task as it ends.
  kalvex::ShutdownSignal done;
};

namespace {

using namespace std::chrono_literals;
namespace spawn = kalvexcore_runtime::spawn;

constexpr std::string_view kTarget = "kalvexcore_system::keep_awake";
constexpr std::array<std::chrono::seconds, 3> kBackoff = {1s, 5s, 30s};
#ifdef __APPLE__
constexpr std::string_view kStartedText = "System keep-awake assertion acquired";
constexpr std::string_view kStoppedText = "System keep-awake assertion released";
#else
// Linux has no power API for the helper to hold: it runs, keeps its pid file
// and reports, and the log says no more than that.
constexpr std::string_view kStartedText = "keep-awake helper started; this platform has no sleep assertion, nothing is held";
constexpr std::string_view kStoppedText = "keep-awake helper stopped";
#endif

std::string path_text(const std::filesystem::path& p) { return kalvex::text::lossy_utf8(p.native()); }

std::expected<spawn::Child, SystemError> start_helper(const std::filesystem::path& helper,
                                                      const std::filesystem::path& pid_file,
                                                      const boost::asio::any_io_executor& ex) {
  spawn::Builder b(helper.native());
  const auto args = helper_args(pid_file);
  b.args(std::span<const std::string>(args));
  b.stdin_mode(spawn::Stdio::Null).stdout_mode(spawn::Stdio::Null).stderr_mode(spawn::Stdio::Null);
  auto child = std::move(b).spawn(ex);
  if (!child) return std::unexpected(SystemError::internal("Failed to start keep-awake helper: " + child.error().message()));
  return std::move(*child);
}

// Signals the helper's group when one runs; the caller may cancel the watch
// in the same step so that no new helper can appear after the signal.
void signal_helper(Watch& w, int sig, bool cancel) {
  std::lock_guard lock(w.pid_mutex);
  if (cancel) w.cancel.trigger();
  if (w.pid > 0) ::kill(-w.pid, sig);
}

// True when the watch task ended within `limit`.
boost::asio::awaitable<bool> wait_done(std::shared_ptr<Watch> w, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto ended = co_await kalvex::serialized(w->done.async_wait() || timer.async_wait(boost::asio::use_awaitable));
  co_return ended.index() == 0;
}

boost::asio::awaitable<void> monitor_loop(spawn::Child first, std::filesystem::path helper,
                                          std::filesystem::path pid_file, std::shared_ptr<std::atomic<bool>> enabled,
                                          std::shared_ptr<Watch> watch) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<spawn::Child> child(std::move(first));
  std::uint32_t exits = 0;
  while (true) {
    auto status = co_await child->wait();
    // A switch-off cancels the watch before it signals the helper, so an
    // exit seen then is the one asked for.
    const bool asked = watch->cancel.triggered();
    if (status && asked) {
      kalvex::log::debug(kTarget, "keep-awake helper ended after switch-off", {{"status", status->to_string()}});
    } else if (status) {
      const auto code = status->code();
      kalvex::log::warn(kTarget, "keep-awake helper exited",
                        {{"code", code ? kalvex::json(*code) : kalvex::json(nullptr)}});
    } else {
      kalvex::log::error(kTarget, "keep-awake helper wait failed", {{"error", status.error().message()}});
    }
    ++exits;
    {
      // Not reaped yet, so the id is still ours until the cell says 0.
      std::lock_guard lock(watch->pid_mutex);
      watch->pid = 0;
    }
    child.reset();
    // After a switch-off the switch-off itself recovers, once the helper is gone.
    if (!asked) co_await run_recover(helper, pid_file, true);

    while (true) {
      if (!enabled->load() || watch->cancel.triggered()) {
        kalvex::log::debug(kTarget, "keep-awake monitor stopped: keep-awake disabled");
        watch->done.trigger();
        co_return;
      }
      boost::asio::steady_timer timer(ex, kBackoff[std::min<std::size_t>(exits - 1, kBackoff.size() - 1)]);
      co_await kalvex::serialized(timer.async_wait(boost::asio::use_awaitable) || watch->cancel.async_wait());
      std::expected<spawn::Child, SystemError> started = std::unexpected(SystemError::internal(""));
      {
        std::lock_guard lock(watch->pid_mutex);
        if (!enabled->load() || watch->cancel.triggered()) {
          watch->done.trigger();
          co_return;
        }
        started = start_helper(helper, pid_file, ex);
        if (started) watch->pid = started->pid();
      }
      if (!started) {
        kalvex::log::error(kTarget, "keep-awake helper re-spawn failed; retrying",
                           {{"attempt", exits}, {"error", started.error().message()}});
        // A helper that cannot start is retried ever more slowly.
        ++exits;
        continue;
      }
      kalvex::log::info(kTarget, "keep-awake helper re-spawned", {{"attempt", exits}});
      exits = 0;
      child.emplace(std::move(*started));
      break;
    }
  }
}

bool on_asio_thread() { return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr; }

}  // namespace

std::expected<std::filesystem::path, SystemError> resolve_helper_path() {
  std::error_code ec;
  if (const char* configured = std::getenv("KALVEX_KEEPAWKE_PATH"); configured && *configured) {
    const std::filesystem::path p(configured);
    if (std::filesystem::is_regular_file(p, ec)) {
      // Absolute, so that a bare name is never looked up on PATH instead.
      auto abs = std::filesystem::absolute(p, ec);
      return ec ? p : abs;
    }
  }
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(SystemError::internal("Failed to resolve current executable: " + ec.message()));
  auto beside = exe.parent_path() / kHelperName;
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return std::unexpected(SystemError::internal(
      "keep-awake helper 'velnor-keepawake' not found (set KALVEX_KEEPAWKE_PATH or place it next to the backend "
      "binary)"));
}

std::vector<std::string> helper_args(const std::filesystem::path& pid_file) {
  return {"--state",        "system-display", "--lid", "--pidfile", path_text(pid_file),
          "--watch-parent", std::to_string(::getpid()), "--quiet"};
}

boost::asio::awaitable<void> run_recover(std::filesystem::path helper, std::filesystem::path pid_file, bool force) {
  spawn::Builder b(helper.native());
  b.arg("--recover");
  if (force) b.arg("--force");
  b.arg("--pidfile").arg(pid_file.native());
  b.stdin_mode(spawn::Stdio::Null);
  auto out = co_await spawn::output_with_timeout(std::move(b), 5s);
  if (out) co_return;
  if (out.error().timed_out) {
    kalvex::log::warn(kTarget, "keep-awake --recover timed out");
  } else {
    kalvex::log::warn(kTarget, "keep-awake --recover failed", {{"error", out.error().error.message()}});
  }
}

}  // namespace keep_awake

SystemKeepAwakeController::SystemKeepAwakeController(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), enabled_(std::make_shared<std::atomic<bool>>(false)) {}

SystemKeepAwakeController::~SystemKeepAwakeController() {
  auto guard = active_mutex_.try_lock();
  if (!guard.owns_lock() || !active_) return;
  bool signalled = false;
  {
    std::lock_guard lock(active_->pid_mutex);
    if (active_->pid > 0) signalled = ::kill(-active_->pid, SIGTERM) == 0;
  }
  // Gives the helper a moment to release before the server goes on exiting,
  // but never holds up a thread that serves the event loop.
  if (signalled && !keep_awake::on_asio_thread()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

pid_t SystemKeepAwakeController::current_helper_pid() const {
  std::shared_ptr<keep_awake::Watch> w;
  {
    std::lock_guard lock(record_mutex_);
    w = active_;
  }
  if (!w) return 0;
  std::lock_guard lock(w->pid_mutex);
  return w->pid;
}

boost::asio::awaitable<std::expected<void, SystemError>> SystemKeepAwakeController::set_enabled(bool enabled) {
  if (enabled) co_return co_await switch_on();
  co_return co_await switch_off();
}

boost::asio::awaitable<std::expected<void, SystemError>> SystemKeepAwakeController::switch_on() {
  enabled_->store(true);
  auto guard = co_await active_mutex_.lock();
  if (active_) co_return std::expected<void, SystemError>{};
  auto helper = keep_awake::resolve_helper_path();
  if (!helper) co_return std::unexpected(std::move(helper.error()));
  const auto pid_file = data_dir_ / keep_awake::kPidFileName;
  co_await keep_awake::run_recover(*helper, pid_file, true);

  const auto ex = co_await boost::asio::this_coro::executor;
  auto child = keep_awake::start_helper(*helper, pid_file, ex);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto watch = std::make_shared<keep_awake::Watch>();
  const pid_t pid = child->pid();
  watch->pid = pid;
  // The watch task is not tied to the process shutdown: it owns the helper's
  // handle, and dropping that early would kill the helper before the
  // shutdown's switch-off lets it release.
  boost::asio::co_spawn(ex, keep_awake::monitor_loop(std::move(*child), *helper, pid_file, enabled_, watch),
                        [watch](std::exception_ptr e) {
                          watch->done.trigger();
                          if (e) kalvex::log::error(keep_awake::kTarget, "keep-awake monitor failed");
                        });
  {
    std::lock_guard lock(record_mutex_);
    active_ = watch;
  }
  kalvex::log::info(keep_awake::kTarget, keep_awake::kStartedText,
                    {{"pid", pid}, {"mode", "lid-closed"}, {"display", "system"}});
  co_return std::expected<void, SystemError>{};
}

boost::asio::awaitable<std::expected<void, SystemError>> SystemKeepAwakeController::switch_off() {
  using namespace std::chrono_literals;
  enabled_->store(false);
  std::shared_ptr<keep_awake::Watch> taken;
  {
    auto guard = co_await active_mutex_.lock();
    std::lock_guard lock(record_mutex_);
    taken = std::move(active_);
    active_.reset();
    // Cancelled while the record is taken, so this watch never starts
    // another helper, whatever later switches do.
    if (taken) keep_awake::signal_helper(*taken, SIGTERM, true);
  }
  if (taken && !co_await keep_awake::wait_done(taken, 2s)) {
    keep_awake::signal_helper(*taken, SIGKILL, false);
    co_await keep_awake::wait_done(taken, 2s);
  }
  if (auto helper = keep_awake::resolve_helper_path())
    co_await keep_awake::run_recover(*helper, data_dir_ / keep_awake::kPidFileName, true);
  kalvex::log::info(keep_awake::kTarget, keep_awake::kStoppedText);
  co_return std::expected<void, SystemError>{};
}

}  // namespace kalvexcore_system
