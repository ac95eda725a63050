#include "kalvexcore-realtime/manager.hpp"

#include <utility>
#include <vector>

#include "kalvexcore-common/log.hpp"

namespace kalvex::realtime {

namespace {

constexpr std::string_view kManagerTarget = "kalvexcore::realtime::manager";
// A client that keeps dropping is summed up in one line this often at most.
constexpr auto kDropLineEvery = std::chrono::seconds(1);

struct DropLine {
  std::string_view message;
  std::string_view code;
};

constexpr DropLine kDropLines[2] = {
    {"outbound channel full, broadcast message dropped", "REALTIME_BACKPRESSURE"},
    {"outbound channel full, raw message dropped", "REALTIME_SEND_FAILED"},
};

// `count`: the drops the line stands for after the first one of an episode.
void write_drop_line(ConnectionId id, int kind, std::uint64_t count) {
  const DropLine& line = kDropLines[kind];
  if (count == 0) {
    log::warn(kManagerTarget, line.message, {{"conn_id", id}, {"code", line.code}});
  } else {
    log::warn(kManagerTarget, line.message, {{"conn_id", id}, {"code", line.code}, {"dropped", count}});
  }
}

}  // namespace

// Lines are decided under the lock and written after it.
bool ClientBacklog::record_drop(ConnectionId id, Kind kind, std::uint64_t& episode) {
  const auto now = Clock::now();
  bool began = false;
  std::uint64_t lines[2] = {0, 0};
  bool first_line = false;
  {
    std::lock_guard lock(mutex_);
    if (!behind_.load(std::memory_order_relaxed)) {
      behind_.store(true, std::memory_order_release);
      behind_since_ = now;
      ++episode_;
      began = true;
      first_logged_[0] = first_logged_[1] = false;
      unreported_[0] = unreported_[1] = 0;
      last_line_ = now;
    }
    episode = episode_;
    ++dropped_total_;
    if (!first_logged_[kind]) {
      first_logged_[kind] = true;
      first_line = true;
    } else {
      ++unreported_[kind];
      if (now - last_line_ >= kDropLineEvery) {
        last_line_ = now;
        for (int k = 0; k < 2; ++k) lines[k] = std::exchange(unreported_[k], 0);
      }
    }
  }
  if (first_line) write_drop_line(id, kind, 0);
  for (int k = 0; k < 2; ++k)
    if (lines[k] > 0) write_drop_line(id, k, lines[k]);
  return began;
}

void ClientBacklog::caught_up(ConnectionId id) {
  if (!behind_.load(std::memory_order_acquire)) return;
  std::uint64_t lines[2] = {0, 0};
  {
    std::lock_guard lock(mutex_);
    if (!behind_.load(std::memory_order_relaxed) || evicted_.load(std::memory_order_relaxed)) return;
    behind_.store(false, std::memory_order_release);
    for (int k = 0; k < 2; ++k) lines[k] = std::exchange(unreported_[k], 0);
  }
  for (int k = 0; k < 2; ++k)
    if (lines[k] > 0) write_drop_line(id, k, lines[k]);
}

std::uint64_t ClientBacklog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

ConnectionId WebSocketManager::add_client(OutboundSender sender, std::shared_ptr<ClientBacklog> backlog) {
  const ConnectionId id = next_id_.fetch_add(1, std::memory_order_relaxed);
  if (!backlog) backlog = std::make_shared<ClientBacklog>();
  clients_.insert_or_assign(id, ClientInfo{std::chrono::steady_clock::now(), std::move(sender), std::move(backlog)});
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
  std::shared_ptr<ClientBacklog> backlog;
  const Outcome outcome = clients_.read(id, [&](const ClientInfo* client) {
    if (!client) return Outcome::unknown;
    auto sent = client->sender.try_send(std::move(item));
    if (sent) return Outcome::queued;
    if (sent.error().code != ChannelErrc::full) return Outcome::closed;
    backlog = client->backlog;
    return Outcome::full;
  });
  if (outcome == Outcome::full) {
    dropped(id, backlog, ClientBacklog::raw_drop);
  } else if (outcome == Outcome::closed) {
    remove_client(id);  // the lookup above has ended: no shared access is held now
  }
}

void WebSocketManager::broadcast_all(const WebSocketMessage& message) {
  std::string text;
  text.reserve(128);
  append_json_text(message, text);
  std::vector<std::pair<ConnectionId, std::shared_ptr<ClientBacklog>>> full;
  std::vector<ConnectionId> closed;
  clients_.for_each([&](ConnectionId id, const ClientInfo& client) {
    auto sent = client.sender.try_send(WsOutbound{text});
    if (sent) return;
    if (sent.error().code == ChannelErrc::full) {
      full.emplace_back(id, client.backlog);
    } else {
      closed.push_back(id);
    }
  });
  // Logged and removed after the walk, when no shard lock is held any more.
  for (const auto& [id, backlog] : full) dropped(id, backlog, ClientBacklog::broadcast_drop);
  for (ConnectionId id : closed) remove_client(id);
}

void WebSocketManager::dropped(ConnectionId id, const std::shared_ptr<ClientBacklog>& backlog,
                               ClientBacklog::Kind kind) {
  std::uint64_t episode = 0;
  if (backlog->record_drop(id, kind, episode) && behind_grace_.count() > 0 && backlog->on_behind_)
    backlog->on_behind_(episode);
}

bool WebSocketManager::evict_if_behind(ConnectionId id, std::uint64_t episode) {
  if (behind_grace_.count() <= 0) return false;
  std::shared_ptr<ClientBacklog> backlog =
      clients_.read(id, [](const ClientInfo* client) { return client ? client->backlog : nullptr; });
  if (!backlog) return false;
  std::chrono::milliseconds behind_for{};
  std::uint64_t lost = 0;
  {
    std::lock_guard lock(backlog->mutex_);
    if (!backlog->behind_.load(std::memory_order_relaxed) || backlog->episode_ != episode ||
        backlog->evicted_.load(std::memory_order_relaxed))
      return false;
    behind_for = std::chrono::duration_cast<std::chrono::milliseconds>(ClientBacklog::Clock::now() -
                                                                       backlog->behind_since_);
    if (behind_for < behind_grace_) return false;
    backlog->evicted_.store(true, std::memory_order_release);
    lost = backlog->dropped_total_;
  }
  log::warn(kManagerTarget, "client fell behind, closing its connection",
            {{"conn_id", id},
             {"code", "REALTIME_BACKPRESSURE"},
             {"dropped", lost},
             {"behind_ms", static_cast<std::int64_t>(behind_for.count())}});
  // Nothing more is queued for it; what is queued is discarded by its send task.
  remove_client(id);
  return true;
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
