#pragma once
// Keep-awake: the server starts the helper program velnor-keepawake, which
// holds the sleep assertion, watches it from one task and restarts it while
// keep-awake is wanted; switching off stops the helper's process group and
// lets the helper undo what a session left behind ("--recover --force").
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {

class KeepAwakeController {
 public:
  virtual ~KeepAwakeController() = default;
  virtual boost::asio::awaitable<std::expected<void, SystemError>> set_enabled(bool enabled) = 0;
  // The start-up restore of the stored preference; by default a plain switch.
  virtual boost::asio::awaitable<std::expected<void, SystemError>> restore_enabled_from_preferences(bool enabled);
};

class NoopKeepAwakeController final : public KeepAwakeController {
 public:
  boost::asio::awaitable<std::expected<void, SystemError>> set_enabled(bool enabled) override;
};

namespace keep_awake {

inline constexpr std::string_view kHelperName = "velnor-keepawake";
inline constexpr std::string_view kPidFileName = "keepawake.session.json";

// KALVEX_KEEPAWKE_PATH when it names a regular file, else velnor-keepawake
// beside the server's executable.
std::expected<std::filesystem::path, SystemError> resolve_helper_path();
// The helper's eight arguments: lid-closed session, pid file, watching this
// process, quiet.
std::vector<std::string> helper_args(const std::filesystem::path& pid_file);
// "--recover [--force] --pidfile <path>", run to completion within 5 s; the
// outcome is only logged.
boost::asio::awaitable<void> run_recover(std::filesystem::path helper, std::filesystem::path pid_file, bool force);

// What the controller and the watch task of one running helper share.
struct Watch;

}  // namespace keep_awake

class SystemKeepAwakeController final : public KeepAwakeController {
 public:
  explicit SystemKeepAwakeController(std::filesystem::path data_dir);
  // Without waiting for a switch in progress: SIGTERM to a recorded helper's
  // group, then up to 500 ms for it to release (never on an I/O thread).
  ~SystemKeepAwakeController() override;
  SystemKeepAwakeController(const SystemKeepAwakeController&) = delete;
  SystemKeepAwakeController& operator=(const SystemKeepAwakeController&) = delete;

  boost::asio::awaitable<std::expected<void, SystemError>> set_enabled(bool enabled) override;

  // The running helper's process id, 0 when none is recorded (tests).
  pid_t current_helper_pid() const;

 private:
  boost::asio::awaitable<std::expected<void, SystemError>> switch_on();
  boost::asio::awaitable<std::expected<void, SystemError>> switch_off();

  std::filesystem::path data_dir_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  kalvexcore_runtime::AsyncMutex active_mutex_;
  // Written under active_mutex_; record_mutex_ lets readers look without it.
  mutable std::mutex record_mutex_;
  std::shared_ptr<keep_awake::Watch> active_;
};

}  // namespace kalvexcore_system
