#include "kalvexcore-common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kalvex {
namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

// Removes `name` below the directory open as dirfd. Directories are entered
// only through O_NOFOLLOW descriptors, so a symbolic link anywhere in the
// tree is removed as a link and its target left alone.
std::error_code remove_below(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return gone(errno) ? std::error_code{} : last_errno();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && !gone(errno)) return last_errno();
    return {};
  }
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or a file since the lstat: remove that instead.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && !gone(errno)) return last_errno();
      return {};
    }
    return gone(errno) ? std::error_code{} : last_errno();
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const auto ec = last_errno();
    ::close(fd);
    return ec;
  }
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  std::error_code first;
  for (const auto& child : children) {
    if (auto ec = remove_below(fd, child); ec && !first) first = ec;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !gone(errno) && !first) first = last_errno();
  return first;
}

}  // namespace

std::error_code remove_entry_no_follow(const std::filesystem::path& dir, std::string_view name) {
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return gone(errno) ? std::error_code{} : last_errno();
  const auto ec = remove_below(dirfd, std::string(name));
  ::close(dirfd);
  return ec;
}

std::error_code remove_path_no_follow(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return remove_entry_no_follow(parent, name.native());
}

}  // namespace kalvex
