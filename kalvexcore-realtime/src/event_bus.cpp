#include "kalvexcore-realtime/event_bus.hpp"

#include "kalvexcore-common/log.hpp"

namespace kalvex::realtime {

namespace {
constexpr std::string_view kBusTarget = "kalvexcore::realtime::event_bus";
}

BroadcastEventBus::BroadcastEventBus(std::size_t capacity) : channel_(capacity) {}

BusReceiver BroadcastEventBus::subscribe() const { return channel_.subscribe(); }

void BroadcastEventBus::broadcast(WebSocketMessage message) {
  std::string name = message.name;
  if (channel_.send(std::move(message)) == 0)
    log::warn(kBusTarget, "broadcast failed: no active receivers", {{"event_name", name}});
}

std::size_t BroadcastEventBus::receiver_count() const { return channel_.receiver_count(); }

}  // namespace kalvex::realtime
