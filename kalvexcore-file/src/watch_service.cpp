#include "kalvexcore-file/watch_service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <unordered_map>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/path_safety.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchLog = "kalvexcore_file::watch_service";

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// inotify behind PathWatcher. A non-recursive watch also watches the parent
// directory: an editor that saves by renaming a new file over the old one
// replaces the inode, and the parent's event brings the watch onto the new one.
// A recursive watch adds a watch per directory, and one for each directory
// that appears, which it then scans (files made in it before the watch was in
// place are reported as created).
class InotifyWatcher final : public PathWatcher {
 public:
  InotifyWatcher(int fd, int wake, Handler handler, ErrorHandler on_error)
      : fd_(fd), wake_(wake), handler_(std::move(handler)), on_error_(std::move(on_error)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  std::expected<void, std::string> add(const fs::path& path, bool recursive) override {
    std::lock_guard lock(mu_);
    if (recursive) {
      auto wd = add_watch_locked(path, true);
      if (!wd) return std::unexpected(wd.error());
      recursive_roots_.insert(path);
      std::vector<fs::path> created;
      add_tree_locked(path, created, false);
      return {};
    }
    auto self = add_watch_locked(path, false);
    if (!self) return std::unexpected(self.error());
    targets_.insert(path);
    if (path.has_parent_path() && path != path.root_path()) {
      // Best effort: the path's own watch already reports its changes.
      if (add_watch_locked(path.parent_path(), false)) parent_refs_[path.parent_path()]++;
    }
    return {};
  }

  void remove(const fs::path& path) override {
    std::lock_guard lock(mu_);
    if (targets_.erase(path)) {
      drop_path_locked(path);
      const fs::path parent = path.parent_path();
      auto it = parent_refs_.find(parent);
      if (it != parent_refs_.end() && --it->second == 0) {
        parent_refs_.erase(it);
        if (!targets_.count(parent)) drop_path_locked(parent);
      }
    }
    if (recursive_roots_.erase(path)) {
      for (auto it = wds_.begin(); it != wds_.end();) {
        if (path_safety::is_inside(it->second.path, path)) {
          inotify_rm_watch(fd_, it->first);
          it = wds_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  struct Watch {
    fs::path path;
    bool recursive = false;
  };

  std::expected<int, std::string> add_watch_locked(const fs::path& path, bool recursive) {
    const int wd = inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return std::unexpected(os_error(errno));
    auto& w = wds_[wd];
    if (w.path.empty()) w.path = path;
    w.recursive = w.recursive || recursive;
    return wd;
  }

  void drop_path_locked(const fs::path& path) {
    for (auto it = wds_.begin(); it != wds_.end(); ++it)
      if (it->second.path == path) {
        inotify_rm_watch(fd_, it->first);
        wds_.erase(it);
        return;
      }
  }

  // Watches every directory below `dir`; with `report`, files found there
  // are gathered as created.
  void add_tree_locked(const fs::path& dir, std::vector<fs::path>& created, bool report) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code tec;
      if (entry.is_symlink(tec)) {
        if (report) created.push_back(entry.path());
        continue;
      }
      if (entry.is_directory(tec)) {
        if (add_watch_locked(entry.path(), true)) add_tree_locked(entry.path(), created, report);
        if (report) created.push_back(entry.path());
      } else if (report) {
        created.push_back(entry.path());
      }
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        on_error_(os_error(errno));
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        on_error_(os_error(errno));
        return;
      }
      std::vector<WatchEvent> events;
      {
        std::lock_guard lock(mu_);
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          translate_locked(*e, events);
        }
      }
      for (const auto& ev : events) handler_(ev);
    }
  }

  void translate_locked(const inotify_event& e, std::vector<WatchEvent>& out) {
    if (e.mask & IN_Q_OVERFLOW) {
      on_error_("event queue overflow: some changes were not reported");
      return;
    }
    auto it = wds_.find(e.wd);
    if (it == wds_.end()) return;
    if (e.mask & IN_IGNORED) {
      wds_.erase(it);
      return;
    }
    const Watch w = it->second;
    const fs::path path = e.len > 0 && e.name[0] ? w.path / e.name : w.path;
    WatchEvent ev;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) ev.kind = WatchEventKind::created;
    else if (e.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) ev.kind = WatchEventKind::removed;
    else ev.kind = WatchEventKind::modified;
    ev.paths.push_back(path);
    const bool created = ev.kind == WatchEventKind::created;
    out.push_back(std::move(ev));
    if (!created) return;
    // A watched file that reappears (a save by rename) gets its watch back.
    if (targets_.count(path)) add_watch_locked(path, false);
    if (w.recursive && (e.mask & IN_ISDIR)) {
      if (add_watch_locked(path, true)) {
        WatchEvent found;
        found.kind = WatchEventKind::created;
        add_tree_locked(path, found.paths, true);
        if (!found.paths.empty()) out.push_back(std::move(found));
      }
    }
  }

