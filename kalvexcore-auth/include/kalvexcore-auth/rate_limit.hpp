#pragma once
// Fixed-window counters per key (a client address or an account) and the
// one-time QR sign-in tokens. Both are in memory only.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-auth/error.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::auth {

// Milliseconds since the Unix epoch; the stores take one so tests can move time.
using MillisClock = std::function<std::int64_t()>;

class RateLimiter {
 public:
  // A window starts with the first counted request of a key.
  RateLimiter(std::chrono::milliseconds window, std::uint32_t max, MillisClock clock = {});

  // Refuses when the key's window is still open and full. Changes nothing.
  std::expected<void, AuthError> check(const std::string& key) const;
  // Counts the request when it is admitted.
  std::expected<void, AuthError> check_and_increment(const std::string& key);
  // Counts one attempt, never refuses.
  void record_attempt(const std::string& key);
  // Removes entries whose window has ended; returns how many.
  std::size_t cleanup();
  std::size_t size() const { return attempts_.size(); }

  // Every `period` (the first tick at once) removes ended windows, until
  // `shutdown` fires.
  static void start_cleanup_task(std::shared_ptr<RateLimiter> limiter, boost::asio::any_io_executor executor,
                                 std::chrono::milliseconds period, ShutdownSignal& shutdown = process_shutdown());

 private:
  struct Entry {
    std::int64_t window_end = 0;
    std::uint32_t count = 0;
  };
  std::int64_t now() const;

  std::int64_t window_ms_;
  std::uint32_t max_;
  MillisClock clock_;
  ShardedMap<std::string, Entry> attempts_;
};

inline constexpr std::int64_t kQrTokenLifetimeMs = 300000;

class QrTokenStore {
 public:
  explicit QrTokenStore(MillisClock clock = {});

  // A new token and when it expires (ms since the epoch), or the entropy failure.
  std::expected<std::pair<std::string, std::int64_t>, std::string> generate_with_expiry();
  // "Invalid QR token", "QR token already used" or "QR token expired", checked
  // in that order; a token is consumed at most once.
  std::expected<void, AuthError> validate_and_consume(const std::string& token);

  // Drops tokens that can no longer be redeemed once a grace period after
  // their expiry has passed (until then a late attempt still hears "expired"
  // or "already used"). Runs by itself at most once a minute on generation.
  std::size_t purge_stale();
  std::size_t size() const { return tokens_.size(); }

 private:
  struct Entry {
    std::int64_t created_at = 0;
    bool used = false;
  };
  std::int64_t now() const;

  MillisClock clock_;
  ShardedMap<std::string, Entry> tokens_;
  std::atomic<std::int64_t> next_purge_{0};
};

}  // namespace kalvex::auth
