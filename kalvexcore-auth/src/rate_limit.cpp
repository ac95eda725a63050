#include "kalvexcore-auth/rate_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvex::auth {

namespace net = boost::asio;

namespace {

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

net::awaitable<void> cleanup_loop(std::shared_ptr<RateLimiter> limiter, std::chrono::milliseconds period,
                                  ShutdownSignal& shutdown) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    limiter->cleanup();
    timer.expires_after(period);
    auto woke = co_await kalvex::serialized(timer.async_wait(net::use_awaitable) || shutdown.async_wait());
    if (woke.index() == 1) co_return;
  }
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::milliseconds window, std::uint32_t max, MillisClock clock)
    : window_ms_(window.count()), max_(max), clock_(std::move(clock)) {
  if (!clock_) clock_ = wall_ms;
}

std::int64_t RateLimiter::now() const { return std::max<std::int64_t>(clock_(), 0); }

std::expected<void, AuthError> RateLimiter::check(const std::string& key) const {
  const std::int64_t t = now();
  const bool refused = attempts_.read(key, [&](const Entry* e) { return e && t < e->window_end && e->count >= max_; });
  if (refused) return std::unexpected(AuthError::rate_limit_exceeded());
  return {};
}

std::expected<void, AuthError> RateLimiter::check_and_increment(const std::string& key) {
  const std::int64_t t = now();
  const bool admitted = attempts_.write(key, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(key, Entry{t + window_ms_, 0});
    Entry& e = it->second;
    if (t >= e.window_end) e = Entry{t + window_ms_, 0};
    if (e.count >= max_) return false;
    ++e.count;
    return true;
  });
  if (!admitted) return std::unexpected(AuthError::rate_limit_exceeded());
  return {};
}

void RateLimiter::record_attempt(const std::string& key) {
  const std::int64_t t = now();
  attempts_.write(key, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(key, Entry{t + window_ms_, 0});
    Entry& e = it->second;
    if (t < e.window_end) {
      ++e.count;
    } else {
      e = Entry{t + window_ms_, 1};
    }
  });
}

std::size_t RateLimiter::cleanup() {
  const std::int64_t t = now();
  return attempts_.erase_if([&](const std::string&, const Entry& e) { return e.window_end <= t; });
}

void RateLimiter::start_cleanup_task(std::shared_ptr<RateLimiter> limiter, net::any_io_executor executor,
                                     std::chrono::milliseconds period, ShutdownSignal& shutdown) {
  net::co_spawn(executor, cleanup_loop(std::move(limiter), period, shutdown), net::detached);
}

QrTokenStore::QrTokenStore(MillisClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return timestamp::now_ms(); };
}

std::int64_t QrTokenStore::now() const { return clock_(); }

std::expected<std::pair<std::string, std::int64_t>, std::string> QrTokenStore::generate_with_expiry() {
  auto token = random_hex(32);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::int64_t created = now();
  tokens_.insert_or_assign(*token, Entry{created, false});
  if (created >= next_purge_.load(std::memory_order_relaxed)) {
    next_purge_.store(created + 60000, std::memory_order_relaxed);
    purge_stale();
  }
  return std::pair{std::move(*token), created + kQrTokenLifetimeMs};
}

std::expected<void, AuthError> QrTokenStore::validate_and_consume(const std::string& token) {
  const std::int64_t t = now();
  return tokens_.write(token, [&](auto& map) -> std::expected<void, AuthError> {
    auto it = map.find(token);
    if (it == map.end()) return std::unexpected(AuthError::token_invalid("Invalid QR token"));
    Entry& e = it->second;
    if (e.used) return std::unexpected(AuthError::token_invalid("QR token already used"));
    // Compared as a difference in 128 bits: no clock value can overflow it.
    if (static_cast<__int128>(t) - static_cast<__int128>(e.created_at) <= kQrTokenLifetimeMs) {
      e.used = true;
      return {};
    }
    return std::unexpected(AuthError::token_invalid("QR token expired"));
  });
}

std::size_t QrTokenStore::purge_stale() {
  const std::int64_t t = now();
  // Kept one more lifetime after expiry so that a late attempt is told
  // "expired" or "already used" rather than "invalid".
  return tokens_.erase_if([&](const std::string&, const Entry& e) {
    return static_cast<__int128>(t) - static_cast<__int128>(e.created_at) > 2 * kQrTokenLifetimeMs;
  });
}

}  // namespace kalvex::auth
