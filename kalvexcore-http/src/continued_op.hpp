#pragma once
// Awaiting a socket operation as the continuation of the awaiting coroutine.
//
// A socket operation that completes at once (data already there, room in the
// send buffer) is queued by Asio for the running thread only when its handler
// says it continues the current work; a coroutine's handler does not, so each
// such completion goes to the shared queue and wakes another thread of the
// pool, which takes the connection's strand over. For a WebSocket that reads
// or writes a message every few microseconds, those wake-ups, not the work,
// set the pace. The coroutine does continue there: marked so, the completion
// runs on the same thread once the current handler returns.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>

#include <utility>

namespace kalvex::http::detail {

template <class Handler>
class ContinuedHandler {
 public:
  explicit ContinuedHandler(Handler h) : handler_(std::move(h)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }

  Handler handler_;
};

// `start(handler)` begins the operation; the result is `token`'s, e.g.
// co_await continued<void(error_code, std::size_t)>(
//     [&](auto h) { ws.async_write(buf, std::move(h)); }, as_tuple(use_awaitable));
template <class Signature, class Start, class Token>
auto continued(Start start, Token token) {
  return boost::asio::async_initiate<Token, Signature>(
      [](auto handler, Start start) {
        std::move(start)(ContinuedHandler<decltype(handler)>(std::move(handler)));
      },
      token, std::move(start));
}

}  // namespace kalvex::http::detail

namespace boost::asio {

// Executor, allocator and cancellation slot are the wrapped handler's.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, kalvex::http::detail::ContinuedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kalvex::http::detail::ContinuedHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const kalvex::http::detail::ContinuedHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
