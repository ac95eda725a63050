#include "kalvexcore-file/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/ignore.hpp"
#include "mime.hpp"
#include "service_detail.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;
using detail::on_pool;
using detail::write_failure;
using path_safety::text;

namespace {

constexpr std::string_view kServiceLog = "kalvexcore_file::service";

std::string in_quotes(std::string_view s) { return "'" + kalvex::text::lossy_utf8(s) + "'"; }
std::string in_quotes(const fs::path& p) { return "'" + text(p) + "'"; }
std::string in_quotes(const std::string& s) { return in_quotes(std::string_view(s)); }

// The refusal of what is no file to read: a directory, a named pipe, a socket
// or a device, found before the open or on the descriptor it gave.
std::optional<FileError> refused_kind(const fs::path& path, const std::error_code& ec) {
  if (ec == std::errc::is_a_directory)
    return FileError::bad_request("path " + in_quotes(path) + " is a directory; expected a file");
  if (ec == kalvex::FsErrc::not_regular_file)
    return FileError::bad_request("path " + in_quotes(path) + " is not a regular file; expected a file");
  return std::nullopt;
}

// Opened below the root that holds it: a name swapped since the check
// cannot lead the read out of the roots. A file gone meanwhile is absent.
FileResult<std::optional<std::string>> read_file_sync(const fs::path& path, const Roots& roots, bool require_utf8) {
  auto opened = path_safety::open_for_reading(path, roots);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    if (path_safety::left_the_root(opened.error()))
      return std::unexpected(FileError::outside("path " + in_quotes(path) + " is outside the allowed sandbox", "path", "access"));
    if (auto refused = refused_kind(path, opened.error())) return std::unexpected(std::move(*refused));
    return std::unexpected(FileError::internal("cannot read file " + in_quotes(path) + ": " + os_error(opened.error())));
  }
  if (opened->size > kMaxReadFileBytes)
    return std::unexpected(FileError::bad_request("file " + in_quotes(path) + " exceeds 256 MB limit (" +
                                                  std::to_string(opened->size) + " bytes)"));
  // Counted as read: a file that grows, or reports less than it holds, costs
  // no more than the limit and one byte.
  auto data = kalvex::read_to_end(opened->fd.get(), kMaxReadFileBytes);
  if (!data) return std::unexpected(FileError::internal("cannot read file " + in_quotes(path) + ": " + os_error(data.error())));
  // What was read, one byte past the limit: a file that grew while it was
  // read is named as one that holds more than it reports.
  if (data->size() > kMaxReadFileBytes)
    return std::unexpected(FileError::bad_request("file " + in_quotes(path) + " exceeds 256 MB limit (" +
                                                  std::to_string(data->size()) + " bytes)"));
  if (require_utf8 && !kalvex::text::is_utf8(*data))
    return std::unexpected(FileError::internal("cannot read file " + in_quotes(path) + ": stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*data));
}

std::int64_t millis_of(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FileResult<FileMetadata> get_file_metadata_sync(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found("cannot read metadata for " + in_quotes(path) + ": " + os_error(errno)));
  FileMetadata m;
  m.name = text(path.filename());
  m.path = text(path);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.last_modified = millis_of(st.st_mtim);
  m.is_directory = S_ISDIR(st.st_mode);
  if (m.is_directory) {
    m.type = "inode/directory";
  } else {
    const std::string ext = path.extension().native();
    std::optional<std::string_view> found;
    if (ext.size() > 1 && kalvex::text::is_utf8(ext)) found = detail::mime_for_extension(std::string_view(ext).substr(1));
    m.type = found ? std::string(*found) : "application/octet-stream";
  }
  return m;
}

bool dir_or_file_less(const DirOrFile& a, const DirOrFile& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return a.name < b.name;  // byte order, a prefix first
}

std::string relative_or_full(const fs::path& path, const fs::path& root) {
  auto rel = detail::relative_to(path, root);
  return rel ? *rel : text(path);
}

FileResult<std::vector<DirOrFile>> build_dir_tree_sync(const fs::path& dir, const fs::path& root) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(FileError::bad_request("cannot read directory " + in_quotes(dir) + ": " + os_error(errno)));
  std::vector<DirOrFile> out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err) {
        ::closedir(d);
        return std::unexpected(FileError::internal("error reading directory entry: " + os_error(err)));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry = dir / std::string(name);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      const int err = errno;
      ::closedir(d);
      return std::unexpected(FileError::internal("cannot read metadata for " + in_quotes(entry) + ": " + os_error(err)));
    }
    DirOrFile node{text(entry.filename()), text(entry), relative_or_full(entry, root), S_ISDIR(st.st_mode), {}};
    if (node.is_dir) {
      if (DIR* sub = ::opendir(entry.c_str())) {
        while (dirent* c = ::readdir(sub)) {
          const std::string_view cname = c->d_name;
          if (cname == "." || cname == "..") continue;
          const fs::path child = entry / std::string(cname);
          struct stat cst {};
          const bool child_dir = ::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
          node.children.push_back({text(child.filename()), text(child), relative_or_full(child, root), child_dir, {}});
        }
        ::closedir(sub);
      }
      std::stable_sort(node.children.begin(), node.children.end(), dir_or_file_less);
    }
    out.push_back(std::move(node));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), dir_or_file_less);
  return out;
}

