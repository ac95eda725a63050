#pragma once
// File watches (single paths) and office watches (new Word, Excel and
// PowerPoint files below a workspace), announced as realtime events.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_file {

// What the event facility reports of one path.
enum class WatchEventKind { created, removed, modified, access };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::modified;
  std::vector<std::filesystem::path> paths;
};

// The platform's file-system event facility, one watcher per instance: here
// inotify, read by a thread of the watcher's own. Handlers run on that thread,
// one notification at a time. Dropping the watcher ends its watches and joins
// its thread.
class PathWatcher {
 public:
  using Handler = std::function<void(const WatchEvent& event)>;
  using ErrorHandler = std::function<void(const std::string& error)>;
  virtual ~PathWatcher() = default;
  // Not recursive: the path itself and, for a directory, its direct children.
  // Recursive: the whole tree, also directories created later.
  virtual std::expected<void, std::string> add(const std::filesystem::path& path, bool recursive) = 0;
  virtual void remove(const std::filesystem::path& path) = 0;
};

std::expected<std::unique_ptr<PathWatcher>, std::string> make_path_watcher(PathWatcher::Handler handler,
                                                                           PathWatcher::ErrorHandler on_error);

using EmitClock = std::function<std::chrono::steady_clock::time_point()>;
using LastEmitted = kalvex::ShardedMap<std::string, std::chrono::steady_clock::time_point>;

inline constexpr std::chrono::milliseconds kEmitWindow{200};

// True when an event for the key may go out now (and records the time): at
// most one per key in every 200 ms window.
bool should_emit(LastEmitted& last, const std::string& key, std::chrono::steady_clock::time_point now);

class FileWatchService {
 public:
  // Fails with Internal "failed to create file watcher: {}".
  static FileResult<std::shared_ptr<FileWatchService>> create(
      std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, EmitClock clock = {});
  ~FileWatchService();

  boost::asio::awaitable<FileResult<void>> start_watch(std::string path);
  boost::asio::awaitable<FileResult<void>> stop_watch(std::string path);
  boost::asio::awaitable<FileResult<void>> stop_all_watches();
  boost::asio::awaitable<FileResult<void>> start_office_watch(std::string workspace);
  boost::asio::awaitable<FileResult<void>> stop_office_watch(std::string workspace);

  // The synchronous bodies of the operations above (they never wait).
  FileResult<void> start_watch_now(const std::string& path);
  FileResult<void> stop_watch_now(const std::string& path);
  void stop_all_watches_now();
  FileResult<void> start_office_watch_now(const std::string& workspace);
  void stop_office_watch_now(const std::string& workspace);
  std::size_t office_watch_count() const;

 private:
  struct Shared;
  explicit FileWatchService(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::mutex watcher_mu_;
  std::unique_ptr<PathWatcher> watcher_;
  mutable std::mutex office_mu_;
  std::map<std::string, std::unique_ptr<PathWatcher>> office_watchers_;
};

}  // namespace kalvexcore_file
