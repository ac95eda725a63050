#include "kalvexcore-ai-agent/idle_scanner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "util/joinable.hpp"

namespace kalvexcore_ai_agent {

namespace {

constexpr std::string_view kIdleTarget = "kalvexcore_ai_agent::idle_scanner";
constexpr const char* kInvalidValue = "invalid idle-cleanup env value; using default";

std::int64_t saturating_mul_1000(std::int64_t secs) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &out)) {
    return secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t elapsed_since(std::int64_t started) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(kalvex::timestamp::now_ms(), started, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Parses `text` as [sign] digits with nothing else; nullopt on any other
// form or on overflow.
template <class Int>
std::optional<Int> parse_signed_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !allow_minus) return std::nullopt;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with the sign put back, so that the range check is
  // the type's own.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

template <class Int>
Int parse_positive(std::optional<std::string_view> value, std::string_view env_var, Int default_value,
                   bool allow_minus) {
  if (!value) return default_value;
  if (auto parsed = parse_signed_decimal<Int>(kalvex::text::trim(*value), allow_minus); parsed && *parsed > 0) {
    return *parsed;
  }
  kalvex::log::warn(kIdleTarget, kInvalidValue,
                    {{"env_var", std::string(env_var)}, {"value", std::string(*value)}, {"default", default_value}});
  return default_value;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

boost::asio::awaitable<void> stop_idle_agent(std::shared_ptr<IWorkerTaskManager> manager, std::string conversation_id) {
  kalvex::log::info(kIdleTarget, "Idle scan: awaiting idle agent shutdown", {{"conversation_id", conversation_id}});
  co_await manager->kill_and_wait(std::move(conversation_id), kalvex::AgentKillReason::IdleTimeout);
}

boost::asio::awaitable<void> scanner_task(std::shared_ptr<IWorkerTaskManager> manager,
                                          std::shared_ptr<kalvex::ShutdownSignal> shutdown,
                                          std::shared_ptr<IdleCleanupCoordinator> coordinator, IdleConfig config) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  const auto period = std::chrono::seconds(
      std::min<std::uint64_t>(config.scan_interval_secs, std::numeric_limits<std::int32_t>::max()));
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (shutdown->triggered()) break;
    timer.expires_at(next_tick);
    auto woke = co_await kalvex::serialized(timer.async_wait(boost::asio::use_awaitable) || shutdown->async_wait());
    if (woke.index() == 1) {
      if (std::get<1>(woke)) break;
      continue;
    }
    // Ticks keep their period; a scan longer than it delays the next tick,
    // never overlaps it.
    next_tick += period;
    if (const auto now = std::chrono::steady_clock::now(); next_tick < now) next_tick = now;
    co_await run_idle_scan(manager, coordinator, config);
  }
  kalvex::log::info(kIdleTarget, "Idle scanner received shutdown signal");
  kalvex::log::info(kIdleTarget, "Idle scanner stopped");
}

}  // namespace

std::int64_t parse_positive_i64(std::optional<std::string_view> value, std::string_view env_var,
                                std::int64_t default_value) {
  return parse_positive<std::int64_t>(value, env_var, default_value, true);
}

std::uint64_t parse_positive_u64(std::optional<std::string_view> value, std::string_view env_var,
                                 std::uint64_t default_value) {
  return parse_positive<std::uint64_t>(value, env_var, default_value, false);
}

IdleConfig resolve_idle_config_from_env() {
  IdleConfig c;
  c.solo_timeout_secs =
      parse_positive_i64(env_value("KALVEX_IDLE_TIMEOUT_SECS"), "KALVEX_IDLE_TIMEOUT_SECS", kDefaultSoloIdleTimeoutSecs);
  c.team_timeout_secs = parse_positive_i64(env_value("KALVEX_TEAM_IDLE_TIMEOUT_SECS"), "KALVEX_TEAM_IDLE_TIMEOUT_SECS",
                                           kDefaultTeamIdleTimeoutSecs);
  c.scan_interval_secs = parse_positive_u64(env_value("KALVEX_IDLE_SCAN_INTERVAL_SECS"),
                                            "KALVEX_IDLE_SCAN_INTERVAL_SECS", kDefaultIdleScanIntervalSecs);
  return c;
}

