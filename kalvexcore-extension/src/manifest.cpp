#include "kalvexcore-extension/manifest.hpp"

#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-extension/templates.hpp"
#include "kalvexcore-runtime/semver.hpp"

namespace kalvexcore_extension::manifest {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

constexpr std::string_view kFileRefPrefix = "$file:";

json::object_t* object_at(json::object_t& parent, std::string_view key) {
  const auto it = parent.find(key);
  return it != parent.end() && it->second.is_object() ? &it->second.get_ref<json::object_t&>() : nullptr;
}

// Each object element of the array at `key`, when that is an array.
template <class Fn>
void for_each_entry(json::object_t& parent, std::string_view key, Fn fn) {
  const auto it = parent.find(key);
  if (it == parent.end() || !it->second.is_array()) return;
  for (auto& element : it->second.get_ref<json::array_t&>()) {
    if (element.is_object()) fn(element.get_ref<json::object_t&>());
  }
}

void rename_all(json::object_t& object, std::initializer_list<std::pair<std::string_view, std::string_view>> moves) {
  for (const auto& [source, target] : moves) move_key(object, source, target);
}

// The id of a legacy static-asset entry: its URL prefix without outer "/"
// and with "_", "." and "/" made "-", else the entry's position.
std::string legacy_asset_id(const json::object_t& asset, std::size_t index) {
  auto prefix = asset.find("urlPrefix");
  if (prefix == asset.end()) prefix = asset.find("url_prefix");
  if (prefix != asset.end() && prefix->second.is_string()) {
    std::string_view text = prefix->second.get_ref<const std::string&>();
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string id(text);
    for (char& ch : id) {
      if (ch == '_' || ch == '.' || ch == '/') ch = '-';
    }
    if (!id.empty()) return id;
  }
  return "legacy-webui-assets-" + std::to_string(index);
}

const json* first_present(const json::object_t& object, std::string_view a, std::string_view b) {
  if (const auto it = object.find(a); it != object.end()) return &it->second;
  if (const auto it = object.find(b); it != object.end()) return &it->second;
  return nullptr;
}

// The older single web UI object ({"apiRoutes", "staticAssets"}) as the list
// of web UIs it stood for.
json legacy_webui_list(const json::object_t& old) {
  json list = json::array();
  const json* routes = first_present(old, "apiRoutes", "api_routes");
  const json* assets = first_present(old, "staticAssets", "static_assets");
  if (routes && routes->is_array() && !routes->empty()) {
    json converted = json::array();
    for (const auto& route : *routes) {
      json copy = route;
      if (copy.is_object()) {
        auto& obj = copy.get_ref<json::object_t&>();
        move_key(obj, "entryPoint", "handler");
        if (!obj.contains("method")) obj.emplace("method", "GET");
      }
      converted.push_back(std::move(copy));
    }
    list.push_back(json{{"id", "legacy-webui-routes"}, {"directory", "."}, {"routes", std::move(converted)}});
  }
  if (assets && assets->is_array()) {
    const auto& items = assets->get_ref<const json::array_t&>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_object()) continue;
      const auto& asset = items[i].get_ref<const json::object_t&>();
      const auto dir = asset.find("directory");
      list.push_back(json{{"id", legacy_asset_id(asset, i)},
                          {"directory", dir != asset.end() ? dir->second : json(".")},
                          {"routes", json::array()}});
    }
  }
  return list;
}

