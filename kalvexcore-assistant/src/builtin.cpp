#include "kalvexcore-assistant/builtin.hpp"

#include <cstdlib>

#include "builtin_embedded.hpp"
#include "kalvexcore-assistant/service/avatar.hpp"
#include "support.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_assistant {

KALVEX_RECORD_FIELDS(BuiltinAssistant) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::name_i18n, "name_i18n").defaulted();
  f.field(&R::description, "description");
  f.field(&R::description_i18n, "description_i18n").defaulted();
  f.field(&R::avatar, "avatar");
  f.field(&R::agent_ref, "agent_ref");
  f.field(&R::enabled_skills, "enabled_skills").defaulted();
  f.field(&R::custom_skill_names, "custom_skill_names").defaulted();
  f.field(&R::disabled_builtin_skills, "disabled_builtin_skills").defaulted();
  f.field(&R::rule_file, "rule_file");
  f.field(&R::prompts, "prompts").defaulted();
  f.field(&R::prompts_i18n, "prompts_i18n").defaulted();
  f.field(&R::models, "models").defaulted();
  f.field(&R::sort_order, "sort_order").defaulted();
  f.field(&R::default_enabled, "default_enabled").defaulted();
}

KALVEX_RECORD_FIELDS(BuiltinManifest) {
  f.field(&R::version, "version").defaulted();
  f.field(&R::assistants, "assistants").defaulted();
}

namespace {

constexpr std::string_view kBuiltinTarget = "kalvexcore_assistant::builtin";
constexpr std::string_view kManifestFile = "assistants.json";

// The relative path with empty and "." parts dropped, or none for an
// absolute one (the embedded tree holds relative paths only).
std::optional<std::string> embedded_key(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

const detail::EmbeddedAsset* find_embedded(std::string_view path) {
  const auto key = embedded_key(path);
  if (!key) return nullptr;
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
    if (*key == detail::kEmbeddedAssets[i].path) return &detail::kEmbeddedAssets[i];
  }
  return nullptr;
}

}  // namespace

std::expected<BuiltinManifest, std::string> parse_manifest_value(const kalvex::json& value) {
  if (value.is_object()) {
    const auto it = value.find("assistants");
    if (it != value.end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_object() && entry.contains("skill_file")) {
          return std::unexpected(std::string("builtin assistant legacy field `skill_file` is no longer supported"));
        }
      }
    }
  }
  auto manifest = kalvex::from_json_object_or_sequence<BuiltinManifest>(value);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

std::expected<BuiltinManifest, std::string> parse_manifest_str(std::string_view text) {
  auto value = kalvex::from_json_text<kalvex::json>(text);
  if (!value) return std::unexpected(value.error().to_string());
  return parse_manifest_value(*value);
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load() {
  const char* raw = std::getenv("KALVEX_BUILTIN_ASSISTANTS_PATH");
  if (!raw || !kalvex::text::is_utf8(raw)) return load_embedded();
  const std::filesystem::path dir(raw);
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return load_from_dir(dir);
  kalvex::log::warn(kBuiltinTarget,
                    "KALVEX_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to embedded assets");
  return load_embedded();
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_embedded() {
  const auto* manifest = find_embedded(kManifestFile);
  if (!manifest) {
    kalvex::log::error(kBuiltinTarget, "Embedded built-in manifest missing (assistants.json)");
    return from_manifest({}, std::nullopt);
  }
  auto parsed = parse_manifest_str(
      std::string_view(reinterpret_cast<const char*>(manifest->bytes), manifest->size));
  if (!parsed) {
    kalvex::log::error(kBuiltinTarget, "Embedded built-in manifest parse failed: " + parsed.error());
    return from_manifest({}, std::nullopt);
  }
  return from_manifest(std::move(*parsed), std::nullopt);
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_from_dir(const std::filesystem::path& dir) {
  const auto path = dir / kManifestFile;
  auto text = kalvex::read_file_bytes(path);
  std::string failure;
  if (!text) {
    failure = text.error().message();
  } else if (!kalvex::text::is_utf8(*text)) {
    failure = "stream did not contain valid UTF-8";
  }
  if (!failure.empty()) {
    kalvex::log::warn(kBuiltinTarget, "Built-in manifest missing at " + path.string() + ": " + failure);
    return from_manifest({}, dir);
  }
  auto parsed = parse_manifest_str(*text);
  if (!parsed) {
    kalvex::log::error(kBuiltinTarget, "Built-in manifest parse failed: " + parsed.error());
    return from_manifest({}, dir);
  }
  return from_manifest(std::move(*parsed), dir);
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::from_manifest(BuiltinManifest manifest,
                                                                 std::optional<std::filesystem::path> source_dir) {
  BuiltinAssistantRegistry registry;
  registry.source_dir_ = std::move(source_dir);
  for (auto& entry : manifest.assistants) {
    std::string id = entry.id;
    registry.entries_.insert_or_assign(std::move(id), std::move(entry));
  }
  return registry;
}

const BuiltinAssistant* BuiltinAssistantRegistry::find(std::string_view id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> BuiltinAssistantRegistry::rule_bytes(std::string_view id, std::string_view locale) const {
  const auto* entry = find(id);
  if (!entry || !entry->rule_file) return std::nullopt;
  if (locale.find_first_of("/\\") != std::string_view::npos || locale.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kPlaceholder = "{locale}";
  std::string path;
  std::string_view rest = *entry->rule_file;
  for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
    path.append(rest.substr(0, at)).append(locale);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  path.append(rest);
  return read_asset(path);
}

std::optional<AvatarAsset> BuiltinAssistantRegistry::avatar_asset(std::string_view id) const {
  const auto* entry = find(id);
  if (!entry || !entry->avatar) return std::nullopt;
  const std::string_view avatar = *entry->avatar;
  const auto extension = detail::name_extension(avatar);
  const bool is_path = avatar.find('/') != std::string_view::npos || (extension && !avatar.starts_with('.'));
  if (!is_path) return std::nullopt;
  auto bytes = read_asset(avatar, kMaxAvatarFileBytes);
  if (!bytes) return std::nullopt;
  AvatarAsset asset{std::move(*bytes), std::nullopt};
  if (extension) asset.extension = detail::lower_ascii(*extension);
  return asset;
}

std::optional<std::string> BuiltinAssistantRegistry::read_asset(std::string_view relative_path,
                                                                std::size_t limit) const {
  if (!source_dir_) {
    const auto* asset = find_embedded(relative_path);
    if (!asset) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(asset->bytes), asset->size);
  }
  auto bytes = kalvex::read_file_bytes(*source_dir_ / std::filesystem::path(relative_path), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kalvexcore_assistant
