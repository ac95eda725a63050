#pragma once
// What the model has seen of each file during one agent's life: the window it
// read, the numbered text it was shown and the file's modification time then.
// Read answers a repeated unchanged read with a short notice, Edit refuses a
// file the model has not read or that changed on disk since, and Write and
// Edit record their own writes so they never count as outside changes.
//
//   auto cache = make_shared_file_cache(config.file_cache);   // Read, Write, Edit share it
//   cache->with([&](FileStateCache& c) { c.insert(path, state); });
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kalvex-config/config.hpp"

namespace kalvex_tools {

struct FileState {
  std::optional<std::uint64_t> offset;  // none: a full read, or recorded after a write
  std::optional<std::uint64_t> limit;
  std::string content;  // numbered lines as Read shows them
  std::uint64_t modified_ms = 0;
};

// A least-recently-used map from normalised path to state, bounded by an entry
// count and by the summed bytes of `content`. Not locked itself: the tools
// share it through SharedFileStateCache.
class FileStateCache {
 public:
  explicit FileStateCache(const kalvex_config::FileCacheConfig& config = {});

  // Marks the entry as most recently used.
  const FileState* get(std::string_view path);
  void insert(std::string_view path, FileState state);

  std::size_t size() const { return order_.size(); }
  std::size_t current_bytes() const { return current_bytes_; }
  std::size_t max_entries() const { return max_entries_; }

 private:
  struct Entry {
    std::string key;
    FileState state;
  };
  void evict_oldest();
  void remove(std::list<Entry>::iterator it);

  std::size_t max_entries_;
  std::size_t max_size_bytes_;
  std::size_t current_bytes_ = 0;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The cache of one agent behind its lock. Callers hold the lock only around
// cache steps, never while a file is read or written.
class LockedFileStateCache {
 public:
  explicit LockedFileStateCache(const kalvex_config::FileCacheConfig& config) : cache_(config) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(cache_);
  }

 private:
  std::mutex mutex_;
  FileStateCache cache_;
};
using SharedFileStateCache = std::shared_ptr<LockedFileStateCache>;

inline SharedFileStateCache make_shared_file_cache(const kalvex_config::FileCacheConfig& config) {
  return std::make_shared<LockedFileStateCache>(config);
}

// Lexical normal form: "." dropped, ".." folded into a preceding name (kept at
// the start of a relative path, dropped after the root), doubled and trailing
// slashes removed. No file-system access.
std::string normalize_path(std::string_view path);

// Modification time in ms since the epoch, following links; none on failure
// or before the epoch.
std::optional<std::uint64_t> file_mtime_ms(const std::string& path);

// Lines as Read splits them: at "\n", a "\r" before it dropped, a last line
// without "\n" counted, nothing after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Lines [start, end) numbered from start + 1, right-aligned in six columns, a
// tab and the text, joined by "\n".
std::string number_lines(const std::vector<std::string_view>& lines, std::size_t start, std::size_t end);

// Records a file a tool has just written whole (no window); nothing when its
// modification time cannot be read. Takes the lock itself.
void update_cache_after_write(const SharedFileStateCache& cache, const std::string& path, std::string_view content);

}  // namespace kalvex_tools
