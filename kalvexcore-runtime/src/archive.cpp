#include "kalvexcore-runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/process_umask.hpp"
#include "kalvexcore-common/text.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::archive {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "kalvexcore_runtime::archive";

std::string error_of(::archive* a) {
  const char* e = archive_error_string(a);
  return e ? std::string(e) : std::string("unknown archive error");
}

// The last error errno_text() rendered on this thread, so that a strict
// extraction can hand its number on with its text.
thread_local int t_last_errno = 0;

std::string errno_text() {
  t_last_errno = errno;
  return detail::io_text(std::error_code(errno, std::system_category()));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The entry name as components below the destination, or why it is refused.
std::expected<std::vector<std::string>, std::string> sanitize(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::unexpected(std::string("absolute path"));
  std::vector<std::string> parts;
  for (auto& part : detail::split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(std::string("parent-directory component"));
    parts.push_back(std::move(part));
  }
  return parts;
}

bool is_inside(const std::string& canonical_dest, const std::string& canonical_path) {
  if (canonical_path == canonical_dest) return true;
  return canonical_path.size() > canonical_dest.size() &&
         canonical_path.compare(0, canonical_dest.size(), canonical_dest) == 0 &&
         canonical_path[canonical_dest.size()] == '/';
}

// Where an absolute path leads, following every symbolic link that exists
// on the way; a part that does not exist (yet) is taken as written, so a
// dangling link is judged by where it would lead. nullopt for a link loop.
std::optional<fs::path> resolve_allowing_missing(const fs::path& start) {
  std::vector<std::string> todo;  // components still to walk, last first
  const auto push_reversed = [&](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.relative_path()) parts.push_back(c.string());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_reversed(start);
  fs::path done = "/";
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > 40) return std::nullopt;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_absolute()) done = "/";
      push_reversed(target);
      continue;
    }
    done = next;
  }
  return done;
}

struct Extractor {
  // Strict mode: the first refusal becomes `failure` and ends the run.
  bool strict = false;
  StrictOptions options;
  std::optional<StrictError> failure;
  std::uint64_t written = 0;
  bool reader_failed = false;
  std::size_t headers_read = 0;
  fs::path dest;
  std::string canonical_dest;
  Fd dest_fd;
  ExtractReport report;
  struct DirFix {
    std::vector<std::string> parts;
    mode_t mode;
    timespec mtime;
  };
  std::vector<DirFix> dir_fixes;
  std::vector<std::vector<std::string>> links;

  void refuse(std::string_view entry, std::string_view reason,
              StrictError::Kind kind = StrictError::Kind::UnsafeName, std::string_view link_target = {}) {
    if (strict) {
      if (!failure) failure = StrictError{kind, std::string(entry), std::string(reason), 0, std::string(link_target), {}};
      return;
    }
    report.refused.push_back(std::string(entry) + ": " + std::string(reason));
    kalvex::log::warn(kLogTarget, "archive entry refused", {{"entry", std::string(entry)}, {"reason", std::string(reason)}});
  }