FileResult<std::vector<WorkspaceFlatFile>> list_workspace_files_sync(const fs::path& root) {
  std::vector<WorkspaceFlatFile> out;
  walk_ignoring(
      root,
      [&](const fs::path& entry, bool) {
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0) {
          kalvex::log::warn(kServiceLog, "skipping unreadable workspace entry", {{"path", text(entry)}, {"error", os_error(errno)}});
          return true;
        }
        if (S_ISDIR(st.st_mode)) return true;
        out.push_back({text(entry.filename()), text(entry), relative_or_full(entry, root)});
        return out.size() < kMaxWorkspaceFiles;
      },
      [](const std::string& error) { kalvex::log::warn(kServiceLog, "skipping unreadable entry: " + error); });
  if (out.size() == 1 && out.front().full_path == text(root)) out.front().relative_path.clear();
  return out;
}

// A request path confined as the entry itself: a symbolic link is confined by
// its parent and acted on as the link (its target may lie anywhere), every
// other entry by its canonical form.
FileResult<fs::path> confine_entry(std::string_view path, const Roots& roots, const std::optional<std::string>& extra) {
  struct stat st {};
  const std::string p(path);
  if (path.find('\0') == std::string_view::npos && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto parent = path_safety::lexical_parent(path);
    auto name = path_safety::lexical_file_name(path);
    if (parent && name) {
      auto dir = path_safety::validate_path_with_extra_root(*parent, roots, extra);
      if (!dir) {
        if (dir.error().kind == FileError::Kind::PathOutsideSandbox)
          return std::unexpected(FileError::outside("path " + in_quotes(path) + " is outside the allowed sandbox", "path", "access"));
        return std::unexpected(std::move(dir.error()));
      }
      return *dir / *name;
    }
  }
  return path_safety::validate_path_with_extra_root(path, roots, extra);
}

