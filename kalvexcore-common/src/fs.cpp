#include "kalvexcore-common/fs.hpp"

#include "kalvexcore-common/id.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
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

std::error_code remove_entry_no_follow(int dirfd, std::string_view name) { return remove_below(dirfd, std::string(name)); }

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

namespace {

// All of `bytes` at `at` on.
std::error_code pwrite_all(int fd, std::string_view bytes, off_t at) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    if (n == 0) return {EIO, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The sibling's name must pass no file system's longest name: a long name
// gives up its end (at a character boundary) rather than the marks that let
// is_replace_leftover find it.
std::string temp_name(const std::string& name) {
  constexpr std::size_t kMarks = std::string_view(".kalvex-.tmp").size() + 8;  // and the id
  std::size_t keep = std::min(name.size(), std::size_t{NAME_MAX} - kMarks);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + ".kalvex-" + id::generate_short_id() + ".tmp";
}

// What the new file takes of the old one.
struct Inherited {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// Why filling the new file failed: an owner it could not be given is no
// failure of the replacement, which then writes in place.
struct FillError {
  std::error_code ec;
  bool owner_refused = false;
};

// Gives the new file its owner, its permission bits and its bytes, and
// flushes it. The owner comes first: a refusal costs no write.
std::optional<FillError> fill(int fd, const Inherited& from, std::string_view bytes) {
  if (from.owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FillError{last_errno()};
    if ((st.st_uid != from.owner->first || st.st_gid != from.owner->second) &&
        ::fchown(fd, from.owner->first, from.owner->second) != 0) {
      // EINVAL: an id this user namespace cannot map.
      return FillError{last_errno(), errno == EPERM || errno == EINVAL};
    }
  }
  if (from.mode && ::fchmod(fd, *from.mode) != 0) return FillError{last_errno()};
  if (auto ec = pwrite_all(fd, bytes, 0)) return FillError{ec};
  if (::fsync(fd) != 0) return FillError{last_errno()};
  return std::nullopt;
}

// Writes the bytes to a file without a name in the directory open as dirfd
// and names it `tmp` only once it is whole and on disk: a writer killed
// before that leaves nothing, as the kernel drops a file nobody names or
// holds. None where the file system has no unnamed files.
std::optional<std::optional<FillError>> write_unnamed(int dirfd, const std::string& name, std::string& tmp,
                                                      const Inherited& from, std::string_view bytes) {
  UniqueFd fd(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) {
    // EISDIR: a kernel that does not know the flag reads it as O_DIRECTORY.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::optional<FillError>(FillError{last_errno()});
  }
  if (auto failed = fill(fd.get(), from, bytes)) return failed;
  // Linking a descriptor by itself takes a privilege; through /proc it does
  // not. The name is random: one taken is another writer's, so draw again.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, self.c_str(), dirfd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno == ENOENT && ::linkat(fd.get(), "", dirfd, tmp.c_str(), AT_EMPTY_PATH) == 0) break;
    if (errno != EEXIST || attempt == 8) return std::optional<FillError>(FillError{last_errno()});
    tmp = temp_name(name);
  }
  return std::optional<FillError>();
}

// The named sibling, for file systems without unnamed files: removed again
// on any failure.
std::optional<FillError> write_named(int dirfd, const std::string& tmp, const Inherited& from,
                                     std::string_view bytes) {
  UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return FillError{last_errno()};
  auto failed = fill(fd.get(), from, bytes);
  if (!failed && ::close(fd.release()) != 0) failed = FillError{last_errno()};
  if (failed) ::unlinkat(dirfd, tmp.c_str(), 0);
  return failed;
}

// A rename that cannot be done at this path, whatever the bytes: a writer may
// still put them in place there.
bool rename_impossible_here(int err) { return err == EISDIR || err == EBUSY || err == EXDEV || err == EPERM; }

// The old file of `st`, opened again and rewritten in place (its owner is
// one this process cannot give a new file). A file put there meanwhile is
// left alone.
std::error_code rewrite_existing(const std::filesystem::path& target, bool follow_links, const struct stat& st,
                                 std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(),
                     O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return last_errno();
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return last_errno();
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return std::make_error_code(std::errc::device_or_resource_busy);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return last_errno();
  if (auto ec = rewrite_in_place(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return last_errno();
  if (::close(fd.release()) != 0) return last_errno();
  return {};
}

}  // namespace

namespace {

// Set-user-id and set-group-id go before the first new byte: new bytes never
// run with the rights of whoever owns the file. An owner (or a privileged
// writer, whom the kernel would not stop) clears them itself; anyone else may
// not, and then the kernel clears what grants rights on that writer's first
// write (set-user-id, and set-group-id with group execute; set-group-id
// without it grants nothing and stays). So the bits are gone before a byte is
// written, or go with it, and nothing fails once they are.
std::error_code drop_set_id_bits(int fd, const struct stat& st) {
  constexpr mode_t kSetId = S_ISUID | S_ISGID;
  if ((st.st_mode & kSetId) == 0) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~kSetId) == 0 || errno == EPERM) return {};
  return last_errno();
}

// The order both rewrites in place keep: `put(at, length)` writes the new
// bytes of that range at the same place in `fd`.
template <class Put>
std::error_code rewrite_ordered(int fd, std::size_t new_size, Put put) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_errno();
  if (auto ec = drop_set_id_bits(fd, st)) return ec;
  const auto old_size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  if (new_size > old_size) {
    if (auto ec = put(old_size, new_size - old_size)) {
      // Gives back what the part written took; the old bytes were not touched.
      (void)::ftruncate(fd, static_cast<off_t>(old_size));
      return ec;
    }
  }
  if (auto ec = put(0, std::min(old_size, new_size))) return ec;
  if (new_size < old_size && ::ftruncate(fd, static_cast<off_t>(new_size)) != 0) return last_errno();
  return {};
}

}  // namespace

