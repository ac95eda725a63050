#include "kalvexcore-extension/resolvers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-extension/asset_paths.hpp"
#include "kalvexcore-extension/templates.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace log = kalvex::log;
using kalvex::json;

namespace {

constexpr std::string_view kResolversTarget = "kalvexcore_extension::resolvers";
constexpr std::string_view kI18nTarget = "kalvexcore_extension::i18n";

std::optional<std::string> asset_url(std::string_view extension_name, const std::optional<std::string>& reference) {
  if (!reference) return std::nullopt;
  return asset_paths::resolve_extension_asset_url(extension_name, *reference);
}

bool stat_ok(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An optional text through resolve_file_reference.
std::expected<std::optional<std::string>, ExtensionError> file_text(const std::optional<std::string>& text,
                                                                    const fs::path& dir) {
  if (!text) return std::optional<std::string>();
  auto resolved = resolve_file_reference(*text, dir);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::optional<std::string>(std::move(*resolved));
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Each entry resolved in manifest order; a failure is logged with the
// error's text after `failure` and the entry's id under `id_field`, and the
// entry left out.
template <class In, class Resolve>
auto resolve_each(std::span<const In> entries, std::string_view extension_name, std::string_view failure,
                  std::string_view id_field, Resolve resolve) {
  std::vector<typename std::invoke_result_t<Resolve, const In&>::value_type> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto resolved = resolve(entry);
    if (!resolved) {
      log::warn(kResolversTarget, std::string(failure) + resolved.error().to_string(),
                {{"extension", extension_name}, {id_field, entry.id}});
      continue;
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

bool tab_before(const ResolvedSettingsTab& a, const ResolvedSettingsTab& b) {
  if (a.order != b.order) return a.order < b.order;
  return a.label < b.label;  // byte order: char_traits<char> compares as unsigned
}

}  // namespace

// ---------------------------------------------------------------------------

namespace acp_adapter {

std::expected<ResolvedAcpAdapter, ExtensionError> resolve_acp_adapter(const ExtAcpAdapter& adapter,
                                                                       std::string_view extension_name) {
  ResolvedAcpAdapter out;
  static_cast<ExtAcpAdapter&>(out) = adapter;
  out.extension_name = std::string(extension_name);
  for (auto& [key, value] : out.env) {
    auto resolved = resolve_env_templates(value, /*strict=*/false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    value = std::move(*resolved);
  }
  out.avatar = asset_url(extension_name, adapter.avatar);
  return out;
}

std::vector<ResolvedAcpAdapter> resolve_acp_adapters(std::span<const ExtAcpAdapter> adapters,
                                                     std::string_view extension_name, const fs::path&) {
  return resolve_each(adapters, extension_name, "Failed to resolve ACP adapter: ", "adapter_id",
                      [&](const ExtAcpAdapter& a) { return resolve_acp_adapter(a, extension_name); });
}

}  // namespace acp_adapter

namespace mcp_server {

ResolvedMcpServer resolve_mcp_server(const ExtMcpServer& server, std::string_view extension_name) {
  return {std::string(extension_name), server.id, server.name, server.description, server.config};
}

std::vector<ResolvedMcpServer> resolve_mcp_servers(std::span<const ExtMcpServer> servers,
                                                   std::string_view extension_name) {
  std::vector<ResolvedMcpServer> out;
  if (servers.empty()) return out;
  log::debug(kResolversTarget, "Resolving MCP servers", {{"extension", extension_name}, {"count", servers.size()}});
  out.reserve(servers.size());
  for (const auto& server : servers) {
    if (server.id.empty() || server.name.empty()) {
      log::warn(kResolversTarget, "MCP server has empty id or name",
                {{"extension", extension_name}, {"server_id", server.id}});
    }
    out.push_back(resolve_mcp_server(server, extension_name));
  }
  return out;
}

}  // namespace mcp_server

namespace assistant {

std::expected<ResolvedAssistant, ExtensionError> resolve_assistant(const ExtAssistant& entry,
                                                                   std::string_view extension_name,
                                                                   const fs::path& extension_dir) {
  auto system_prompt = file_text(entry.system_prompt, extension_dir);
  if (!system_prompt) return std::unexpected(std::move(system_prompt.error()));
  auto context = file_text(entry.context, extension_dir);
  if (!context) return std::unexpected(std::move(context.error()));
  return ResolvedAssistant{std::string(extension_name), entry.id,
                           entry.name,                  entry.description,
                           std::move(*system_prompt),   asset_url(extension_name, entry.icon),
                           std::move(*context),         entry.agent_id,
                           entry.enabled_skills,        entry.prompts,
                           entry.models};
}

std::vector<ResolvedAssistant> resolve_assistants(std::span<const ExtAssistant> entries,
                                                  std::string_view extension_name, const fs::path& extension_dir) {
  return resolve_each(entries, extension_name, "Failed to resolve assistant: ", "assistant_id",
                      [&](const ExtAssistant& a) { return resolve_assistant(a, extension_name, extension_dir); });
}

}  // namespace assistant

namespace agent {

std::expected<ResolvedAgent, ExtensionError> resolve_agent(const ExtAgent& entry, std::string_view extension_name,
                                                           const fs::path& extension_dir) {
  auto context = file_text(entry.context, extension_dir);
  if (!context) return std::unexpected(std::move(context.error()));
  return ResolvedAgent{std::string(extension_name), entry.id,         entry.name,
                       entry.description,           entry.agent_type, std::move(*context),
                       asset_url(extension_name, entry.icon),         entry.enabled_skills,
                       entry.prompts,               entry.models};
}

std::vector<ResolvedAgent> resolve_agents(std::span<const ExtAgent> entries, std::string_view extension_name,
                                          const fs::path& extension_dir) {
  return resolve_each(entries, extension_name, "Failed to resolve agent: ", "agent_id",
                      [&](const ExtAgent& a) { return resolve_agent(a, extension_name, extension_dir); });
}

}  // namespace agent

namespace skill {

std::optional<ResolvedSkill> resolve_skill(const ExtSkill& entry, std::string_view extension_name,
                                           const fs::path& extension_dir) {
  if (!entry.path) return std::nullopt;
  const fs::path location = extension_dir / fs::path(*entry.path);
  if (!stat_ok(location)) return std::nullopt;
  return ResolvedSkill{std::string(extension_name), entry.name, entry.description, detail::path_text(location)};
}

std::vector<ResolvedSkill> resolve_skills(std::span<const ExtSkill> entries, std::string_view extension_name,
                                          const fs::path& extension_dir) {
  std::vector<ResolvedSkill> out;
  for (const auto& entry : entries) {
    auto resolved = resolve_skill(entry, extension_name, extension_dir);
    if (!resolved) {
      log::warn(kResolversTarget, "Failed to resolve skill path",
                {{"extension", extension_name}, {"skill_name", entry.name}});
      continue;
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

}  // namespace skill

namespace theme {

std::expected<ResolvedTheme, ExtensionError> resolve_theme(const ExtTheme& entry, std::string_view extension_name,
                                                           const fs::path& extension_dir) {
  const fs::path css_path = extension_dir / fs::path(entry.css_file);
  if (!stat_ok(css_path)) return std::unexpected(ExtensionError::theme_css_not_found(detail::path_text(css_path)));
  // The themes route serves this text: a style sheet outside the extension
  // folder ("../../.ssh/id_rsa", a link that leads out) would hand any file
  // of the user to whoever lists the themes.
  std::error_code ec;
  const fs::path dir = fs::canonical(extension_dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path file = fs::canonical(css_path, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (!detail::lies_within(file, dir)) return std::unexpected(ExtensionError::path_traversal(entry.css_file));
  auto css = detail::read_utf8_file(file);
  if (!css) return std::unexpected(std::move(css.error()));
  return ResolvedTheme{std::string(extension_name), entry.id, entry.name, std::move(*css), entry.description,
                       asset_url(extension_name, entry.cover_image)};
}

std::vector<ResolvedTheme> resolve_themes(std::span<const ExtTheme> entries, std::string_view extension_name,
                                          const fs::path& extension_dir) {
  return resolve_each(entries, extension_name, "Failed to resolve theme: ", "theme_id",
                      [&](const ExtTheme& t) { return resolve_theme(t, extension_name, extension_dir); });
}

}  // namespace theme

namespace channel_plugin {

ResolvedChannelPlugin resolve_channel_plugin(const ExtChannelPlugin& entry, std::string_view extension_name,
                                             const fs::path& extension_dir) {
  std::optional<std::string> entry_point;
  if (entry.entry_point) entry_point = detail::path_text(extension_dir / fs::path(*entry.entry_point));
  return ResolvedChannelPlugin{std::string(extension_name),
                               entry.id,
                               entry.name,
                               entry.description,
                               entry.platform,
                               std::move(entry_point),
                               asset_url(extension_name, entry.icon),
                               entry.credential_fields,
                               entry.config_fields};
}

}  // namespace channel_plugin

namespace webui {

std::expected<WebuiContribution, ExtensionError> resolve_webui(const ExtWebui& entry, std::string_view extension_name,
                                                               const fs::path& extension_dir) {
  std::string prefix = "/";
  prefix.append(extension_name);
  prefix += '/';
  for (const auto& route : entry.routes) {
    if (!route.path.starts_with(prefix)) {
      return std::unexpected(ExtensionError::webui_route_namespace(route.path, std::string(extension_name)));
    }
    for (const std::string_view reserved : {"/api/", "/auth/", "/ws/"}) {
      if (route.path.starts_with(reserved)) {
        return std::unexpected(ExtensionError::webui_reserved_prefix(route.path, std::string(reserved)));
      }
    }
  }
  return WebuiContribution{std::string(extension_name), entry.id,
                           detail::path_text(extension_dir / fs::path(entry.directory)), entry.routes};
}

std::vector<WebuiContribution> resolve_webui_contributions(std::span<const ExtWebui> entries,
                                                           std::string_view extension_name,
                                                           const fs::path& extension_dir) {
  return resolve_each(entries, extension_name, "Failed to resolve WebUI: ", "webui_id",
                      [&](const ExtWebui& w) { return resolve_webui(w, extension_name, extension_dir); });
}

}  // namespace webui

namespace settings_tab {

std::optional<ResolvedSettingsTab> resolve_settings_tab(const ExtSettingsTab& entry, std::string_view extension_name) {
  auto url = resolve_asset_url(extension_name, entry.url);
  if (!url) {
    log::warn(kResolversTarget, "Skipping settings tab with invalid asset path",
              {{"extension", extension_name}, {"tab_id", entry.id}, {"url", entry.url}});
    return std::nullopt;
  }
  std::optional<std::string> icon;
  if (entry.icon) {
    icon = resolve_asset_url(extension_name, *entry.icon);
    if (!icon) {
      log::warn(kResolversTarget, "Dropping settings tab icon with invalid asset path",
                {{"extension", extension_name}, {"tab_id", entry.id}, {"icon", *entry.icon}});
    }
  }
  return ResolvedSettingsTab{std::string(extension_name),
                             "ext-" + std::string(extension_name) + "-" + entry.id,
                             entry.label,
                             std::move(icon),
                             std::move(*url),
                             entry.position,
                             entry.order};
}

std::vector<ResolvedSettingsTab> resolve_settings_tabs(std::span<const ExtSettingsTab> entries,
                                                       std::string_view extension_name, const fs::path&) {
  std::vector<ResolvedSettingsTab> out;
  for (const auto& entry : entries) {
    if (auto tab = resolve_settings_tab(entry, extension_name)) out.push_back(std::move(*tab));
  }
  std::stable_sort(out.begin(), out.end(), tab_before);
  return out;
}

}  // namespace settings_tab

namespace model_provider {

ResolvedModelProvider resolve_model_provider(const ExtModelProvider& entry, std::string_view extension_name) {
  return {std::string(extension_name), entry.id,       entry.name,  entry.description,
          entry.protocol,              entry.base_url, entry.models};
}

}  // namespace model_provider

// ---------------------------------------------------------------------------

namespace i18n {

std::expected<I18nTable, ExtensionError> load_extension_i18n(const I18nConfig& config, std::string_view locale,
                                                             std::string_view extension_name,
                                                             const fs::path& extension_dir) {
  // Only a declared locale names a file, so a requested one never walks the
  // folders.
  if (std::find(config.locales.begin(), config.locales.end(), locale) == config.locales.end()) return I18nTable{};
  const fs::path file = extension_dir / fs::path(config.directory) / fs::path(std::string(locale) + ".json");
  if (!stat_ok(file)) {
    log::debug(kI18nTarget, "i18n file not found, returning empty map",
               {{"extension", extension_name}, {"locale", locale}, {"path", detail::path_text(file)}});
    return I18nTable{};
  }
  auto text = detail::read_utf8_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto invalid = [&](kalvex::JsonReadError e) {
    return ExtensionError::contribution_resolution(
        std::string(extension_name),
        "Invalid i18n JSON for locale '" + std::string(locale) + "': " + ExtensionError::json(std::move(e)).to_string());
  };
  auto value = kalvex::from_json_text<json>(*text);
  if (!value) return std::unexpected(invalid(std::move(value.error())));
  auto table = kalvex::from_json_object_or_sequence<I18nTable>(std::move(*value));
  if (!table) return std::unexpected(invalid(std::move(table.error())));
  return std::move(*table);
}

std::map<std::string, I18nTable> resolve_i18n_for_locale(std::span<const I18nSource> sources, std::string_view locale) {
  std::map<std::string, I18nTable> out;
  for (const auto& source : sources) {
    if (!source.config) continue;
    auto table = load_extension_i18n(*source.config, locale, source.extension_name, source.directory);
    if (!table) {
      log::warn(kI18nTarget, "Failed to load i18n data: " + table.error().to_string(),
                {{"extension", source.extension_name}, {"locale", locale}});
      continue;
    }
    if (!table->empty()) out.insert_or_assign(source.extension_name, std::move(*table));
  }
  return out;
}

}  // namespace i18n

// ---------------------------------------------------------------------------

namespace resolvers {

ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension) {
  ResolvedContributions out;
  if (!extension.manifest.contributes) return out;
  const ExtContributes& c = *extension.manifest.contributes;
  const std::string_view name = extension.manifest.name;
  const fs::path dir(extension.directory);
  out.acp_adapters = acp_adapter::resolve_acp_adapters(c.acp_adapters, name, dir);
  out.mcp_servers = mcp_server::resolve_mcp_servers(c.mcp_servers, name);
  out.assistants = assistant::resolve_assistants(c.assistants, name, dir);
  out.agents = agent::resolve_agents(c.agents, name, dir);
  out.skills = skill::resolve_skills(c.skills, name, dir);
  out.themes = theme::resolve_themes(c.themes, name, dir);
  out.channel_plugins.reserve(c.channel_plugins.size());
  for (const auto& plugin : c.channel_plugins) {
    out.channel_plugins.push_back(channel_plugin::resolve_channel_plugin(plugin, name, dir));
  }
  out.webui = webui::resolve_webui_contributions(c.webui, name, dir);
  out.settings_tabs = settings_tab::resolve_settings_tabs(c.settings_tabs, name, dir);
  out.model_providers.reserve(c.model_providers.size());
  for (const auto& provider : c.model_providers) {
    out.model_providers.push_back(model_provider::resolve_model_provider(provider, name));
  }
  return out;
}

void merge_contributions(ResolvedContributions& all, ResolvedContributions one, std::string_view extension_name) {
  if (!one.acp_adapters.empty()) {
    log::debug(kResolversTarget, "Merged ACP adapters",
               {{"extension", extension_name}, {"count", one.acp_adapters.size()}});
  }
  append(all.acp_adapters, std::move(one.acp_adapters));
  append(all.mcp_servers, std::move(one.mcp_servers));
  append(all.assistants, std::move(one.assistants));
  append(all.agents, std::move(one.agents));
  append(all.skills, std::move(one.skills));
  append(all.themes, std::move(one.themes));
  append(all.channel_plugins, std::move(one.channel_plugins));
  append(all.webui, std::move(one.webui));
  append(all.settings_tabs, std::move(one.settings_tabs));
  append(all.model_providers, std::move(one.model_providers));
}

ResolvedContributions resolve_all_contributions(std::span<const LoadedExtension> extensions) {
  ResolvedContributions all;
  for (const auto& extension : extensions) {
    if (!extension.state.enabled) {
      log::debug(kResolversTarget, "Skipping disabled extension", {{"extension", extension.manifest.name}});
      continue;
    }
    merge_contributions(all, resolve_extension_contributions(extension), extension.manifest.name);
  }
  std::stable_sort(all.settings_tabs.begin(), all.settings_tabs.end(), tab_before);
  return all;
}

std::map<std::string, I18nTable> resolve_i18n_for_all(std::span<const LoadedExtension> extensions,
                                                      std::string_view locale) {
  std::vector<i18n::I18nSource> sources;
  for (const auto& extension : extensions) {
    if (!extension.state.enabled) continue;
    sources.push_back({extension.manifest.name, extension.manifest.i18n, fs::path(extension.directory)});
  }
  return i18n::resolve_i18n_for_locale(sources, locale);
}

}  // namespace resolvers

// ---------------------------------------------------------------------------

KALVEX_RECORD_FIELDS(WebuiContribution) {
  f.field(&R::extension_name, "extension_name");
  f.field(&R::id, "id");
  f.field(&R::directory, "directory");
  f.field(&R::routes, "routes").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(ResolvedSettingsTab) {
  f.field(&R::extension_name, "extensionName");
  f.field(&R::id, "id");
  f.field(&R::label, "label");
  f.field(&R::icon, "icon");
  f.field(&R::url, "url");
  f.field(&R::position, "position");
  f.field(&R::order, "order");
}

}  // namespace kalvexcore_extension