// Opens a regular file to write (created as `flags` ask, 0666 less the
// umask) without waiting on what lies there: a named pipe with no reader would
// hold the open for ever, one with a reader the write. Anything but a regular
// file is refused, checked on the descriptor.
std::expected<kalvex::UniqueFd, std::error_code> open_regular_for_write(const fs::path& path, int flags) {
  auto last = [] { return std::error_code(errno, std::generic_category()); };
  const auto not_regular = kalvex::make_error_code(kalvex::FsErrc::not_regular_file);
  struct stat st {};
  // A directory fails in the open as it always did; with O_EXCL whatever is
  // there is simply taken.
  if (!(flags & O_EXCL) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(not_regular);
  kalvex::UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  // ENXIO: a pipe with no reader, put there since the stat.
  if (!fd) return std::unexpected(errno == ENXIO ? not_regular : last());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(last());
  return fd;
}

// All of `data` into `fd`, then its close (where some file systems report a
// full disk).
std::error_code write_and_close(kalvex::UniqueFd fd, std::string_view data) {
  if (!detail::write_all(fd.get(), data)) return {errno, std::generic_category()};
  if (::close(fd.release()) != 0) return {errno, std::generic_category()};
  return {};
}

// Copies one regular file onto the write target (created, or rewritten in
// place by kalvex::rewrite_in_place_from, so a copy that does not fit keeps
// the old file's bytes; one it created is removed again). A new file gets the
// source's permission bits, an existing one keeps its mode, owner and inode:
// neither ever gets set-user-id or set-group-id from a copy, since the bytes
// would then run with the rights of whoever owns the file (the one in-place
// writer drops them from an existing file before the first byte). The target
// is opened below its root, and neither side may be anything but a regular
// file, checked on the descriptors themselves, so nothing swapped in can lead
// the copy out or hold it; a copy onto the file itself is refused.
std::error_code copy_regular_file(const fs::path& source, const Roots& source_roots, const path_safety::WriteTarget& dest) {
  // The source too is opened below the root that holds it.
  auto in = path_safety::open_for_reading(source, source_roots);
  if (!in) return in.error();
  struct stat from {};
  if (::fstat(in->fd.get(), &from) != 0) return {errno, std::generic_category()};
  const mode_t new_mode = from.st_mode & 0777;
  bool created = false;
  auto out = path_safety::open_for_write(dest, true, created, new_mode);
  if (!out) return out.error();
  const auto failed = [&](std::error_code ec) {
    if (created) path_safety::remove_created(dest, out->get());
    return ec;
  };
  struct stat to {};
  if (::fstat(out->get(), &to) != 0) return failed({errno, std::generic_category()});
  if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return std::make_error_code(std::errc::file_exists);
  // The source's bits exactly, whatever the umask.
  if (created && ::fchmod(out->get(), new_mode) != 0) return failed({errno, std::generic_category()});
  if (auto ec = kalvex::rewrite_in_place_from(out->get(), in->fd.get(), static_cast<std::size_t>(from.st_size)))
    return failed(ec);
  if (::close(out->release()) != 0) return failed({errno, std::generic_category()});
  return {};
}

bool has_separator(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

}  // namespace

namespace detail {

FileError write_failure(std::string what, const std::error_code& ec) {
  std::string message = std::move(what) + os_error(ec);
  if (is_storage_full(ec)) return FileError::storage_full(std::move(message));
  if (ec == kalvex::FsErrc::not_regular_file) return FileError::bad_request(std::move(message));
  return FileError::internal(std::move(message));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> relative_to(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  std::string r = root.native();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p == r) return std::string();
  if (r == "/") return p.starts_with('/') ? std::optional(kalvex::text::lossy_utf8(std::string_view(p).substr(1))) : std::nullopt;
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')
    return kalvex::text::lossy_utf8(std::string_view(p).substr(r.size() + 1));
  return std::nullopt;
}

}  // namespace detail

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t == '/') return fs::path(t);
  return fs::path("/tmp");
}

