#pragma once
// The event-bus forwarder: the one task that hands every bus message to every
// connected `/ws` client. A lag (more than the bus holds was published while
// it was descheduled) costs the lost messages only: it logs how many and goes
// on. It ends when the bus is closed or the shutdown signal fires.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-realtime/manager.hpp"

namespace kalvex::realtime {

boost::asio::awaitable<void> run_event_forwarder(BusReceiver receiver, std::shared_ptr<WebSocketManager> manager);

// Subscribes now (so that everything published after this call is
// forwarded) and runs the forwarder on its own strand of `executor` until
// the bus closes or `shutdown` fires.
void spawn_event_forwarder(boost::asio::any_io_executor executor, const BroadcastEventBus& bus,
                           std::shared_ptr<WebSocketManager> manager, ShutdownSignal& shutdown = process_shutdown());

}  // namespace kalvex::realtime
