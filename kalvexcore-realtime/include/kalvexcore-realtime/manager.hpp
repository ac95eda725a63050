#pragma once
// WebSocketManager: the registry of connected `/ws` clients, each with the
// sending side of its own bounded outbound queue. Nothing here waits for a
// client: a full queue drops the item for that client only, and a closed
// queue (its send task has ended) unregisters the client.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

// Names one connection for the life of the process: 1, 2, 3, ... never reused.
using ConnectionId = std::uint64_t;

inline constexpr std::size_t kClientQueueCapacity = 64;

// One queued frame: the JSON text of one envelope.
struct WsOutbound {
  std::string text;
};

using OutboundSender = MpscSender<WsOutbound>;
using OutboundReceiver = MpscReceiver<WsOutbound>;

class WebSocketManager {
 public:
  WebSocketManager() = default;
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  ConnectionId add_client(OutboundSender sender);
  // Unknown ids are ignored.
  void remove_client(ConnectionId id);
  // Writes the envelope and queues it for that client.
  void send_to(ConnectionId id, const WebSocketMessage& message);
  void send_raw_to(ConnectionId id, WsOutbound item);
  // Writes the envelope once and offers a copy to every client.
  void broadcast_all(const WebSocketMessage& message);
  void update_last_ping(ConnectionId id);

  std::size_t client_count() const { return clients_.size(); }
  std::optional<std::chrono::steady_clock::time_point> last_ping(ConnectionId id) const;

 private:
  struct ClientInfo {
    std::chrono::steady_clock::time_point last_ping;
    OutboundSender sender;
  };

  ShardedMap<ConnectionId, ClientInfo> clients_;
  std::atomic<ConnectionId> next_id_{1};
};

}  // namespace kalvex::realtime
