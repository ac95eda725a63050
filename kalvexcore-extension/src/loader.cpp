// The scan roots, the scan and the compatibility filter.
#include "kalvexcore-extension/loader.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-extension/manifest.hpp"

namespace kalvexcore_extension::loader {

namespace fs = std::filesystem;
namespace semver = kalvexcore_runtime::semver;
namespace log = kalvex::log;

namespace {

constexpr std::string_view kLoaderTarget = "kalvexcore_extension::loader";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!kalvex::text::is_utf8(text)) return std::nullopt;
  return text;
}

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.string()); }

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return std::unexpected(std::error_code(err != 0 ? err : ENOENT, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return bytes;
}

}  // namespace

std::vector<ScanPath> resolve_scan_paths_inner(const std::optional<std::string>& extra_roots, bool listed_only,
                                               const fs::path& data_dir) {
  std::vector<ScanPath> out;
  std::unordered_set<std::string> seen;
  auto add = [&](fs::path path, ExtensionSource source) {
    if (seen.insert(path.native()).second) out.push_back(ScanPath{std::move(path), source});
  };
  if (extra_roots) {
    std::string_view rest = *extra_roots;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) add(fs::path(std::string(piece)), ExtensionSource::Env);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!listed_only) {
    add(data_dir / "extensions", ExtensionSource::Local);
    std::error_code ec;
    fs::path canonical = fs::canonical(data_dir, ec);
    if (ec) canonical = data_dir;
    if (canonical.filename() == "kalvexcore" && canonical.has_parent_path() &&
        canonical.parent_path() != canonical) {
      add(canonical.parent_path() / "extensions", ExtensionSource::Appdata);
    }
  }
  return out;
}

std::vector<ScanPath> resolve_scan_paths_for_data_dir(const fs::path& data_dir) {
  const auto e2e = env_text("KALVEX_E2E_TEST");
  return resolve_scan_paths_inner(env_text("KALVEX_EXTENSIONS_PATH"), e2e && *e2e == "1", data_dir);
}

fs::path resolve_install_target_dir_for_data_dir(const fs::path& data_dir) {
  const auto roots = resolve_scan_paths_for_data_dir(data_dir);
  if (roots.empty()) return data_dir / "extensions";
  return roots.front().path;
}

std::vector<LoadedExtension> scan_directory(const fs::path& root, ExtensionSource source) {
  std::vector<LoadedExtension> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kLoaderTarget, "failed to read extensions directory",
                {{"dir", path_text(root)}, {"error", ec.message()}});
    }
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = root / it->path().filename();
    if (is_hub_work_folder(it->path().filename().native())) continue;
    std::error_code dec;
    if (!fs::is_directory(dir, dec)) continue;
    fs::path manifest_path = dir / kManifestFile;
    std::error_code eec;
    if (!fs::exists(manifest_path, eec)) manifest_path = dir / kLegacyManifestFile;

    std::expected<ExtensionManifest, ExtensionError> parsed = [&]() -> std::expected<ExtensionManifest, ExtensionError> {
      auto bytes = read_whole(manifest_path);
      if (!bytes) return std::unexpected(ExtensionError::io(bytes.error()));
      return manifest::parse_manifest_inner(*bytes, dir);
    }();
    if (!parsed) {
      log::warn(kLoaderTarget, "skipping extension with invalid manifest",
                {{"dir", path_text(dir)}, {"error", parsed.error().to_string()}});
      continue;
    }
    LoadedExtension e;
    e.state.name = parsed->name;
    e.state.last_version = parsed->version;
    e.state.enabled = true;
    e.manifest = std::move(*parsed);
    e.directory = kalvex::text::is_utf8(dir.string()) ? dir.string() : std::string();
    e.source = source;
    log::debug(kLoaderTarget, "loaded extension", {{"name", e.manifest.name}, {"dir", path_text(dir)}});
    out.push_back(std::move(e));
  }
  if (ec) {
    // An entry the listing could not read ends the walk of this root; what
    // was found so far stays.
    log::debug(kLoaderTarget, "extensions directory listing stopped", {{"dir", path_text(root)}, {"error", ec.message()}});
  }
  return out;
}

bool is_hub_work_folder(std::string_view name) { return name.starts_with(".staging-") || name.starts_with(".old-"); }

std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& roots) {
  std::vector<LoadedExtension> out;
  std::unordered_set<std::string> names;
  for (const auto& root : roots) {
    for (auto& e : scan_directory(root.path, root.source)) {
      if (!names.insert(e.manifest.name).second) {
        log::debug(kLoaderTarget, "skipping duplicate extension (higher-priority copy already loaded)",
                   {{"name", e.manifest.name}, {"skipped_path", path_text(root.path)}});
        continue;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool is_engine_compatible(const LoadedExtension& extension, const semver::Version& app_version,
                          std::string_view app_version_text) {
  const auto& engine = extension.manifest.engine;
  if (!engine || (!engine->velnor && !engine->kalvexcore)) return true;
  const std::string& required = engine->velnor ? *engine->velnor : *engine->kalvexcore;
  const auto matched = semver::matches(required, app_version);
  if (!matched) {
    log::warn(kLoaderTarget, "extension filtered out: invalid engine version requirement",
              {{"name", extension.manifest.name}, {"required", required}, {"error", matched.error()}});
    return false;
  }
  if (*matched) return true;
  log::warn(kLoaderTarget, "extension filtered out: engine incompatible",
            {{"name", extension.manifest.name}, {"required", required}, {"actual", std::string(app_version_text)}});
  return false;
}

bool is_api_version_compatible(const LoadedExtension& extension) {
  const auto& declared_text = extension.manifest.api_version;
  if (!declared_text) return true;
  const auto declared = semver::parse(*declared_text);
  if (!declared) {
    log::warn(kLoaderTarget, "extension filtered out: invalid apiVersion",
              {{"name", extension.manifest.name}, {"api_version", *declared_text}});
    return false;
  }
  const auto supported = semver::parse(kSupportedApiVersion);
  if (declared->major == supported->major && semver::full_order(*declared, *supported) <= 0) return true;
  log::warn(kLoaderTarget, "extension filtered out: apiVersion incompatible",
            {{"name", extension.manifest.name},
             {"declared", declared->to_string()},
             {"supported", supported->to_string()}});
  return false;
}

std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view app_version) {
  const auto version = semver::parse(app_version);
  if (!version) {
    log::warn(kLoaderTarget, "invalid app version \u2014 skipping engine compatibility filter",
              {{"app_version", std::string(app_version)}});
    return extensions;
  }
  std::vector<LoadedExtension> out;
  out.reserve(extensions.size());
  for (auto& e : extensions) {
    if (is_engine_compatible(e, *version, app_version) && is_api_version_compatible(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kalvexcore_extension::loader
