#pragma once
// One server per data directory. The server holds an exclusive `flock` on
// "<data-dir>/.server.lock" from its first step to its exit; a second server
// on the same directory fails at once, before it binds, logs into the
// directory or opens the database. The kernel drops the lock with the
// process, so a server killed outright leaves nothing to clean up. Commands
// that do not serve take no lock.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "kalvexcore/failure.hpp"

namespace kalvex::app {

inline constexpr std::string_view kDataLockFile = ".server.lock";

class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the data directory when missing and takes its lock (the file is
// made 0600, close-on-exec, so no child keeps the lock past the server). A
// directory another process holds fails with "BOOTSTRAP_DATA_INIT_FAILED",
// stage "data.lock", naming the directory.
std::expected<DataDirLock, BootstrapError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace kalvex::app
