#include "kalvexcore-file/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kalvexcore-common/confined.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_file::path_safety {

namespace fs = std::filesystem;

namespace {

struct Lexical {
  bool absolute = false;
  std::vector<std::string_view> parts;  // without empty and "." components
};

Lexical split(std::string_view path) {
  Lexical out;
  out.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::expected<fs::path, std::error_code> canonical(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  if (path.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  std::error_code ec;
  fs::path out = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(ec);
  return out;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (r == "/") return p.starts_with('/');
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

std::string text(const fs::path& path) { return kalvex::text::lossy_utf8(path.native()); }

bool has_traversal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::optional<FileError> reject_traversal(std::string_view path) {
  if (!has_traversal(path)) return std::nullopt;
  return FileError::bad_request("path '" + kalvex::text::lossy_utf8(path) + "' contains invalid traversal patterns");
}

std::optional<std::string> lexical_parent(std::string_view path) {
  const Lexical l = split(path);
  if (l.parts.empty()) return std::nullopt;
  std::string out = l.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < l.parts.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += l.parts[i];
  }
  // "./x" keeps its "." as the parent, as a relative path's lookup would.
  if (out.empty() && path.starts_with("./")) out = ".";
  return out;
}

std::optional<std::string> lexical_file_name(std::string_view path) {
  const Lexical l = split(path);
  if (l.parts.empty() || l.parts.back() == "..") return std::nullopt;
  return std::string(l.parts.back());
}

FileResult<fs::path> validate_path(std::string_view path, const Roots& roots) {
  auto resolved = canonical(path);
  if (!resolved)
    return std::unexpected(FileError::bad_request("cannot resolve path '" + kalvex::text::lossy_utf8(path) +
                                                  "': " + os_error(resolved.error())));
  for (const auto& root : roots) {
    auto r = canonical(root.native());
    if (r && is_inside(*resolved, *r)) return std::move(*resolved);
  }
  return std::unexpected(FileError::outside("path '" + kalvex::text::lossy_utf8(path) + "' is outside the allowed sandbox",
                                            "path", "access"));
}

FileResult<fs::path> validate_path_for_write(std::string_view path, const Roots& roots) {
  const std::string shown = kalvex::text::lossy_utf8(path);
  auto parent = lexical_parent(path);
  if (!parent) return std::unexpected(FileError::bad_request("path '" + shown + "' has no parent directory"));
  auto name = lexical_file_name(path);
  if (!name) return std::unexpected(FileError::bad_request("path '" + shown + "' has no file name component"));
  auto resolved = canonical(*parent);
  if (!resolved)
    return std::unexpected(
        FileError::bad_request("cannot resolve parent of '" + shown + "': " + os_error(resolved.error())));
  for (const auto& root : roots) {
    auto r = canonical(root.native());
    if (r && is_inside(*resolved, *r)) return *resolved / *name;
  }
  return std::unexpected(FileError::outside("path '" + shown + "' is outside the allowed sandbox", "path", "write"));
}

std::optional<Beneath> beneath_roots(const fs::path& resolved, const Roots& roots) {
  for (const auto& root : roots) {
    auto r = canonical(root.native());
    if (!r || !is_inside(resolved, *r)) continue;
    auto fd = kalvex::confined::open_root(*r);
    if (!fd) continue;
    const std::string& p = resolved.native();
    const std::size_t skip = r->native() == "/" ? 1 : r->native().size() + 1;
    std::string relative = p.size() > skip ? p.substr(skip) : std::string();
    return Beneath{std::move(*fd), std::move(*r), std::move(relative)};
  }
  return std::nullopt;
}

namespace {

// The parent of a path that may not exist yet: its nearest existing folder
// made canonical, joined with the names still to be made.
FileResult<fs::path> canonical_with_missing(std::string_view path, const std::string& shown) {
  auto parent = lexical_parent(path);
  if (!parent) return std::unexpected(FileError::bad_request("path '" + shown + "' has no parent directory"));
  auto name = lexical_file_name(path);
  if (!name) return std::unexpected(FileError::bad_request("path '" + shown + "' has no file name component"));
  fs::path existing(*parent);
  std::vector<fs::path> missing;
  std::expected<fs::path, std::error_code> resolved;
  while (!(resolved = canonical(existing.native()))) {
    if (resolved.error() != std::errc::no_such_file_or_directory || !existing.has_relative_path())
      return std::unexpected(
          FileError::bad_request("cannot resolve parent of '" + shown + "': " + os_error(resolved.error())));
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path out = *resolved;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (*it == "..") return std::unexpected(FileError::bad_request("path '" + shown + "' contains invalid traversal patterns"));
    out /= *it;
  }
  return out / *name;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The final name of a relative path and the folders before it.
std::pair<std::string, std::string> split_last(const std::string& relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos) return {std::string(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

FileResult<WriteTarget> confine_for_write(std::string_view path, const Roots& roots, bool make_parents) {
  const std::string shown = kalvex::text::lossy_utf8(path);
  auto target = make_parents ? canonical_with_missing(path, shown) : validate_path_for_write(path, roots);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto outside = [&] {
    return std::unexpected(FileError::outside("path '" + shown + "' is outside the allowed sandbox", "path", "write"));
  };
  // Where the names lead now; the open resolves them again below the root.
  fs::path lead = *target;
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto through = canonical(target->native());
    if (!through) return outside();
    lead = std::move(*through);
  }
  auto at = beneath_roots(lead, roots);
  if (!at || at->relative.empty()) return outside();
  return WriteTarget{std::move(*target), std::move(*at)};
}

std::expected<kalvex::UniqueFd, std::error_code> open_for_write(const WriteTarget& target, bool make_parents,
                                                                bool& created, mode_t new_mode) {
  namespace confined = kalvex::confined;
  const int root = target.at.root.get();
  const std::string& relative = target.at.relative;
  const auto not_regular = kalvex::make_error_code(kalvex::FsErrc::not_regular_file);
  if (make_parents) {
    if (auto [folders, name] = split_last(relative); !folders.empty()) {
      if (auto made = confined::make_directories_beneath(root, folders); !made) return std::unexpected(made.error());
    }
  }
  // O_NONBLOCK: a named pipe with no reader would hold the open for ever,
  // one with a reader the write.
  constexpr int kWrite = O_WRONLY | O_NOCTTY | O_NONBLOCK;
  created = true;
  auto fd = confined::open_beneath(root, relative, kWrite | O_CREAT | O_EXCL, new_mode);
  if (!fd && fd.error() == std::errc::file_exists) {
    created = false;
    // What is there is looked at before it is opened to write: a device is
    // never opened.
    auto probe = confined::open_beneath(root, relative, O_PATH);
    if (!probe) return std::unexpected(probe.error());
    struct stat there {};
    if (::fstat(probe->get(), &there) != 0) return std::unexpected(errno_code());
    if (!S_ISREG(there.st_mode) && !S_ISDIR(there.st_mode)) return std::unexpected(not_regular);
    fd = confined::open_beneath(root, relative, kWrite);
  }
  if (!fd) return std::unexpected(fd.error() == std::errc::no_such_device_or_address ? not_regular : fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno_code());
  return std::move(*fd);
}

std::expected<kalvex::OpenedForReading, std::error_code> open_for_reading(const fs::path& resolved, const Roots& roots,
                                                                          kalvex::ReadTarget target) {
  auto at = beneath_roots(resolved, roots);
  if (!at) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  return kalvex::confined::open_for_reading_beneath(at->root.get(), at->relative, target);
}

std::expected<EntryBeneath, std::error_code> open_entry_folder(const fs::path& entry, const Roots& roots) {
  const std::string name = entry.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const fs::path folder = entry.parent_path();
  std::expected<kalvex::UniqueFd, std::error_code> dir = std::unexpected(std::make_error_code(std::errc::cross_device_link));
  if (auto at = beneath_roots(folder, roots)) {
    dir = kalvex::confined::open_beneath(at->root.get(), at->relative, O_PATH | O_DIRECTORY);
  } else if (beneath_roots(entry, roots)) {
    dir = kalvex::confined::open_root(folder);
  }
  if (!dir) return std::unexpected(dir.error());
  return EntryBeneath{std::move(*dir), name};
}

bool left_the_root(const std::error_code& ec) { return ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels; }

void remove_created(const WriteTarget& target, int fd) {
  auto [folders, name] = split_last(target.at.relative);
  auto dir = kalvex::confined::open_beneath(target.at.root.get(), folders, O_PATH | O_DIRECTORY);
  struct stat mine {}, there {};
  if (!dir || ::fstat(fd, &mine) != 0 || ::fstatat(dir->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Only the file this write made, should another have taken its name since.
  if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) ::unlinkat(dir->get(), name.c_str(), 0);
}

FileResult<fs::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                   const std::optional<std::string>& extra_root) {
  if (!extra_root) return validate_path(path, roots);
  Roots all = roots;
  all.emplace_back(*extra_root);
  return validate_path(path, all);
}

bool path_uses_allowed_root(const Roots& roots, std::string_view path, const std::optional<std::string>& extra_root) {
  if (path.find('\0') != std::string_view::npos) return false;
  fs::path absolute(std::string{path});
  if (!absolute.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / absolute;
  }
  auto inside = [&](const fs::path& root) {
    auto r = canonical(root.native());
    if (!r) return false;
    // Component-wise on the uncleaned path.
    auto pi = absolute.begin();
    for (auto ri = r->begin(); ri != r->end(); ++ri, ++pi) {
      while (pi != absolute.end() && pi->empty()) ++pi;
      if (ri->empty()) continue;
      if (pi == absolute.end() || *pi != *ri) return false;
    }
    return true;
  };
  for (const auto& root : roots)
    if (inside(root)) return true;
  return extra_root && inside(fs::path(*extra_root));
}

}  // namespace kalvexcore_file::path_safety
