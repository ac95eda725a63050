#include "kalvexcore-file/path_safety.hpp"

#include <unistd.h>

#include <cerrno>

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