  int fd_;
  int wake_;
  Handler handler_;
  ErrorHandler on_error_;
  std::mutex mu_;
  std::unordered_map<int, Watch> wds_;
  std::set<fs::path> targets_;
  std::map<fs::path, int> parent_refs_;
  std::set<fs::path> recursive_roots_;
  std::thread thread_;
};

std::string key_of(const fs::path& p) { return path_safety::text(p); }

}  // namespace

std::expected<std::unique_ptr<PathWatcher>, std::string> make_path_watcher(PathWatcher::Handler handler,
                                                                           PathWatcher::ErrorHandler on_error) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return std::unique_ptr<PathWatcher>(new InotifyWatcher(fd, wake, std::move(handler), std::move(on_error)));
}

bool should_emit(LastEmitted& last, const std::string& key, std::chrono::steady_clock::time_point now) {
  return last.write(key, [&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && (now < it->second || now - it->second < kEmitWindow)) return false;
    map.insert_or_assign(key, now);
    return true;
  });
}

struct FileWatchService::Shared {
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster;
  kalvex::ShardedMap<std::string, char> watched_paths;
  LastEmitted last_emitted;
  EmitClock clock;

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  void send(std::string_view name, kalvex::json data) {
    if (broadcaster) broadcaster->broadcast(kalvex::realtime::WebSocketMessage::create(name, std::move(data)));
  }
};

FileResult<std::shared_ptr<FileWatchService>> FileWatchService::create(
    std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, EmitClock clock) {
  auto shared = std::make_shared<Shared>();
  shared->broadcaster = std::move(broadcaster);
  shared->clock = std::move(clock);
  std::weak_ptr<Shared> weak = shared;
  auto handler = [weak](const WatchEvent& ev) {
    auto s = weak.lock();
    if (!s || ev.kind == WatchEventKind::access) return;
    const char* type = ev.kind == WatchEventKind::created ? "create" : ev.kind == WatchEventKind::removed ? "remove" : "change";
    for (const auto& p : ev.paths) {
      const std::string text = key_of(p);
      if (!s->watched_paths.contains(text)) continue;
      if (!should_emit(s->last_emitted, text, s->now())) continue;
      kalvex::json data = kalvex::json::object();
      data["file_path"] = text;
      data["event_type"] = type;
      s->send("fileWatch.fileChanged", std::move(data));
    }
  };
  auto on_error = [](const std::string& error) { kalvex::log::warn(kWatchLog, "file watcher error", {{"error", error}}); };
  auto watcher = make_path_watcher(std::move(handler), std::move(on_error));
  if (!watcher) return std::unexpected(FileError::internal("failed to create file watcher: " + watcher.error()));
  std::shared_ptr<FileWatchService> service(new FileWatchService(std::move(shared)));
  service->watcher_ = std::move(*watcher);
  return service;
}

FileWatchService::FileWatchService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

FileWatchService::~FileWatchService() {
  // The watchers' threads end before the state their handlers read.
  {
    std::lock_guard lock(office_mu_);
    office_watchers_.clear();
  }
  std::lock_guard lock(watcher_mu_);
  watcher_.reset();
}

FileResult<void> FileWatchService::start_watch_now(const std::string& path) {
  auto resolved = path_safety::canonical(path);
  if (!resolved)
    return std::unexpected(FileError::not_found("cannot resolve path " + kalvex::text::lossy_utf8(path) + ": " +
                                                os_error(resolved.error())));
  const std::string key = key_of(*resolved);
  if (shared_->watched_paths.contains(key)) return {};
  std::lock_guard lock(watcher_mu_);
  if (auto added = watcher_->add(*resolved, false); !added)
    return std::unexpected(FileError::internal("failed to watch " + kalvex::text::lossy_utf8(path) + ": " + added.error()));
  shared_->watched_paths.insert_or_assign(key, 1);
  return {};
}