std::error_code rewrite_in_place(int fd, std::string_view bytes) {
  return rewrite_ordered(fd, bytes.size(), [&](std::size_t at, std::size_t length) {
    return pwrite_all(fd, bytes.substr(at, length), static_cast<off_t>(at));
  });
}

std::error_code rewrite_in_place_from(int fd, int source, std::size_t size) {
  return rewrite_ordered(fd, size, [&](std::size_t at, std::size_t length) -> std::error_code {
    char buf[65536];
    for (std::size_t done = 0; done < length;) {
      const auto offset = static_cast<off_t>(at + done);
      const ssize_t n = ::pread(source, buf, std::min(sizeof buf, length - done), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_errno();
      // Shorter than it was: what is there now is no longer the copy asked for.
      if (n == 0) return {EIO, std::generic_category()};
      if (auto ec = pwrite_all(fd, std::string_view(buf, static_cast<std::size_t>(n)), offset)) return ec;
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
}

std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        const ReplaceFileOptions& options) {
  namespace fs = std::filesystem;
  if (options.rename_refused) *options.rename_refused = false;
  std::error_code ec;
  fs::path target = path;
  // A link followed: the file it names is the one replaced.
  if (options.follow_links && fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return ec;
  }
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  struct stat st {};
  const int found = options.follow_links ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st);
  if (found != 0 && errno != ENOENT) return last_errno();
  // A link not followed is replaced as if nothing were there.
  const bool existed = found == 0 && !S_ISLNK(st.st_mode);
  Inherited from;
  from.mode = existed ? std::optional<mode_t>(st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) : options.new_file_mode;
  if (existed && S_ISREG(st.st_mode)) from.owner.emplace(st.st_uid, st.st_gid);

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return last_errno();
  std::string tmp = temp_name(name);
  auto written = write_unnamed(dirfd.get(), name, tmp, from, bytes);
  if (!written) written.emplace(write_named(dirfd.get(), tmp, from, bytes));
  if (const auto& failed = *written) {
    if (failed->owner_refused) return rewrite_existing(target, options.follow_links, st, bytes);
    return failed->ec;
  }
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    const auto error = last_errno();
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    if (options.rename_refused && rename_impossible_here(error.value())) *options.rename_refused = true;
    return error;
  }
  // The rename itself reaches the disk with its directory.
  ::fsync(dirfd.get());
  return {};
}

bool is_replace_leftover(std::string_view file_name) {
  return file_name.find(".kalvex-") != std::string_view::npos && file_name.ends_with(".tmp");
}

std::size_t remove_replace_leftovers(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (is_replace_leftover(it->path().filename().native()) && it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
      doomed.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  for (const auto& p : doomed) removed += fs::remove(p, ec) ? 1 : 0;
  return removed;
}

namespace {

class FsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kalvex.fs"; }
  std::string message(int v) const override {
    switch (static_cast<FsErrc>(v)) {
      case FsErrc::not_regular_file: return "not a regular file";
      case FsErrc::too_large: return "larger than the read limit";
    }
    return "file-system error";
  }
};

// Whether a file of this type may be read as `target` asks; the error otherwise.
std::error_code accept(mode_t mode, ReadTarget target) {
  if (S_ISDIR(mode)) {
    if (target == ReadTarget::File) return {EISDIR, std::generic_category()};
    return {};
  }
  if (!S_ISREG(mode)) return make_error_code(FsErrc::not_regular_file);
  if (target == ReadTarget::Directory) return {ENOTDIR, std::generic_category()};
  return {};
}

}  // namespace

const std::error_category& fs_category() {
  static const FsCategory category;
  return category;
}

std::error_code make_error_code(FsErrc e) { return {static_cast<int>(e), fs_category()}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenedForReading, std::error_code> open_for_reading(const std::filesystem::path& path, ReadTarget target) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
  if (auto ec = accept(st.st_mode, target)) return std::unexpected(ec);
  // O_NONBLOCK: a pipe or device put in the file's place since the stat opens
  // without waiting for a writer, and the check below refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (target == ReadTarget::Directory) flags |= O_DIRECTORY;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(last_errno());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  if (auto ec = accept(st.st_mode, target)) return std::unexpected(ec);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(last_errno());
  OpenedForReading out;
  out.fd = std::move(fd);
  out.directory = S_ISDIR(st.st_mode);
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return out;
}

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit) {
  if (limit > kNoReadLimit) limit = kNoReadLimit;
  const std::size_t most = limit + 1;
  std::string out;
  // Room for what the file says it holds, so a file that keeps its size is
  // read with no copy. Growing means a copy, which holds the bytes twice
  // while it lasts: so it happens only while at most half the limit is held,
  // and past half the buffer goes straight to limit + 1 (the string's own
  // growth doubled a growing file's buffer to twice the limit and held it
  // twice at once). Room reserved and not yet read takes no memory.
  const auto room_for = [most](std::size_t wanted) { return wanted >= most / 2 ? most : wanted; };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(room_for(std::min<std::size_t>(static_cast<std::uint64_t>(st.st_size), most)));
  char buf[65536];
  while (out.size() < most) {
    const std::size_t want = std::min(sizeof buf, most - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (out.size() + got > out.capacity()) {
      std::string bigger;
      bigger.reserve(room_for(std::max(out.capacity() * 2, out.size() + got)));
      bigger.append(out);
      out = std::move(bigger);
    }
    out.append(buf, got);
  }
  return out;
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  if (opened->size > limit) return std::unexpected(make_error_code(FsErrc::too_large));
  auto bytes = read_to_end(opened->fd.get(), limit);
  if (bytes && bytes->size() > limit) return std::unexpected(make_error_code(FsErrc::too_large));
  return bytes;
}

}  // namespace kalvex
