#include "kalvexcore-realtime/forwarder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <stop_token>

#include "kalvexcore-common/log.hpp"

namespace kalvex::realtime {

namespace net = boost::asio;

namespace {
constexpr std::string_view kForwarderTarget = "kalvexcore::realtime::forwarder";
// Messages handed on in a row before the forwarder lets its thread go. A
// client's send task that was waiting for its queue is woken on this thread
// (see the channels' deferred completions) and runs only once the forwarder
// suspends: without a yield, a burst on the bus could fill a reading
// client's 64 slots before its send task had taken one.
constexpr int kForwardRun = 16;
}  // namespace

net::awaitable<void> run_event_forwarder(BusReceiver receiver, std::shared_ptr<WebSocketManager> manager) {
  int run = 0;
  for (;;) {
    auto message = co_await receiver.async_recv();
    if (message) {
      manager->broadcast_all(*message);
      if (++run >= kForwardRun) {
        run = 0;
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      }
      continue;
    }
    if (message.error().code == ChannelErrc::lagged) {
      // The lost messages are gone for every client; the ones after them
      // still have to reach everybody, so keep going.
      log::warn(kForwarderTarget, "event bus forwarder lagged; messages lost",
                {{"skipped", message.error().skipped}});
      continue;
    }
    co_return;  // the bus is closed, or the task was cancelled at shutdown
  }
}

void spawn_event_forwarder(net::any_io_executor executor, const BroadcastEventBus& bus,
                           std::shared_ptr<WebSocketManager> manager, ShutdownSignal& shutdown) {
  if (shutdown.triggered()) return;
  auto strand = net::make_strand(executor);
  auto cancel = std::make_shared<net::cancellation_signal>();
  // The signal is emitted on the forwarder's own strand: cancellation slots
  // are not safe to use from another thread.
  std::function<void()> on_stop = [strand, cancel] {
    net::post(strand, [cancel] { cancel->emit(net::cancellation_type::terminal); });
  };
  auto stop = std::make_shared<std::stop_callback<std::function<void()>>>(shutdown.stop_token(), std::move(on_stop));
  net::co_spawn(strand, run_event_forwarder(bus.subscribe(), std::move(manager)),
                net::bind_cancellation_slot(cancel->slot(), [cancel, stop](std::exception_ptr) {}));
}

}  // namespace kalvex::realtime
