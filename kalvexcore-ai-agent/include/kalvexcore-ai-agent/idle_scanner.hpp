#pragma once
// The idle scanner: one background task that periodically stops ACP agents
// nobody uses. Each tick asks the task table for agents idle longer than the
// solo timeout (leases protect them), offers the list to team handling, and
// stops what comes back with IdleTimeout. It ends on its shutdown signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_ai_agent {

inline constexpr std::int64_t kDefaultSoloIdleTimeoutSecs = 600;
inline constexpr std::int64_t kDefaultTeamIdleTimeoutSecs = 1800;
inline constexpr std::uint64_t kDefaultIdleScanIntervalSecs = 60;

struct IdleConfig {
  std::int64_t solo_timeout_secs = kDefaultSoloIdleTimeoutSecs;    // KALVEX_IDLE_TIMEOUT_SECS
  std::int64_t team_timeout_secs = kDefaultTeamIdleTimeoutSecs;    // KALVEX_TEAM_IDLE_TIMEOUT_SECS
  std::uint64_t scan_interval_secs = kDefaultIdleScanIntervalSecs;  // KALVEX_IDLE_SCAN_INTERVAL_SECS
  friend bool operator==(const IdleConfig&, const IdleConfig&) = default;
};

// Team handling of idle conversations: returns the ids the scanner must still
// stop, keeping (and handling) those of live team sessions.
class IdleCleanupCoordinator {
 public:
  virtual ~IdleCleanupCoordinator() = default;
  virtual boost::asio::awaitable<std::vector<std::string>> cleanup_idle_conversations(
      std::vector<std::string> idle_conversation_ids, std::int64_t team_idle_timeout_ms) = 0;
};

// A positive decimal number ("+" allowed, white space trimmed); anything else
// warns "invalid idle-cleanup env value; using default" and gives the default.
// An unset variable gives the default silently.
std::int64_t parse_positive_i64(std::optional<std::string_view> value, std::string_view env_var,
                                std::int64_t default_value);
std::uint64_t parse_positive_u64(std::optional<std::string_view> value, std::string_view env_var,
                                 std::uint64_t default_value);
IdleConfig resolve_idle_config_from_env();

// The running scanner; join() completes when its task has ended.
class IdleScannerHandle {
 public:
  explicit IdleScannerHandle(kalvex::OneShotReceiver<std::optional<std::string>> done) : done_(std::move(done)) {}
  // Error: the task failed (its text).
  boost::asio::awaitable<std::expected<void, std::string>> join();

 private:
  kalvex::OneShotReceiver<std::optional<std::string>> done_;
};

// Logs "Starting idle agent scanner" and starts the task on `executor`;
// absent values take the defaults.
IdleScannerHandle start_idle_scanner_with_coordinator(const boost::asio::any_io_executor& executor,
                                                      std::shared_ptr<IWorkerTaskManager> manager,
                                                      std::shared_ptr<kalvex::ShutdownSignal> shutdown,
                                                      std::optional<std::int64_t> solo_timeout_secs,
                                                      std::optional<std::int64_t> team_timeout_secs,
                                                      std::optional<std::uint64_t> scan_interval_secs,
                                                      std::shared_ptr<IdleCleanupCoordinator> coordinator);

// One scan, as the task runs it on each tick.
boost::asio::awaitable<void> run_idle_scan(std::shared_ptr<IWorkerTaskManager> manager,
                                           std::shared_ptr<IdleCleanupCoordinator> coordinator, IdleConfig config);

}  // namespace kalvexcore_ai_agent