FileResult<void> FileWatchService::stop_watch_now(const std::string& path) {
  auto resolved = path_safety::canonical(path);
  const fs::path p = resolved ? *resolved : fs::path(path);
  const std::string key = key_of(p);
  if (!shared_->watched_paths.erase(key)) return {};
  std::lock_guard lock(watcher_mu_);
  watcher_->remove(p);
  shared_->last_emitted.erase(key);
  return {};
}

void FileWatchService::stop_all_watches_now() {
  std::lock_guard lock(watcher_mu_);
  std::vector<std::string> keys;
  shared_->watched_paths.for_each([&](const std::string& k, char) { keys.push_back(k); });
  for (const auto& k : keys) watcher_->remove(fs::path(k));
  shared_->watched_paths.clear();
  shared_->last_emitted.erase_if([](const std::string& k, const auto&) { return !k.starts_with("office:"); });
}

FileResult<void> FileWatchService::start_office_watch_now(const std::string& workspace) {
  auto resolved = path_safety::canonical(workspace);
  if (!resolved)
    return std::unexpected(FileError::not_found("cannot resolve workspace " + kalvex::text::lossy_utf8(workspace) + ": " +
                                                os_error(resolved.error())));
  const std::string key = key_of(*resolved);
  {
    std::lock_guard lock(office_mu_);
    if (office_watchers_.count(key)) return {};
  }
  std::weak_ptr<Shared> weak = shared_;
  auto handler = [weak, key](const WatchEvent& ev) {
    auto s = weak.lock();
    if (!s || ev.kind != WatchEventKind::created) return;
    for (const auto& p : ev.paths) {
      const std::string name = p.filename().native();
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string ext = name.substr(dot + 1);
      if (!kalvex::text::is_utf8(ext)) continue;
      for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (ext != "docx" && ext != "xlsx" && ext != "pptx") continue;
      const std::string text = key_of(p);
      if (!should_emit(s->last_emitted, "office:" + text, s->now())) continue;
      kalvex::json data = kalvex::json::object();
      data["file_path"] = text;
      data["workspace"] = key;
      s->send("workspaceOfficeWatch.fileAdded", std::move(data));
    }
  };
  auto on_error = [](const std::string& error) { kalvex::log::warn(kWatchLog, "office watcher error", {{"error", error}}); };
  auto watcher = make_path_watcher(std::move(handler), std::move(on_error));
  if (!watcher) return std::unexpected(FileError::internal("failed to create office watcher: " + watcher.error()));
  if (auto added = (*watcher)->add(*resolved, true); !added)
    return std::unexpected(
        FileError::internal("failed to watch workspace " + kalvex::text::lossy_utf8(workspace) + ": " + added.error()));
  std::unique_ptr<PathWatcher> replaced;
  {
    std::lock_guard lock(office_mu_);
    auto& slot = office_watchers_[key];
    replaced = std::move(slot);
    slot = std::move(*watcher);
  }
  return {};  // `replaced` (a concurrent start's watcher) ends outside the lock
}

void FileWatchService::stop_office_watch_now(const std::string& workspace) {
  auto resolved = path_safety::canonical(workspace);
  const std::string key = resolved ? key_of(*resolved) : kalvex::text::lossy_utf8(workspace);
  std::unique_ptr<PathWatcher> dropped;
  std::lock_guard lock(office_mu_);
  auto it = office_watchers_.find(key);
  if (it == office_watchers_.end()) return;
  dropped = std::move(it->second);
  office_watchers_.erase(it);
}

std::size_t FileWatchService::office_watch_count() const {
  std::lock_guard lock(office_mu_);
  return office_watchers_.size();
}

boost::asio::awaitable<FileResult<void>> FileWatchService::start_watch(std::string path) { co_return start_watch_now(path); }
boost::asio::awaitable<FileResult<void>> FileWatchService::stop_watch(std::string path) { co_return stop_watch_now(path); }
boost::asio::awaitable<FileResult<void>> FileWatchService::stop_all_watches() {
  stop_all_watches_now();
  co_return FileResult<void>{};
}
boost::asio::awaitable<FileResult<void>> FileWatchService::start_office_watch(std::string workspace) {
  co_return start_office_watch_now(workspace);
}
boost::asio::awaitable<FileResult<void>> FileWatchService::stop_office_watch(std::string workspace) {
  stop_office_watch_now(workspace);
  co_return FileResult<void>{};
}

}  // namespace kalvexcore_file