void normalize_contributes(json::object_t& contributes) {
  rename_all(contributes, {{"acpAdapters", "acp_adapters"},
                           {"mcpServers", "mcp_servers"},
                           {"channelPlugins", "channel_plugins"},
                           {"settingsTabs", "settings_tabs"},
                           {"modelProviders", "model_providers"}});
  for_each_entry(contributes, "acp_adapters", [](json::object_t& a) {
    rename_all(a, {{"cliCommand", "cli_command"},
                   {"defaultCliPath", "default_cli_path"},
                   {"cliHostPath", "cli_host_path"},
                   {"acpArgs", "acp_args"},
                   {"skillsDirs", "skills_dirs"},
                   {"authRequired", "auth_required"},
                   {"supportsStreaming", "supports_streaming"},
                   {"connectionType", "connection_type"},
                   {"apiKeyFields", "api_key_fields"},
                   {"yoloMode", "yolo_mode"},
                   {"healthCheck", "health_check"},
                   {"nodeRuntime", "node_runtime"},
                   {"icon", "avatar"},
                   {"modelSelection", "model_selection"}});
  });
  for_each_entry(contributes, "mcp_servers", [](json::object_t& s) {
    const auto name = s.find("name");
    if (!s.contains("id") && name != s.end() && name->second.is_string()) s.emplace("id", name->second);
  });
  const auto assistants = contributes.find("assistants");
  if (assistants != contributes.end() && assistants->second.is_array()) {
    for (auto& entry : assistants->second) normalize_assistant(entry);
  }
  const auto agents = contributes.find("agents");
  if (agents != contributes.end() && agents->second.is_array()) {
    for (auto& entry : agents->second) {
      normalize_assistant(entry);
      if (entry.is_object()) move_key(entry.get_ref<json::object_t&>(), "agentType", "agent_type");
    }
  }
  for_each_entry(contributes, "skills", [](json::object_t& s) { move_key(s, "file", "path"); });
  for_each_entry(contributes, "channel_plugins", [](json::object_t& p) {
    if (!p.contains("id")) move_key(p, "type", "id");
    move_key(p, "entryPoint", "entry_point");
  });
  for_each_entry(contributes, "themes", [](json::object_t& t) {
    rename_all(t, {{"file", "css_file"}, {"cover", "cover_image"}});
  });
  for_each_entry(contributes, "settings_tabs", [](json::object_t& t) {
    rename_all(t, {{"name", "label"}, {"entryPoint", "url"}});
    if (auto* position = object_at(t, "position")) move_key(*position, "anchor", "relativeTo");
  });
  for_each_entry(contributes, "model_providers", [](json::object_t& p) {
    rename_all(p, {{"baseUrl", "base_url"}, {"platform", "protocol"}});
  });
  if (auto* webui = object_at(contributes, "webui"); webui && (!webui->contains("directory") || !webui->contains("routes"))) {
    contributes["webui"] = legacy_webui_list(*webui);
  }
}

// The path text of a "$file:" reference, or none for any other string.
std::optional<std::string_view> file_ref_path(const std::string& s) {
  if (!s.starts_with(kFileRefPrefix)) return std::nullopt;
  std::string_view rest = s;
  while (rest.starts_with(kFileRefPrefix)) rest.remove_prefix(kFileRefPrefix.size());
  return kalvex::text::trim(rest);
}

bool is_json_file(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".json" || ext == ".jsonc" || ext == ".json5";
}

std::expected<void, ExtensionError> resolve_in_place(json& value, const fs::path& dir, std::set<fs::path>& in_progress);

std::expected<json, ExtensionError> resolve_reference(std::string_view path_text, const fs::path& dir,
                                                      std::set<fs::path>& in_progress) {
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path file = fs::canonical(dir / fs::path(std::string(path_text)), ec);
  if (ec) return std::unexpected(ExtensionError::file_reference_not_found(std::string(path_text)));
  if (!detail::lies_within(file, canonical_dir)) {
    return std::unexpected(ExtensionError::path_traversal(std::string(path_text)));
  }
  if (!in_progress.insert(file).second) {
    return std::unexpected(
        ExtensionError::manifest_validation("circular $file reference detected: " + std::string(path_text)));
  }
  auto text = detail::read_utf8_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  json replacement;
  if (is_json_file(file)) {
    auto parsed = kalvex::from_json_text<json>(*text);
    if (!parsed) return std::unexpected(ExtensionError::json(std::move(parsed.error())));
    // References inside a referenced file are relative to the extension
    // folder too, not to that file.
    if (auto r = resolve_in_place(*parsed, dir, in_progress); !r) return std::unexpected(std::move(r.error()));
    replacement = std::move(*parsed);
  } else {
    std::string& content = *text;
    while (!content.empty() && content.back() == '\n') content.pop_back();
    replacement = std::move(content);
  }
  in_progress.erase(file);
  return replacement;
}

std::expected<void, ExtensionError> resolve_in_place(json& value, const fs::path& dir, std::set<fs::path>& in_progress) {
  if (value.is_string()) {
    const auto path_text = file_ref_path(value.get_ref<const std::string&>());
    if (!path_text) return {};
    auto replacement = resolve_reference(*path_text, dir, in_progress);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    value = std::move(*replacement);
    return {};
  }
  if (value.is_array()) {
    for (auto& item : value.get_ref<json::array_t&>()) {
      if (auto r = resolve_in_place(item, dir, in_progress); !r) return r;
    }
  } else if (value.is_object()) {
    for (auto& [key, item] : value.get_ref<json::object_t&>()) {
      if (auto r = resolve_in_place(item, dir, in_progress); !r) return r;
    }
  }
  return {};
}

