#pragma once
// A background task whose end can be awaited: nullopt when it ended normally,
// the exception's text when it failed (a dropped task reports "cancelled").
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <string>

#include "kalvexcore-common/oneshot.hpp"

namespace kalvexcore_ai_agent::util {

using JoinResult = std::optional<std::string>;

inline kalvex::OneShotReceiver<JoinResult> spawn_joinable(const boost::asio::any_io_executor& ex,
                                                          boost::asio::awaitable<void> work) {
  auto [tx, rx] = kalvex::OneShot<JoinResult>::make();
  boost::asio::co_spawn(ex, std::move(work), [tx = std::move(tx)](std::exception_ptr e) mutable {
    JoinResult failure;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
        failure = "unknown failure";
      }
    }
    (void)tx.send(std::move(failure));
  });
  return std::move(rx);
}

// Awaits a joinable task; a receiver closed without a value counts as a
// failure.
inline boost::asio::awaitable<JoinResult> join(kalvex::OneShotReceiver<JoinResult>& rx) {
  auto r = co_await rx.async_recv();
  if (!r) co_return JoinResult("task dropped before it finished");
  co_return std::move(*r);
}

}  // namespace kalvexcore_ai_agent::util
