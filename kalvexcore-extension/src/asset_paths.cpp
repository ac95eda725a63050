#include "kalvexcore-extension/asset_paths.hpp"

#include <vector>

namespace kalvexcore_extension::asset_paths {

namespace {

// The kept parts, or none when the path is refused.
std::optional<std::vector<std::string_view>> asset_parts(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.starts_with('/')) return std::nullopt;  // a root
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::filesystem::path> normalize_relative_asset_path(std::string_view path) {
  const auto parts = asset_parts(path);
  if (!parts) return std::nullopt;
  std::filesystem::path out;
  for (const auto part : *parts) out /= std::filesystem::path(std::string(part));
  return out;
}

std::optional<std::string> normalized_asset_url_path(std::string_view path) {
  const auto parts = asset_parts(path);
  if (!parts) return std::nullopt;
  std::string out;
  for (const auto part : *parts) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name, std::string_view reference) {
  if (reference.starts_with("http://") || reference.starts_with("https://")) return std::string(reference);
  auto path = normalized_asset_url_path(reference);
  if (!path) return std::nullopt;
  std::string url = "/api/extensions/";
  url.append(extension_name);
  url += "/assets/";
  url += *path;
  return url;
}

}  // namespace kalvexcore_extension::asset_paths
