#include "kalvexcore-file/browse.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  return std::nullopt;
}

std::string_view trim_ws(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace browse {

Roots default_browse_roots() {
  Roots roots;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) roots.push_back(cwd);
  if (auto h = home_dir()) roots.push_back(*h);
  roots.emplace_back("/");
  for (auto& r : roots)
    if (auto c = path_safety::canonical(r.native())) r = *c;
  std::sort(roots.begin(), roots.end());  // component-wise comparison
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::string to_response_path(const fs::path& path) {
  std::string t = path_safety::text(path);
  if (t.starts_with("\\\\?\\UNC\\")) return "\\\\" + t.substr(8);
  if (t.starts_with("\\\\?\\")) return t.substr(4);
  return t;
}

FileResult<fs::path> resolve_browse_path(std::string_view received, const Roots& roots) {
  if (received.find('\0') != std::string_view::npos) return std::unexpected(FileError::bad_request("path contains null byte"));
  std::string t(trim_ws(received));
  if (t.starts_with('~')) {
    if (auto h = home_dir()) {
      std::size_t i = 1;
      while (i < t.size() && (t[i] == '/' || t[i] == '\\')) ++i;
      t = i == t.size() ? h->native() : (*h / t.substr(i)).native();
    }
  }
  const std::string shown = kalvex::text::lossy_utf8(received);
  auto c = path_safety::canonical(t);
  if (!c) {
    if (c.error().value() == ENOENT) return std::unexpected(FileError::not_found("path not found: " + shown));
    return std::unexpected(FileError::bad_request("cannot resolve path '" + shown + "': " + os_error(c.error())));
  }
  for (const auto& root : roots) {
    auto r = path_safety::canonical(root.native());
    if (r && path_safety::is_inside(*c, *r)) return std::move(*c);
  }
  return std::unexpected(FileError::outside("path '" + shown + "' is outside the allowed sandbox", "directory", "browse"));
}

FileResult<kalvex::api::BrowseDirectoryResponse> list_directory(const fs::path& dir, bool show_files, const Roots& roots) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(FileError::not_found("cannot access directory: " + os_error(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FileError::bad_request("path is not a directory"));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(FileError::internal("readdir failed: " + os_error(errno)));
  std::vector<kalvex::api::BrowseEntry> items;
  while (dirent* e = ::readdir(d)) {
    const std::string raw = e->d_name;
    if (raw.starts_with('.')) continue;  // also "." and ".."
    const fs::path p = dir / raw;
    struct stat est {};
    if (::stat(p.c_str(), &est) != 0) continue;
    const bool is_dir = S_ISDIR(est.st_mode);
    if (!show_files && !is_dir) continue;
    kalvex::api::BrowseEntry entry;
    entry.name = kalvex::text::lossy_utf8(raw);
    entry.path = to_response_path(p);
    entry.is_directory = is_dir;
    entry.is_file = S_ISREG(est.st_mode);
    entry.size = static_cast<std::uint64_t>(est.st_size);
    if (est.st_mtim.tv_sec >= 0 &&
        est.st_mtim.tv_sec < std::numeric_limits<std::int64_t>::max() / 1000 - 1)
      entry.modified = static_cast<std::int64_t>(est.st_mtim.tv_sec) * 1000 + est.st_mtim.tv_nsec / 1000000;
    items.push_back(std::move(entry));
  }
  ::closedir(d);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
  });
  kalvex::api::BrowseDirectoryResponse out;
  if (items.size() > kMaxBrowseEntries) {
    items.resize(kMaxBrowseEntries);
    out.truncated = true;
  }
  out.items = std::move(items);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    out.parent_path = to_response_path(parent);
    for (const auto& root : roots) {
      auto r = path_safety::canonical(root.native());
      if (r && path_safety::is_inside(parent, *r)) {
        out.can_go_up = true;
        break;
      }
    }
  }
  out.current_path = to_response_path(dir);
  return out;
}

FileResult<kalvex::api::BrowseDirectoryResponse> browse(const std::optional<std::string>& path, bool show_files,
                                                        const Roots& roots) {
  std::string t;
  if (path && !trim_ws(*path).empty()) {
    t = std::string(trim_ws(*path));
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(FileError::internal("cannot read cwd: " + os_error(ec)));
    t = path_safety::text(cwd);
  }
  auto dir = resolve_browse_path(t, roots);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return list_directory(*dir, show_files, roots);
}

}  // namespace browse

BrowseRoots::BrowseRoots() : BrowseRoots(browse::default_browse_roots) {}

BrowseRoots::BrowseRoots(std::function<Roots()> provider)
    : cell_(std::make_shared<Cell>()), provider_(std::make_shared<std::function<Roots()>>(std::move(provider))) {}

Roots BrowseRoots::get() const {
  std::call_once(cell_->once, [&] { cell_->roots = (*provider_)(); });
  return cell_->roots;
}

}  // namespace kalvexcore_file