FileResult<fs::path> private_temp_area(const fs::path& temp_dir, const std::string& name, const char* failure_prefix) {
  auto ensure = [&](const fs::path& dir) -> std::optional<FileError> {
    if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
    if (errno != EEXIST) return write_failure(failure_prefix, {errno, std::generic_category()});
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return FileError::internal(std::string(failure_prefix) + os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return FileError::internal(std::string(failure_prefix) + text(dir) + " is not a directory of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
      return FileError::internal(std::string(failure_prefix) + os_error(errno));
    return std::nullopt;
  };
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) return std::unexpected(write_failure(failure_prefix, ec));
  fs::path area = temp_dir / "kalvexcore";
  if (auto e = ensure(area)) return std::unexpected(std::move(*e));
  if (name.empty()) return area;
  fs::path sub = area / name;
  if (auto e = ensure(sub)) return std::unexpected(std::move(*e));
  return sub;
}

FileService::FileService(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, Roots allowed_roots,
                         FileServiceOptions options)
    : broadcaster_(std::move(broadcaster)),
      allowed_roots_(std::move(allowed_roots)),
      temp_dir_(options.temp_dir.empty() ? system_temp_dir() : options.temp_dir),
      options_(std::move(options)) {}

void FileService::invalidate_cache(const std::string& key) { workspace_files_cache_.erase(key); }

Async<std::vector<DirOrFile>> FileService::get_files_by_dir(std::string dir, std::string root) {
  auto d = path_safety::validate_path_with_extra_root(dir, allowed_roots_, root);
  if (!d) co_return std::unexpected(std::move(d.error()));
  auto r = path_safety::validate_path_with_extra_root(root, allowed_roots_, root);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto work = [d = std::move(*d), r = std::move(*r)] { return build_dir_tree_sync(d, r); };
  co_return co_await on_pool<std::vector<DirOrFile>>("directory listing", std::move(work));
}

Async<std::vector<WorkspaceFlatFile>> FileService::list_workspace_files(std::string root) {
  return list_workspace_files_with_extra_root(std::move(root), std::nullopt);
}

Async<std::vector<WorkspaceFlatFile>> FileService::list_workspace_files_with_extra_root(
    std::string root, std::optional<std::string> extra_root) {
  auto r = path_safety::validate_path_with_extra_root(root, allowed_roots_, extra_root);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::string key = text(*r);
  auto cached = workspace_files_cache_.read(
      key, [](const std::vector<WorkspaceFlatFile>* v) { return v ? std::optional(*v) : std::nullopt; });
  if (cached) co_return std::move(*cached);
  auto work = [r = std::move(*r)] { return list_workspace_files_sync(r); };
  auto listed = co_await on_pool<std::vector<WorkspaceFlatFile>>("workspace file listing", std::move(work));
  if (listed) workspace_files_cache_.insert_or_assign(key, *listed);
  co_return listed;
}

Async<FileMetadata> FileService::get_file_metadata(std::string path, std::optional<std::string> workspace) {
  auto p = path_safety::validate_path_with_extra_root(path, allowed_roots_, workspace);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto work = [p = std::move(*p)] { return get_file_metadata_sync(p); };
  co_return co_await on_pool<FileMetadata>("file metadata", std::move(work));
}

namespace {

// Read and read-buffer: the check, the absent-file fallback, the job.
Async<std::optional<std::string>> read_common(const Roots& allowed, std::string path, std::optional<std::string> workspace,
                                              bool utf8) {
  if (auto e = path_safety::reject_traversal(path)) co_return std::unexpected(std::move(*e));
  auto p = path_safety::validate_path_with_extra_root(path, allowed, workspace);
  if (!p) {
    if (p.error().kind != FileError::Kind::BadRequest) co_return std::unexpected(std::move(p.error()));
    Roots roots = allowed;
    if (workspace) roots.emplace_back(*workspace);
    if (path_safety::validate_path_for_write(path, roots) ||
        path_safety::path_uses_allowed_root(allowed, path, workspace))
      co_return std::optional<std::string>();
    co_return std::unexpected(std::move(p.error()));
  }
  Roots roots = allowed;
  if (workspace) roots.emplace_back(*workspace);
  auto work = [p = std::move(*p), roots = std::move(roots), utf8] { return read_file_sync(p, roots, utf8); };
  co_return co_await on_pool<std::optional<std::string>>(utf8 ? "read file" : "read file buffer", std::move(work));
}

}  // namespace

Async<std::optional<std::string>> FileService::read_file(std::string path, std::optional<std::string> workspace) {
  return read_common(allowed_roots_, std::move(path), std::move(workspace), true);
}

Async<std::optional<std::string>> FileService::read_file_buffer(std::string path, std::optional<std::string> workspace) {
  return read_common(allowed_roots_, std::move(path), std::move(workspace), false);
}

void FileService::publish_change(const fs::path& confined, const std::string& workspace,
                                 std::optional<std::string> content, const char* operation) {
  const auto resolved = path_safety::canonical(workspace);
  const fs::path base = resolved ? *resolved : fs::path(workspace);
  auto rel = detail::relative_to(confined, base);
  kalvex::json event = kalvex::json::object();
  event["file_path"] = text(confined);
  if (content) event["content"] = std::move(*content);
  event["workspace"] = workspace;
  event["relative_path"] = rel ? *rel : text(confined);
  event["operation"] = operation;
  if (broadcaster_)
    broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create("fileStream.contentUpdate", std::move(event)));
  if (resolved) invalidate_cache(text(*resolved));
}

