#pragma once
// The extension folders on disk turned into LoadedExtension records: which
// roots are scanned and in which priority, what they hold (one manifest per
// immediate subfolder, the first copy of a name wins), and which of the
// extensions the running server may use (engine requirement, API version).
//
//   auto roots = loader::resolve_scan_paths_for_data_dir(data_dir);
//   auto found = loader::filter_by_engine_compatibility(loader::load_all(roots), app_version);
//
// Nothing here fails: every problem is logged and only the root or the
// extension concerned is skipped. Plain blocking functions (they read the
// file system); call them where blocking is allowed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-extension/types.hpp"
#include "kalvexcore-runtime/semver.hpp"

namespace kalvexcore_extension {

// One root folder to scan; earlier roots of a list win.
struct ScanPath {
  std::filesystem::path path{};
  ExtensionSource source = ExtensionSource::Local;
  friend bool operator==(const ScanPath&, const ScanPath&) = default;
};

namespace loader {

inline constexpr std::string_view kManifestFile = "corlin-extension.json";
inline constexpr std::string_view kLegacyManifestFile = "kalvexcore-extension.json";
inline constexpr std::string_view kSupportedApiVersion = "1.0.0";

// Reads KALVEX_EXTENSIONS_PATH and KALVEX_E2E_TEST at each call.
std::vector<ScanPath> resolve_scan_paths_for_data_dir(const std::filesystem::path& data_dir);
// The listed roots ("env", split at ":", empty pieces skipped), then unless
// `listed_only`: <data>/extensions ("local"), and <parent>/extensions
// ("appdata") when the canonical data directory is named "kalvexcore". A path
// text given twice is kept once, at its first place.
std::vector<ScanPath> resolve_scan_paths_inner(const std::optional<std::string>& extra_roots, bool listed_only,
                                               const std::filesystem::path& data_dir);
// The first scan path, else <data>/extensions: where the hub installs.
std::filesystem::path resolve_install_target_dir_for_data_dir(const std::filesystem::path& data_dir);

// The hub installer's work folders in a root (".staging-<name>-<ms>" while
// an install fetches and unpacks, ".old-<name>" while a swap parks the
// previous copy): half-made or superseded, never scanned as extensions.
bool is_hub_work_folder(std::string_view name);

// Every root in order; a name found again later is dropped.
std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& roots);
// The extensions directly under one root, in listing order (the hub's
// work folders left out).
std::vector<LoadedExtension> scan_directory(const std::filesystem::path& root, ExtensionSource source);

// Keeps the extensions whose engine requirement admits the application
// version and whose API version is supported; an application version that
// is not a version filters nothing.
std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view app_version);
bool is_engine_compatible(const LoadedExtension& extension, const kalvexcore_runtime::semver::Version& app_version,
                          std::string_view app_version_text);
bool is_api_version_compatible(const LoadedExtension& extension);

}  // namespace loader
}  // namespace kalvexcore_extension
