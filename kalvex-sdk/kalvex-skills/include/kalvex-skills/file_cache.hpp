#pragma once
// What was made of a file, reused while the file is unchanged: most
// conversations start with the same skills, so a new one need not read and
// parse every skill file again. "Unchanged" is what one stat (links
// followed) shows: the same file (device and inode), size, and modification
// and change times to the nanosecond. Only regular files are kept.
//
//   static StampedCache<LoadedSkill> cache;
//   auto skill = cache.get_or_load(file, [&] { return load(file); });   // std::optional<LoadedSkill>
//
// Thread-safe; `load` runs without the lock (two first loads of one file may
// both run). The cache keeps at most `capacity` entries and drops them all
// when it would hold more.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kalvex_skills {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nothing when the path is no regular file (or cannot be stat'ed).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

template <class T>
class StampedCache {
 public:
  explicit StampedCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // `key` names what is made of the file (the path, and anything else the
  // result depends on); `file` is the file whose stamp is checked.
  std::optional<T> get_or_load(const std::string& key, const std::filesystem::path& file,
                               const std::function<std::optional<T>()>& load) {
    const auto stamp = file_stamp(file);
    if (stamp) {
      std::lock_guard guard(mutex_);
      if (auto it = entries_.find(key); it != entries_.end() && it->second.first == *stamp) return it->second.second;
    }
    auto made = load();
    // A file that changed while it was read is not kept under either stamp.
    if (made && stamp && file_stamp(file) == stamp) {
      std::lock_guard guard(mutex_);
      if (entries_.size() >= capacity_) entries_.clear();
      entries_.insert_or_assign(key, std::pair{*stamp, *made});
    }
    return made;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, std::pair<FileStamp, T>> entries_;
};

}  // namespace kalvex_skills