// Lower-casing a name for the prefix test can only turn into ASCII letters
// the ASCII capitals and the Kelvin sign (U+212A, "k"); every other character
// that lower-cases to several (İ gives "i" and U+0307) cannot match a prefix.
std::string lower_for_prefix_test(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
      continue;
    }
    const char ch = name[i++];
    out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

}  // namespace

void move_key(json::object_t& object, std::string_view source, std::string_view target) {
  const auto from = object.find(source);
  if (from == object.end()) return;
  if (!object.contains(target)) object.emplace(std::string(target), std::move(from->second));
  object.erase(from);
}

void normalize_assistant(json& entry) {
  if (!entry.is_object()) return;
  auto& a = entry.get_ref<json::object_t&>();
  move_key(a, "avatar", "icon");
  move_key(a, "systemPrompt", "system_prompt");
  const auto context_file = a.find("contextFile");
  if (context_file == a.end()) return;
  if (!a.contains("context") && context_file->second.is_string()) {
    a.emplace("context", "@file:" + context_file->second.get_ref<const std::string&>());
  }
  a.erase("contextFile");
}

void normalize_manifest_json(json& value) {
  if (!value.is_object()) return;
  auto& root = value.get_ref<json::object_t&>();
  rename_all(root, {{"displayName", "display_name"}, {"apiVersion", "api_version"}, {"entryPoint", "entry_point"}});
  if (auto* i18n = object_at(root, "i18n")) {
    move_key(*i18n, "localesDir", "directory");
    if (const auto locale = i18n->find("defaultLocale"); locale != i18n->end()) {
      if (!i18n->contains("locales")) i18n->emplace("locales", json::array({std::move(locale->second)}));
      i18n->erase("defaultLocale");
    }
  }
  if (auto* lifecycle = object_at(root, "lifecycle")) {
    rename_all(*lifecycle, {{"onInstall", "on_install"},
                            {"onUninstall", "on_uninstall"},
                            {"onActivate", "on_activate"},
                            {"onDeactivate", "on_deactivate"}});
  }
  if (auto* contributes = object_at(root, "contributes")) normalize_contributes(*contributes);
}

std::expected<json, ExtensionError> resolve_file_refs(json value, const fs::path& extension_dir,
                                                     std::set<fs::path>& in_progress) {
  if (auto r = resolve_in_place(value, extension_dir, in_progress); !r) return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest) {
  if (manifest.name.empty()) return std::unexpected(ExtensionError::manifest_validation("extension name must not be empty"));
  const std::string lowered = lower_for_prefix_test(manifest.name);
  for (const auto prefix : kReservedPrefixes) {
    if (lowered.starts_with(prefix)) {
      return std::unexpected(ExtensionError::reserved_name(manifest.name, std::string(prefix)));
    }
  }
  if (manifest.version.empty()) {
    return std::unexpected(ExtensionError::manifest_validation("extension version must not be empty"));
  }
  if (auto v = kalvexcore_runtime::semver::parse(manifest.version); !v) {
    return std::unexpected(ExtensionError::invalid_version(manifest.version, v.error()));
  }
  return {};
}

std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(std::string_view bytes,
                                                                      const std::optional<fs::path>& extension_dir) {
  auto value = kalvex::from_json_text<json>(bytes);
  if (!value) return std::unexpected(ExtensionError::json(std::move(value.error())));
  if (extension_dir) {
    std::set<fs::path> in_progress;
    if (auto r = resolve_in_place(*value, *extension_dir, in_progress); !r) return std::unexpected(std::move(r.error()));
  }
  normalize_manifest_json(*value);
  auto manifest = kalvex::from_json_object_or_sequence<ExtensionManifest>(std::move(*value));
  if (!manifest) return std::unexpected(ExtensionError::json(std::move(manifest.error())));
  if (auto ok = validate_manifest(*manifest); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*manifest);
}

std::expected<ExtensionManifest, ExtensionError> parse_manifest(std::string_view bytes) {
  return parse_manifest_inner(bytes, std::nullopt);
}

}  // namespace kalvexcore_extension::manifest
