#pragma once
// The process-wide event bus: every subsystem publishes realtime events
// through EventBroadcaster; one forwarding task hands them to the `/ws`
// clients (forwarder.hpp).
#include <cstddef>

#include "kalvexcore-common/broadcast.hpp"
#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

inline constexpr std::size_t kEventBusCapacity = 256;

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Never waits. A message that finds no receiver is dropped with a warning.
  virtual void broadcast(WebSocketMessage message) = 0;
};

using BusReceiver = BroadcastReceiver<WebSocketMessage>;

// A ring of the most recent messages. A receiver sees what is published after
// it subscribed; one that falls more than `capacity` messages behind is told
// how many it lost and goes on from the oldest still held. Once the bus is
// dropped its receivers drain what is left and then report it closed.
class BroadcastEventBus final : public EventBroadcaster {
 public:
  explicit BroadcastEventBus(std::size_t capacity = kEventBusCapacity);

  BusReceiver subscribe() const;
  void broadcast(WebSocketMessage message) override;
  std::size_t receiver_count() const;

 private:
  Broadcast<WebSocketMessage> channel_;
};

}  // namespace kalvex::realtime
