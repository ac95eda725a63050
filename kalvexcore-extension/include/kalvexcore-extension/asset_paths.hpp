#pragma once
// The files of an extension that the client fetches: which relative paths
// are acceptable, their normal form, and the URL
// "/api/extensions/<extension>/assets/<path>" that the asset route serves.
//
//   asset_paths::resolve_extension_asset_url("demo", "./img//a.png")
//     == "/api/extensions/demo/assets/img/a.png"
//
// Pure text functions; refusal is nothing, not an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvexcore_extension {

namespace asset_paths {

// The parts of `path` without empty and "." parts; none when it holds a
// backslash, starts with "/", has a ".." part, or nothing remains.
std::optional<std::filesystem::path> normalize_relative_asset_path(std::string_view path);
// The same joined by "/".
std::optional<std::string> normalized_asset_url_path(std::string_view path);
// "http://" and "https://" references unchanged; a relative path as the
// extension's asset URL; none when the path is refused.
std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name, std::string_view reference);

}  // namespace asset_paths

namespace settings_tab {
// The settings-tab resolver's name for the same rule.
inline std::optional<std::string> resolve_asset_url(std::string_view extension_name, std::string_view reference) {
  return asset_paths::resolve_extension_asset_url(extension_name, reference);
}
}  // namespace settings_tab

}  // namespace kalvexcore_extension