  // Opens the directory parts[0..n) below the destination, creating what is
  // missing. A symbolic link on the way is followed only when it resolves to a
  // directory inside the destination. Answers the fd, or a refusal reason
  // (prefixed "refuse:") or an I/O error text.
  std::expected<Fd, std::string> open_dir(const std::vector<std::string>& parts, size_t n) {
    Fd cur(::dup(dest_fd.get()));
    if (!cur.ok()) return std::unexpected(errno_text());
    std::string rel;
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = parts[i];
      rel += (rel.empty() ? "" : "/") + name;
      int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text());
        fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat st {};
        if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          char resolved[PATH_MAX];
          const std::string full = (dest / rel).string();
          if (!::realpath(full.c_str(), resolved) || !is_inside(canonical_dest, resolved)) {
            return std::unexpected(std::string("refuse:path leads through a symbolic link out of the destination"));
          }
          fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
          return std::unexpected(std::string("refuse:a parent component is not a directory"));
        }
      }
      if (fd < 0) return std::unexpected(errno_text());
      cur = Fd(fd);
    }
    return cur;
  }

  // Removes whatever sits at name so that a fresh entry can be created there;
  // a symbolic link is removed itself, never followed.
  std::expected<void, std::string> clear_slot(int dirfd, const std::string& name, bool keep_dir) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(errno_text());
    }
    if (S_ISDIR(st.st_mode)) {
      if (keep_dir) return {};
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_text());
      return {};
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(errno_text());
    return {};
  }

  std::expected<void, std::string> write_file(::archive* a, int dirfd, const std::string& name, mode_t mode,
                                              const timespec& mtime, la_int64_t size_hint,
                                              const char* reader_prefix) {
    if (auto r = clear_slot(dirfd, name, false); !r) return r;
    Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(errno_text());
    const void* buf;
    size_t size;
    la_int64_t offset;
    while (true) {
      const int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        reader_failed = true;
        return std::unexpected(std::string(reader_prefix) + error_of(a));
      }
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return std::unexpected(errno_text());
      if (options.max_total_bytes > 0) {
        written += size;
        if (written > options.max_total_bytes) {
          failure = StrictError{StrictError::Kind::TooLarge, name, "archive unpacks past its limit", written, {}, {}};
          return std::unexpected(std::string("too large"));
        }
      }
      const char* p = static_cast<const char*>(buf);
      size_t left = size;
      while (left > 0) {
        const ssize_t w = ::write(fd.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_text());
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (size_hint > 0 && ::ftruncate(fd.get(), size_hint) != 0) return std::unexpected(errno_text());
    // The entry's mode as the umask leaves it, as tar does for a user.
    if (::fchmod(fd.get(), kalvex::process_umask::masked(mode & 0777)) != 0) return std::unexpected(errno_text());
    const timespec times[2] = {mtime, mtime};
    ::futimens(fd.get(), times);
    return {};
  }

  std::expected<void, std::string> run(::archive* a, const char* reader_prefix, const char* entry_prefix) {
    archive_entry* entry = nullptr;
    while (true) {
      if (failure) return std::unexpected(failure->text);
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        reader_failed = true;
        return std::unexpected(std::string(entry_prefix) + error_of(a));
      }
      ++headers_read;
      const char* raw = archive_entry_pathname(entry);
      if (!raw) {
        refuse("<unnamed>", "entry without a usable name");
        continue;
      }
      const std::string name(raw);
      if (strict && (name.empty() || name.find('\\') != std::string::npos)) {
        refuse(name, "entry name is empty or holds a backslash");
        continue;
      }
      if (strict && !options.allow_links && archive_entry_filetype(entry) == AE_IFLNK) {
        refuse(name, "symbolic link entry", StrictError::Kind::LinkEntry);
        continue;
      }
      auto parts = sanitize(name);
      if (!parts) {
        refuse(name, parts.error());
        continue;
      }
      if (parts->empty()) continue;  // "./" and the like
      auto parent = open_dir(*parts, parts->size() - 1);
      if (!parent) {
        if (detail::starts_with(parent.error(), "refuse:")) {
          refuse(name, parent.error().substr(7));
          continue;
        }
        return std::unexpected(parent.error());
      }
      const std::string& leaf = parts->back();
      const mode_t mode = archive_entry_perm(entry) & 0777;  // no setuid, setgid or sticky
      timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      if (!archive_entry_mtime_is_set(entry)) mtime = {0, UTIME_OMIT};

      if (const char* hard = archive_entry_hardlink(entry)) {
        auto target = sanitize(hard);
        if (!target || target->empty()) {
          refuse(name, "hard link target outside the destination");
          continue;
        }
        auto tdir = open_dir(*target, target->size() - 1);
        if (!tdir) {
          if (detail::starts_with(tdir.error(), "refuse:")) {
            refuse(name, tdir.error().substr(7));
            continue;
          }
          return std::unexpected(tdir.error());
        }
        struct stat st {};
        if (::fstatat(tdir->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
          refuse(name, "hard link target is not a file extracted from this archive");
          continue;
        }
        if (auto c = clear_slot(parent->get(), leaf, false); !c) return std::unexpected(c.error());
        if (::linkat(tdir->get(), target->back().c_str(), parent->get(), leaf.c_str(), 0) != 0) {
          return std::unexpected(errno_text());
        }
        continue;
      }

      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
          if (auto c = clear_slot(parent->get(), leaf, true); !c) return std::unexpected(c.error());
          if (::mkdirat(parent->get(), leaf.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_text());
          dir_fixes.push_back({*parts, mode, mtime});
          break;
        }
        case AE_IFREG: {
          if (auto w = write_file(a, parent->get(), leaf, mode, mtime,
                                    archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0, reader_prefix); !w) return w;
          break;
        }
        case AE_IFLNK: {
          const char* t = archive_entry_symlink(entry);
          const std::string target = t ? t : "";
          if (target.empty() || target.front() == '/') {
            refuse(name, "symbolic link with an absolute or empty target", StrictError::Kind::LinkEscapes, target);
            break;
          }
          if (strict && !kalvex::text::is_utf8(target)) {
            refuse(name, "symbolic link target is not valid UTF-8", StrictError::Kind::LinkEscapes, target);
            break;
          }
          // The target resolved from the link's own directory must stay inside.
          std::vector<std::string> resolved(parts->begin(), parts->end() - 1);
          bool escapes = false;
          for (const auto& seg : detail::split(target, '/')) {
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
              if (resolved.empty()) {
                escapes = true;
                break;
              }
              resolved.pop_back();
            } else {
              resolved.push_back(seg);
            }
          }
          if (escapes) {
            refuse(name, "symbolic link pointing out of the destination", StrictError::Kind::LinkEscapes, target);
            break;
          }
          if (!strict) {
            if (auto c = clear_slot(parent->get(), leaf, false); !c) return std::unexpected(c.error());
          }
          if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) != 0) return std::unexpected(errno_text());
          const timespec times[2] = {mtime, mtime};
          ::utimensat(parent->get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
          links.push_back(*parts);
          break;
        }
        default:
          refuse(name, "not a file, directory or link");
          break;
      }
    }
    // Directory modes last, so that read-only directories could be filled.
    for (auto it = dir_fixes.rbegin(); it != dir_fixes.rend(); ++it) {
      auto d = open_dir(it->parts, it->parts.size());
      if (!d) continue;
      ::fchmod(d->get(), kalvex::process_umask::masked(it->mode));
      const timespec times[2] = {it->mtime, it->mtime};
      ::futimens(d->get(), times);
    }
    // A chain of in-tree links can still resolve outside, or would once its
    // missing target is made; such links go.
    for (const auto& parts : links) {
      const fs::path p = dest / detail::join(parts, "/");
      const auto resolved = resolve_allowing_missing(fs::path(canonical_dest) / detail::join(parts, "/"));
      if (!resolved || !is_inside(canonical_dest, resolved->string())) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
        ::unlink(p.c_str());
        refuse(detail::join(parts, "/"), "symbolic link resolving out of the destination", StrictError::Kind::LinkEscapes,
               n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : std::string_view());
      }
    }
    if (failure) return std::unexpected(failure->text);
    return {};
  }
};

}  // namespace

