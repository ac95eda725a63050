#include "kalvexcore/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kalvex::app {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

BootstrapError lock_failure(const std::filesystem::path& data_dir, std::string message, std::string source) {
  return BootstrapError(BootstrapCode::data_init_failed, "data.lock", std::move(message) + ": " + data_dir.string())
      .with_source(std::move(source));
}

}  // namespace

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DataDirLock, BootstrapError> lock_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(lock_failure(data_dir, "failed to create the data directory", ec.message()));
  const std::filesystem::path file = data_dir / kDataLockFile;
  // No link is followed: the lock file is the directory's own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(lock_failure(data_dir, "failed to open the data directory's lock file", errno_text(err)));
  }
  DataDirLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          lock_failure(data_dir, "another kalvexcore server is using the data directory", errno_text(err)));
    }
    return std::unexpected(lock_failure(data_dir, "failed to lock the data directory", errno_text(err)));
  }
  return lock;
}

}  // namespace kalvex::app