Async<bool> FileService::write_file(std::string path, std::string data, std::string workspace) {
  if (auto e = path_safety::reject_traversal(path)) co_return std::unexpected(std::move(*e));
  Roots roots = allowed_roots_;
  roots.emplace_back(workspace);
  auto target = path_safety::confine_for_write(path, roots);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const fs::path confined = target->path;
  // The job keeps its own copy: the event carries the text too.
  // In place, keeping the file's inode, links, owner and attributes, but
  // never losing its old bytes to a write that does not fit; a file this
  // write created and could not fill is removed again.
  auto work = [t = std::move(*target), data, path]() -> FileResult<bool> {
    const std::string what = "cannot write file " + in_quotes(t.path) + ": ";
    bool created = false;
    auto fd = path_safety::open_for_write(t, false, created);
    if (!fd) {
      if (path_safety::left_the_root(fd.error()))
        return std::unexpected(FileError::outside("path " + in_quotes(path) + " is outside the allowed sandbox", "path", "write"));
      return std::unexpected(write_failure(what, fd.error()));
    }
    auto ec = kalvex::rewrite_in_place(fd->get(), data);
    if (ec && created) path_safety::remove_created(t, fd->get());
    if (::close(fd->release()) != 0 && !ec) ec = {errno, std::generic_category()};
    if (ec) return std::unexpected(write_failure(what, ec));
    return true;
  };
  auto written = co_await on_pool<bool>("write file", std::move(work));
  if (!written) co_return written;
  std::optional<std::string> content;
  if (kalvex::text::is_utf8(data)) content = std::move(data);
  publish_change(confined, workspace, std::move(content), "write");
  co_return true;
}

