#pragma once
// The shutdown signal that every long-lived task ends on.
//
//   co_await shutdown.async_wait();           // true once triggered
//   std::stop_callback cb(shutdown.stop_token(), [&] { queue.close(); });
//
// trigger() is idempotent and may be called from any thread (a signal
// handler's own thread included, but not from inside a POSIX signal handler).
// Waiters complete on their own executors; a wait also honours its
// cancellation slot and then completes with false.
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stop_token>

#include "kalvexcore-common/channel_detail.hpp"

namespace kalvex {

namespace detail {

struct ShutdownState {
  std::mutex mu;
  std::stop_source source;
  bool triggered = false;
  std::atomic<std::uint64_t> next_op_id{0};
  WaitQueue<bool> waiters;

  void trigger();
  void start_wait(PendingOp<bool> op, std::uint64_t id);
  void cancel(std::uint64_t id);
  void abandon();
};

}  // namespace detail

class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;
  // Pending waits complete with false.
  ~ShutdownSignal();

  void trigger();
  bool triggered() const;

  // Stops once trigger() runs; stop callbacks run on the triggering thread.
  std::stop_token stop_token() const noexcept { return state_->source.get_token(); }

  // Completes with true once triggered (at once if it already was), or with
  // false when cancelled through the handler's cancellation slot.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return detail::async_op<bool>(state_, std::forward<Token>(token),
                                  [](detail::ShutdownState& s, detail::PendingOp<bool> op, std::uint64_t id) {
                                    s.start_wait(std::move(op), id);
                                  });
  }

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

// The process-wide signal: triggered by the program on SIGINT, SIGTERM or the
// parent's exit. Lives until the process ends.
ShutdownSignal& process_shutdown();

}  // namespace kalvex