std::expected<void, StrictError> extract_zip_strict(const fs::path& archive_path, const fs::path& destination,
                                                    const StrictOptions& options) {
  using K = StrictError::Kind;
  auto io_failure = [](std::string text, std::error_code code) {
    return std::unexpected(StrictError{K::Io, {}, std::move(text), 0, {}, code});
  };
  auto errno_failure = [&] {
    const int err = errno;
    return io_failure(errno_text(), std::error_code(err, std::generic_category()));
  };
  // The archive is a path someone named: a pipe or a device there must not
  // hold the thread, and is no zip (nor is a folder).
  auto opened = kalvex::open_for_reading(archive_path);
  if (!opened) {
    const auto& code = opened.error();
    const bool not_a_file = code == kalvex::FsErrc::not_regular_file || code == std::errc::is_a_directory;
    return std::unexpected(StrictError{not_a_file ? K::Open : K::Io, {}, detail::io_text(code), 0, {}, code});
  }
  Fd in(opened->fd.release());
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return io_failure(detail::io_text(ec), ec);
  Extractor ex;
  ex.strict = true;
  ex.options = options;
  ex.dest = destination;
  char resolved[PATH_MAX];
  if (!::realpath(destination.c_str(), resolved)) return errno_failure();
  ex.canonical_dest = resolved;
  ex.dest_fd = Fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ex.dest_fd.ok()) return errno_failure();
  ::archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_fd(a, in.get(), 64 * 1024) != ARCHIVE_OK) {
    StrictError e{K::Open, {}, error_of(a), 0, {}, {}};
    archive_read_free(a);
    return std::unexpected(std::move(e));
  }
  t_last_errno = 0;
  auto result = ex.run(a, "", "");
  const int io_errno = t_last_errno;
  archive_read_free(a);
  if (ex.failure) return std::unexpected(std::move(*ex.failure));
  if (!result) {
    // The seekable reader reads the central directory with the first header.
    const K kind = !ex.reader_failed ? K::Io : ex.headers_read == 0 ? K::Open : K::Reader;
    std::error_code code;
    if (kind == K::Io) code = std::error_code(io_errno != 0 ? io_errno : EIO, std::generic_category());
    return std::unexpected(StrictError{kind, {}, result.error(), 0, {}, code});
  }
  return {};
}

std::expected<ExtractReport, std::string> extract(const fs::path& archive_path, const fs::path& destination,
                                                  Format format) {
  Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(errno_text());
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(detail::io_text(ec));
  Extractor ex;
  ex.dest = destination;
  char resolved[PATH_MAX];
  if (!::realpath(destination.c_str(), resolved)) return std::unexpected(errno_text());
  ex.canonical_dest = resolved;
  ex.dest_fd = Fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ex.dest_fd.ok()) return std::unexpected(errno_text());

  ::archive* a = archive_read_new();
  const char* reader_prefix = format == Format::TarGz ? "extract tar.gz failed: " : "read zip entry failed: ";
  const char* open_prefix = format == Format::TarGz ? "extract tar.gz failed: " : "open zip failed: ";
  if (format == Format::TarGz) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else {
    archive_read_support_format_zip(a);
  }
  if (archive_read_open_fd(a, in.get(), 32 * 1024) != ARCHIVE_OK) {
    std::string msg = std::string(open_prefix) + error_of(a);
    archive_read_free(a);
    return std::unexpected(msg);
  }
  auto result = ex.run(a, reader_prefix, reader_prefix);
  archive_read_free(a);
  if (!result) return std::unexpected(result.error());
  return std::move(ex.report);
}

std::expected<std::string, std::error_code> file_sha256_hex(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace kalvexcore_runtime::archive
