#include "kalvexcore-common/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace kalvex::confined {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Whether openat2 may still be tried: cleared for good once the kernel
// answers that it has no such call.
std::atomic<bool> kernel_resolution{true};

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The kernel's own resolution below `root`; none where it has no openat2.
std::optional<std::expected<UniqueFd, std::error_code>> kernel_open(int root, std::string_view relative, int flags,
                                                                    mode_t mode) {
  if (!kernel_resolution.load(std::memory_order_relaxed)) return std::nullopt;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename meanwhile kept the kernel from proving that a ".." stays
  // below; it asks for another try.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    // ENOSYS: an older kernel (or a filter that hides the call): walk.
    if (errno == ENOSYS) {
      kernel_resolution.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    return std::unexpected(errno_code(errno));
  }
}

// The walk: each component opened with O_NOFOLLOW from the one before, links
// read and spliced into what is left to walk, ".." taken from the stack of
// folders passed, so no step can leave `root`.
std::expected<UniqueFd, std::error_code> walk_open(int root, std::string_view relative, int flags, mode_t mode) {
  std::vector<UniqueFd> folders;
  {
    const int self = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (self < 0) return std::unexpected(errno_code(errno));
    folders.emplace_back(self);
  }
  std::deque<std::string> left = components(relative);
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int links = 0;
  // A link found: its target takes its place in what is left. A name that
  // is no link any more (swapped back since the open) is walked again; such
  // retries count as links, so a name swapped for ever ends in ELOOP.
  const auto splice = [&](int dir, const std::string& name) -> std::error_code {
    if (++links > 40) return errno_code(ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n < 0 && errno == EINVAL) {
      left.push_front(name);
      return {};
    }
    if (n < 0) return errno_code(errno);
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.starts_with('/')) return errno_code(EXDEV);
    auto parts = components(target);
    left.insert(left.begin(), parts.begin(), parts.end());
    return {};
  };
  const auto is_link = [](int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  const auto is_folder = [](int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  };
  while (true) {
    if (left.empty()) {
      // The root or a folder itself, reached by ".." or a link to one.
      const int fd = ::openat(folders.back().get(), ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_code(errno));
      return UniqueFd(fd);
    }
    std::string name = std::move(left.front());
    left.pop_front();
    if (name == "..") {
      if (folders.size() == 1) return std::unexpected(errno_code(EXDEV));
      folders.pop_back();
      continue;
    }
    const int dir = folders.back().get();
    if (!left.empty()) {
      const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        folders.emplace_back(fd);
        continue;
      }
      const int err = errno;
      // A link refused by O_NOFOLLOW, or one that has been swapped back for
      // a folder since: both walked on through splice.
      if ((err == ENOTDIR || err == ELOOP) && (is_link(dir, name) || is_folder(dir, name))) {
        if (auto ec = splice(dir, name)) return std::unexpected(ec);
        continue;
      }
      return std::unexpected(errno_code(err));
    }
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      UniqueFd opened(fd);
      // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
      struct stat st {};
      if (!follow_last || (flags & O_PATH) == 0 || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return opened;
    } else {
      // A link refused by O_NOFOLLOW (ELOOP, or ENOTDIR where a folder was asked).
      const int err = errno;
      const bool maybe_link = err == ELOOP || (err == ENOTDIR && (flags & O_DIRECTORY));
      if (!maybe_link) return std::unexpected(errno_code(err));
      if (!follow_last) return std::unexpected(errno_code(ELOOP));
      // A refusal for a link that is gone again: walked again through splice.
      if (!is_link(dir, name) && !(err == ELOOP || is_folder(dir, name))) return std::unexpected(errno_code(err));
    }
    if (auto ec = splice(dir, name)) return std::unexpected(ec);
  }
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_root(const std::filesystem::path& canonical_root) {
  if (!canonical_root.is_absolute()) return std::unexpected(errno_code(EINVAL));
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code(errno));
  for (const auto& part : components(canonical_root.native())) {
    if (part == "..") return std::unexpected(errno_code(EINVAL));
    UniqueFd next(::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno_code(errno));
    fd = std::move(next);
  }
  return fd;
}

std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  if (relative.starts_with('/')) return std::unexpected(errno_code(EXDEV));
  if (auto done = kernel_open(root, relative, flags, mode)) return std::move(*done);
  return walk_open(root, relative, flags, mode);
}

std::expected<UniqueFd, std::error_code> make_directories_beneath(int root, std::string_view relative) {
  const auto parts = components(relative);
  std::string prefix;
  auto here = open_beneath(root, "", O_PATH | O_DIRECTORY);
  for (const auto& part : parts) {
    if (!here) return here;
    const std::string parent = prefix;
    prefix += prefix.empty() ? part : "/" + part;
    auto next = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
    if (!next && next.error() == std::errc::no_such_file_or_directory && part != "..") {
      // Made in the folder just opened below the root; one that appeared
      // meanwhile is as good.
      if (::mkdirat(here->get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno_code(errno));
      next = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
    }
    here = std::move(next);
  }
  return here;
}

std::expected<OpenedForReading, std::error_code> open_for_reading_beneath(int root, std::string_view relative,
                                                                         ReadTarget target) {
  auto at = open_beneath(root, relative, O_PATH);
  if (!at) return std::unexpected(at.error());
  return open_for_reading("/proc/self/fd/" + std::to_string(at->get()), target);
}

void use_kernel_resolution(bool allowed) { kernel_resolution.store(allowed, std::memory_order_relaxed); }

}  // namespace kalvex::confined