boost::asio::awaitable<void> run_idle_scan(std::shared_ptr<IWorkerTaskManager> manager,
                                           std::shared_ptr<IdleCleanupCoordinator> coordinator, IdleConfig config) {
  const std::int64_t started = kalvex::timestamp::now_ms();
  const std::int64_t solo_ms = saturating_mul_1000(config.solo_timeout_secs);
  const std::int64_t team_ms = saturating_mul_1000(config.team_timeout_secs);
  std::vector<std::string> idle = manager->collect_idle(solo_ms);
  if (idle.empty()) {
    kalvex::log::debug(kIdleTarget, "Idle scan: no idle agents found", {{"active_count", manager->active_count()}});
    co_return;
  }
  std::vector<std::string> remaining;
  if (coordinator) {
    const std::size_t idle_count = idle.size();
    remaining = co_await coordinator->cleanup_idle_conversations(std::move(idle), team_ms);
    if (remaining.size() < idle_count) {
      kalvex::log::info(kIdleTarget, "Idle scan: coordinator handled idle agents",
                        {{"handled_count", idle_count - remaining.size()}, {"remaining_count", remaining.size()}});
    }
  } else {
    remaining = std::move(idle);
  }
  if (remaining.empty()) {
    kalvex::log::info(kIdleTarget, "Idle scan: cleanup completed by coordinator", {{"elapsed_ms", elapsed_since(started)}});
    co_return;
  }
  kalvex::log::info(kIdleTarget, "Idle scan: cleaning up idle agents", {{"count", remaining.size()}});
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<kalvex::OneShotReceiver<util::JoinResult>> stops;
  for (const auto& id : remaining) stops.push_back(util::spawn_joinable(ex, stop_idle_agent(manager, id)));
  for (auto& rx : stops) {
    if (auto failed = co_await util::join(rx)) {
      kalvex::log::debug(kIdleTarget, "Idle scan: cleanup task join failed", {{"error", *failed}});
    }
  }
  kalvex::log::info(kIdleTarget, "Idle scan: cleanup completed",
                    {{"count", remaining.size()}, {"elapsed_ms", elapsed_since(started)}});
}

boost::asio::awaitable<std::expected<void, std::string>> IdleScannerHandle::join() {
  if (auto failed = co_await util::join(done_)) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, std::string>{};
}

IdleScannerHandle start_idle_scanner_with_coordinator(const boost::asio::any_io_executor& executor,
                                                      std::shared_ptr<IWorkerTaskManager> manager,
                                                      std::shared_ptr<kalvex::ShutdownSignal> shutdown,
                                                      std::optional<std::int64_t> solo_timeout_secs,
                                                      std::optional<std::int64_t> team_timeout_secs,
                                                      std::optional<std::uint64_t> scan_interval_secs,
                                                      std::shared_ptr<IdleCleanupCoordinator> coordinator) {
  IdleConfig config;
  config.solo_timeout_secs = solo_timeout_secs.value_or(kDefaultSoloIdleTimeoutSecs);
  config.team_timeout_secs = team_timeout_secs.value_or(kDefaultTeamIdleTimeoutSecs);
  config.scan_interval_secs = scan_interval_secs.value_or(kDefaultIdleScanIntervalSecs);
  kalvex::log::info(kIdleTarget, "Starting idle agent scanner",
                    {{"solo_timeout_secs", config.solo_timeout_secs},
                     {"team_timeout_secs", config.team_timeout_secs},
                     {"scan_interval_secs", config.scan_interval_secs}});
  return IdleScannerHandle(util::spawn_joinable(
      executor, scanner_task(std::move(manager), std::move(shutdown), std::move(coordinator), config)));
}

}  // namespace kalvexcore_ai_agent
