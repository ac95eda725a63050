#pragma once
// WebSocketManager: the registry of connected `/ws` clients, each with the
// sending side of its own bounded outbound queue. Nothing here waits for a
// client: a full queue drops the item for that client only, and a closed
// queue (its send task has ended) unregisters the client.
//
// A client whose queue overflows is "behind" until its send task has emptied
// the queue again. Its drops are logged once when it falls behind and then as
// one line with a count at most once a second, so a stuck client costs the
// forwarder almost nothing. A client that stays behind for longer than the
// grace is evicted (evict_if_behind, asked by its connection's timer) and its
// connection closes it with kBehindCloseCode: it has lost events, and the app
// reconnects and reloads instead of showing a stale state. A grace of zero
// keeps such clients registered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

// Names one connection for the life of the process: 1, 2, 3, ... never reused.
using ConnectionId = std::uint64_t;

inline constexpr std::size_t kClientQueueCapacity = 64;
// How long a client may stay behind before it is closed (the default of the
// server's KALVEX_WS_SLOW_CLIENT_GRACE_SECS).
inline constexpr std::chrono::milliseconds kDefaultBehindGrace{5000};
// "Try Again Later": the server could not keep this client supplied; the
// client should reconnect (and reload what it shows). 1008 stays the refusal
// of a token, after which a reconnect without a new token is pointless.
inline constexpr std::uint16_t kBehindCloseCode = 1013;
inline constexpr std::string_view kBehindCloseReason = "client fell behind";

// One queued frame: the JSON text of one envelope.
struct WsOutbound {
  std::string text;
};

using OutboundSender = MpscSender<WsOutbound>;
using OutboundReceiver = MpscReceiver<WsOutbound>;

// How far one client is behind: shared by the registry, which offers it items
// and counts what it drops, and the client's connection, whose send task
// reports when the queue is empty again.
class ClientBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  // Called when the client falls behind (once per episode, from the thread
  // that dropped, with no lock held) with the episode's number; the
  // connection arms its grace timer with it. Set before add_client.
  void set_on_behind(std::function<void(std::uint64_t episode)> f) { on_behind_ = std::move(f); }
  // The send task found the queue empty: an episode of falling behind ends
  // (its remaining count is logged). Cheap when the client is not behind.
  void caught_up(ConnectionId id);
  // The registry gave up on the client (evict_if_behind).
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }
  bool behind() const { return behind_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const;

 private:
  friend class WebSocketManager;
  enum Kind { broadcast_drop = 0, raw_drop = 1 };
  // Records one dropped item; true when it began an episode.
  bool record_drop(ConnectionId id, Kind kind, std::uint64_t& episode);

  mutable std::mutex mutex_;
  std::atomic<bool> behind_{false};
  std::atomic<bool> evicted_{false};
  Clock::time_point behind_since_{};
  std::uint64_t episode_ = 0;
  std::uint64_t dropped_total_ = 0;
  // Per kind: whether its first drop of the episode was logged, and the
  // drops since its last line.
  bool first_logged_[2] = {false, false};
  std::uint64_t unreported_[2] = {0, 0};
  Clock::time_point last_line_{};
  std::function<void(std::uint64_t)> on_behind_;
};

class WebSocketManager {
 public:
  // `behind_grace`: how long a client may stay behind before evict_if_behind
  // gives it up; zero never does.
  explicit WebSocketManager(std::chrono::milliseconds behind_grace = kDefaultBehindGrace)
      : behind_grace_(behind_grace) {}
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  // `backlog` is shared with the connection; one of its own when none.
  ConnectionId add_client(OutboundSender sender, std::shared_ptr<ClientBacklog> backlog = nullptr);
  // Unknown ids are ignored.
  void remove_client(ConnectionId id);
  // Writes the envelope and queues it for that client.
  void send_to(ConnectionId id, const WebSocketMessage& message);
  void send_raw_to(ConnectionId id, WsOutbound item);
  // Writes the envelope once and offers a copy to every client.
  void broadcast_all(const WebSocketMessage& message);
  void update_last_ping(ConnectionId id);

  std::chrono::milliseconds behind_grace() const { return behind_grace_; }
  // Unregisters the client when it is still behind in that episode and has
  // been for the grace, marking its backlog evicted (logged once); true then.
  // The caller, its connection, closes it with kBehindCloseCode.
  bool evict_if_behind(ConnectionId id, std::uint64_t episode);

  std::size_t client_count() const { return clients_.size(); }
  std::optional<std::chrono::steady_clock::time_point> last_ping(ConnectionId id) const;

 private:
  struct ClientInfo {
    std::chrono::steady_clock::time_point last_ping;
    OutboundSender sender;
    std::shared_ptr<ClientBacklog> backlog;
  };

  void dropped(ConnectionId id, const std::shared_ptr<ClientBacklog>& backlog, ClientBacklog::Kind kind);

  std::chrono::milliseconds behind_grace_;
  ShardedMap<ConnectionId, ClientInfo> clients_;
  std::atomic<ConnectionId> next_id_{1};
};

}  // namespace kalvex::realtime
