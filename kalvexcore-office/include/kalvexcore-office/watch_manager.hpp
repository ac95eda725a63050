#pragma once
// The running live previews: one VQDX-CLI watch process per document kind and
// file, each serving its preview on a loopback port.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-office/error.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_runtime {
class AsyncMutex;
}

namespace kalvexcore_office {

// One running preview process; both operations never wait.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual void kill() = 0;
  virtual bool is_alive() = 0;
};

struct WatchSettings {
  int readiness_attempts = 150;
  std::chrono::milliseconds readiness_interval{100};
  std::chrono::milliseconds stop_delay{500};
  // Each of the two capability probe runs is ended after this long.
  std::chrono::milliseconds probe_timeout{10000};
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_vqdx(
      std::string file_path, std::uint16_t port, DocType kind) = 0;
};

// Runs VQDX-CLI: the capability probe, then "watch FILE --port N".
class DefaultProcessSpawner final : public ProcessSpawner {
 public:
  explicit DefaultProcessSpawner(WatchSettings settings = {}) : settings_(settings) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_vqdx(
      std::string file_path, std::uint16_t port, DocType kind) override;

 private:
  WatchSettings settings_;
};

// Nothing when the tool is usable, else the reason (each run bounded).
boost::asio::awaitable<std::optional<std::string>> vqdxcli_supports_watch(std::string tool,
                                                                          std::chrono::milliseconds limit);

namespace watch_manager {
// The canonical path, or the text as given when it does not resolve.
std::string resolve_path(const std::string& path);
bool is_port_in_use_start_failure(const OfficeError& e);
std::string public_preview_error_message(const OfficeError& e);
}  // namespace watch_manager

class VqdxWatchManager {
 public:
  VqdxWatchManager(std::shared_ptr<ProcessSpawner> spawner, std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                   WatchSettings settings = {});
  ~VqdxWatchManager();

  // The port of a running preview of the file, reused or newly started.
  // Starts of one key run one at a time.
  boost::asio::awaitable<std::expected<std::uint16_t, OfficeError>> start(std::string file_path, DocType kind);
  boost::asio::awaitable<void> stop(std::string file_path, DocType kind);
  bool is_active_port(std::uint16_t port, DocType kind) const;
  bool is_active_watch_port(std::uint16_t port) const;
  void broadcast_status(DocType kind, std::string_view state, std::optional<std::string> message);
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct WatchSession {
    std::string file_path;
    std::shared_ptr<ProcessHandle> handle;
    std::uint16_t port = 0;
    DocType doc_type = DocType::Word;
  };
  boost::asio::awaitable<std::expected<std::uint16_t, OfficeError>> try_start(const std::string& key,
                                                                              const std::string& path,
                                                                              std::uint16_t port, DocType kind);
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> key_lock(const std::string& key);

  kalvex::ShardedMap<std::string, WatchSession> sessions_;
  std::shared_ptr<ProcessSpawner> spawner_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  WatchSettings settings_;
  std::mutex locks_mu_;
  std::map<std::string, std::weak_ptr<kalvexcore_runtime::AsyncMutex>> key_locks_;
};

}  // namespace kalvexcore_office
