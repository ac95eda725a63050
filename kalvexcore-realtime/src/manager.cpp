#include "kalvexcore-realtime/manager.hpp"

#include <vector>

#include "kalvexcore-common/log.hpp"

namespace kalvex::realtime {

namespace {
constexpr std::string_view kManagerTarget = "kalvexcore::realtime::manager";
}

ConnectionId WebSocketManager::add_client(OutboundSender sender) {
  const ConnectionId id = next_id_.fetch_add(1, std::memory_order_relaxed);
  clients_.insert_or_assign(id, ClientInfo{std::chrono::steady_clock::now(), std::move(sender)});
  log::debug(kManagerTarget, "client added", {{"id", id}});
  return id;
}

void WebSocketManager::remove_client(ConnectionId id) {
  // The sender is dropped here, outside the shard lock, which closes the
  // queue for the send task once it has taken what is still waiting.
  if (!clients_.take(id)) return;
  log::debug(kManagerTarget, "client removed", {{"conn_id", id}});
}

void WebSocketManager::send_to(ConnectionId id, const WebSocketMessage& message) {
  std::string text;
  text.reserve(128);
  append_json_text(message, text);
  send_raw_to(id, WsOutbound{std::move(text)});
}

void WebSocketManager::send_raw_to(ConnectionId id, WsOutbound item) {
  enum class Outcome { queued, unknown, full, closed };
  const Outcome outcome = clients_.read(id, [&](const ClientInfo* client) {
    if (!client) return Outcome::unknown;
    auto sent = client->sender.try_send(std::move(item));
    if (sent) return Outcome::queued;
    return sent.error().code == ChannelErrc::full ? Outcome::full : Outcome::closed;
  });
  if (outcome == Outcome::full) {
    log::warn(kManagerTarget, "outbound channel full, raw message dropped",
              {{"conn_id", id}, {"code", "REALTIME_SEND_FAILED"}});
  } else if (outcome == Outcome::closed) {
    remove_client(id);  // the lookup above has ended: no shared access is held now
  }
}

void WebSocketManager::broadcast_all(const WebSocketMessage& message) {
  std::string text;
  text.reserve(128);
  append_json_text(message, text);
  std::vector<ConnectionId> full;
  std::vector<ConnectionId> closed;
  clients_.for_each([&](ConnectionId id, const ClientInfo& client) {
    auto sent = client.sender.try_send(WsOutbound{text});
    if (sent) return;
    (sent.error().code == ChannelErrc::full ? full : closed).push_back(id);
  });
  // Logged and removed after the walk, when no shard lock is held any more.
  for (ConnectionId id : full)
    log::warn(kManagerTarget, "outbound channel full, broadcast message dropped",
              {{"conn_id", id}, {"code", "REALTIME_BACKPRESSURE"}});
  for (ConnectionId id : closed) remove_client(id);
}

void WebSocketManager::update_last_ping(ConnectionId id) {
  clients_.write(id, [&](auto& map) {
    if (auto it = map.find(id); it != map.end()) it->second.last_ping = std::chrono::steady_clock::now();
  });
}

std::optional<std::chrono::steady_clock::time_point> WebSocketManager::last_ping(ConnectionId id) const {
  return clients_.read(id, [](const ClientInfo* client) -> std::optional<std::chrono::steady_clock::time_point> {
    if (!client) return std::nullopt;
    return client->last_ping;
  });
}

}  // namespace kalvex::realtime