Async<void> FileService::remove_entry(std::string path, std::string workspace) {
  if (auto e = path_safety::reject_traversal(path)) co_return std::unexpected(std::move(*e));
  auto target = confine_entry(path, allowed_roots_, workspace);
  if (!target) co_return std::unexpected(std::move(target.error()));
  Roots roots = allowed_roots_;
  roots.emplace_back(workspace);
  auto work = [t = *target, roots = std::move(roots), path]() -> FileResult<void> {
    // Below the root's descriptor: a folder on the way swapped for a link
    // cannot lead the removal out.
    auto entry = path_safety::open_entry_folder(t, roots);
    if (!entry && path_safety::left_the_root(entry.error()))
      return std::unexpected(FileError::outside("path " + in_quotes(path) + " is outside the allowed sandbox", "path", "access"));
    struct stat st {};
    if (!entry || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(
          FileError::not_found("cannot remove " + in_quotes(t) + ": " + os_error(entry ? std::error_code(errno, std::generic_category()) : entry.error())));
    const bool dir = S_ISDIR(st.st_mode);
    if (auto ec = kalvex::remove_entry_no_follow(entry->dir.get(), entry->name))
      return std::unexpected(
          FileError::internal(std::string(dir ? "cannot remove directory " : "cannot remove file ") + in_quotes(t) + ": " + os_error(ec)));
    return {};
  };
  auto removed = co_await on_pool<void>("remove entry", std::move(work));
  if (!removed) co_return removed;
  publish_change(*target, workspace, std::nullopt, "delete");
  co_return FileResult<void>{};
}

Async<std::string> FileService::rename_entry(std::string path, std::string new_name) {
  return rename_entry_with_extra_root(std::move(path), std::move(new_name), std::nullopt);
}

Async<std::string> FileService::rename_entry_with_extra_root(std::string path, std::string new_name,
                                                             std::optional<std::string> extra_root) {
  if (auto e = path_safety::reject_traversal(path)) co_return std::unexpected(std::move(*e));
  if (has_separator(new_name))
    co_return std::unexpected(FileError::bad_request("new name " + in_quotes(new_name) + " must not contain path separators"));
  auto target = confine_entry(path, allowed_roots_, extra_root);
  if (!target) co_return std::unexpected(std::move(target.error()));
  Roots roots = allowed_roots_;
  if (extra_root) roots.emplace_back(*extra_root);
  auto work = [t = *target, new_name = std::move(new_name), roots = std::move(roots), path]() -> FileResult<std::string> {
    if (!t.has_parent_path() || t == t.root_path())
      return std::unexpected(FileError::bad_request("path " + in_quotes(t) + " has no parent"));
    // The name must stay one entry of the same folder ("" "." ".." are taken).
    const fs::path to = t.parent_path() / new_name;
    // Both names in the folder opened below the root's descriptor.
    auto entry = path_safety::open_entry_folder(t, roots);
    if (!entry) {
      if (path_safety::left_the_root(entry.error()))
        return std::unexpected(FileError::outside("path " + in_quotes(path) + " is outside the allowed sandbox", "path", "access"));
      return std::unexpected(FileError::internal("cannot rename " + in_quotes(t) + " to " + in_quotes(to) + ": " + os_error(entry.error())));
    }
    const int dirfd = entry->dir.get();
    struct stat st {};
    if (new_name.empty() || new_name == "." || new_name == ".." || new_name.find('\0') != std::string::npos ||
        ::fstatat(dirfd, new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return std::unexpected(FileError::bad_request("target " + in_quotes(to) + " already exists"));
    // Never replaces what appears at the new name meanwhile.
    if (::renameat2(dirfd, entry->name.c_str(), dirfd, new_name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return std::unexpected(FileError::bad_request("target " + in_quotes(to) + " already exists"));
      return std::unexpected(FileError::internal("cannot rename " + in_quotes(t) + " to " + in_quotes(to) + ": " + os_error(errno)));
    }
    return text(to);
  };
  co_return co_await on_pool<std::string>("rename entry", std::move(work));
}

Async<CopyResult> FileService::copy_files_to_workspace(std::vector<std::string> file_paths, std::string workspace,
                                                       std::optional<std::string> source_root) {
  auto ws = path_safety::validate_path_with_extra_root(workspace, allowed_roots_, workspace);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  std::optional<fs::path> src_root;
  if (source_root) {
    auto s = path_safety::validate_path_with_extra_root(*source_root, allowed_roots_, *source_root);
    if (!s) co_return std::unexpected(std::move(s.error()));
    src_root = std::move(*s);
  }
  Roots roots = allowed_roots_;
  roots.push_back(*ws);
  // What a copy writes stays where a write may go: the source root (which
  // need only exist) is a root to read from, never one to write into.
  Roots write_roots = roots;
  if (src_root) roots.push_back(*src_root);
  auto work = [roots = std::move(roots), write_roots = std::move(write_roots), ws = std::move(*ws), src_root = std::move(src_root),
               file_paths = std::move(file_paths)]() -> FileResult<CopyResult> {
    CopyResult out;
    for (const auto& requested : file_paths) {
      std::optional<std::string> extra;
      if (src_root) extra = src_root->native();
      else extra = path_safety::lexical_parent(requested);
      Roots source_roots = roots;
      if (extra) source_roots.emplace_back(*extra);
      auto confined = path_safety::validate_path(requested, source_roots);
      std::error_code ec;
      if (!confined || !fs::is_regular_file(*confined, ec)) {
        out.failed_files.push_back(requested);
        continue;
      }
      std::optional<std::string> rel;
      if (src_root) rel = detail::relative_to(*confined, *src_root);
      if (!rel || rel->empty()) rel = confined->filename().native();
      auto dest = path_safety::confine_for_write((ws / *rel).native(), write_roots, true);
      if (dest) ec = copy_regular_file(*confined, source_roots, *dest);
      if (!dest || ec) out.failed_files.push_back(requested);
      else out.copied_files.push_back(requested);
    }
    return out;
  };
  co_return co_await on_pool<CopyResult>("copy", std::move(work));
}

Async<std::string> FileService::create_temp_file(std::string file_name) {
  if (path_safety::has_traversal(file_name))
    co_return std::unexpected(FileError::bad_request("file name " + in_quotes(file_name) + " contains invalid traversal patterns"));
  if (has_separator(file_name))
    co_return std::unexpected(FileError::bad_request("file name " + in_quotes(file_name) + " must not contain path separators"));
  auto work = [tmp = temp_dir_, file_name = std::move(file_name)]() -> FileResult<std::string> {
    auto area = private_temp_area(tmp, "", "cannot create temp directory: ");
    if (!area) return std::unexpected(std::move(area.error()));
    const fs::path p = *area / file_name;
    auto fd = open_regular_for_write(p, O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return std::unexpected(write_failure("cannot create temp file " + in_quotes(p) + ": ", fd.error()));
    return text(p);
  };
  co_return co_await on_pool<std::string>("create temp file", std::move(work));
}

Async<std::string> FileService::create_upload_file(std::string file_name, std::string data,
                                                   std::optional<std::string> conversation_id) {
  if (file_name.empty()) co_return std::unexpected(FileError::bad_request("file name must not be empty"));
  if (path_safety::has_traversal(file_name))
    co_return std::unexpected(FileError::bad_request("file name " + in_quotes(file_name) + " contains invalid traversal patterns"));
  if (has_separator(file_name))
    co_return std::unexpected(FileError::bad_request("file name " + in_quotes(file_name) + " must not contain path separators"));
  if (conversation_id && conversation_id->empty()) conversation_id.reset();
  // "." would name the shared upload area itself.
  if (conversation_id && (path_safety::has_traversal(*conversation_id) || has_separator(*conversation_id) ||
                          *conversation_id == "."))
    co_return std::unexpected(FileError::bad_request("conversation id " + in_quotes(*conversation_id) + " contains invalid characters"));
  auto work = [tmp = temp_dir_, file_name = std::move(file_name), data = std::move(data),
               folder = conversation_id.value_or("general")]() -> FileResult<std::string> {
    auto dir = private_temp_area(tmp, folder, "cannot create upload directory: ");
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::size_t dot = file_name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? file_name.substr(0, dot) : file_name;
    const std::string ext = split ? file_name.substr(dot) : std::string();
    for (int counter = 1; counter <= kMaxUploadCandidates; ++counter) {
      const std::string candidate = counter == 1 ? file_name : stem + "(" + std::to_string(counter) + ")" + ext;
      const fs::path p = *dir / candidate;
      const std::string what = "cannot write upload file " + in_quotes(p) + ": ";
      auto fd = open_regular_for_write(p, O_CREAT | O_EXCL);
      if (!fd) {
        if (fd.error() == std::errc::file_exists) continue;
        return std::unexpected(write_failure(what, fd.error()));
      }
      if (auto ec = write_and_close(std::move(*fd), data)) {
        // A part of the upload is no upload.
        ::unlink(p.c_str());
        return std::unexpected(write_failure(what, ec));
      }
      return text(p);
    }
    return std::unexpected(FileError::internal("too many name collisions for upload file " + in_quotes(file_name)));
  };
  co_return co_await on_pool<std::string>("create upload file", std::move(work));
}

}  // namespace kalvexcore_file
