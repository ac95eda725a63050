#pragma once
// Contributions resolved for the rest of the server: each manifest entry
// tagged with its extension's name, its asset references made URLs, its
// environment templates and "@file:" texts worked out, and the lists of all
// enabled extensions merged into one ResolvedContributions.
//
//   ResolvedContributions all = resolvers::resolve_all_contributions(loaded);
//   auto texts = resolvers::resolve_i18n_for_all(loaded, "zh-CN");
//
// Resolution never fails: an entry that cannot be resolved is logged (WARN,
// fields `extension` and the entry's id field) and left out. The resolvers
// read files (prompts, contexts, CSS, skill locations, translations) on the
// calling thread, so callers run them where blocking is allowed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/extension.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/types.hpp"

namespace kalvexcore_extension {

using kalvex::api::ResolvedAcpAdapter;

struct ResolvedMcpServer {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  kalvex::json config = kalvex::json::object();  // the entry's other members
  friend bool operator==(const ResolvedMcpServer&, const ResolvedMcpServer&) = default;
};

struct ResolvedAssistant {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> system_prompt{};  // "@file:" references read
  std::optional<std::string> icon_url{};
  std::optional<std::string> context{};
  std::optional<std::string> agent_id{};
  std::vector<std::string> enabled_skills{};
  std::vector<std::string> prompts{};
  std::vector<std::string> models{};
  friend bool operator==(const ResolvedAssistant&, const ResolvedAssistant&) = default;
};

struct ResolvedAgent {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> agent_type{};
  std::optional<std::string> context{};
  std::optional<std::string> icon_url{};
  std::vector<std::string> enabled_skills{};
  std::vector<std::string> prompts{};
  std::vector<std::string> models{};
  friend bool operator==(const ResolvedAgent&, const ResolvedAgent&) = default;
};

struct ResolvedSkill {
  std::string extension_name{};
  std::string name{};
  std::optional<std::string> description{};
  std::string location{};  // the extension folder joined with the path, as text
  friend bool operator==(const ResolvedSkill&, const ResolvedSkill&) = default;
};

struct ResolvedTheme {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::string css{};  // the whole style sheet, read at resolution
  std::optional<std::string> description{};
  std::optional<std::string> cover_image{};  // URL
  friend bool operator==(const ResolvedTheme&, const ResolvedTheme&) = default;
};

struct ResolvedChannelPlugin {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> platform{};
  std::optional<std::string> entry_point{};  // joined with the folder, as text
  std::optional<std::string> icon_url{};
  std::vector<kalvex::json> credential_fields{};
  std::vector<kalvex::json> config_fields{};
  friend bool operator==(const ResolvedChannelPlugin&, const ResolvedChannelPlugin&) = default;
};

// Written {"extension_name", "id", "directory", "routes"}, routes left out
// when empty.
struct WebuiContribution {
  std::string extension_name{};
  std::string id{};
  std::string directory{};  // joined with the folder, as text
  std::vector<ExtWebuiRoute> routes{};
  friend bool operator==(const WebuiContribution&, const WebuiContribution&) = default;
};
KALVEX_RECORD(WebuiContribution);

// Written {"extensionName", "id", "label", "icon", "url", "position",
// "order"}, icon and position left out when absent.
struct ResolvedSettingsTab {
  std::string extension_name{};
  std::string id{};  // "ext-<extension>-<tab id>"
  std::string label{};
  std::optional<std::string> icon{};
  std::string url{};
  std::optional<SettingsTabPosition> position{};
  std::uint32_t order = 100;
  friend bool operator==(const ResolvedSettingsTab&, const ResolvedSettingsTab&) = default;
};
KALVEX_RECORD(ResolvedSettingsTab);

struct ResolvedModelProvider {
  std::string extension_name{};
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> protocol{};
  std::optional<std::string> base_url{};
  std::vector<std::string> models{};
  friend bool operator==(const ResolvedModelProvider&, const ResolvedModelProvider&) = default;
};

// The ten lists; elements of one extension together, extensions in input
// order, entries in manifest order; nothing de-duplicated; settings tabs
// sorted by order, then label bytes (stable).
struct ResolvedContributions {
  std::vector<ResolvedAcpAdapter> acp_adapters{};
  std::vector<ResolvedMcpServer> mcp_servers{};
  std::vector<ResolvedAssistant> assistants{};
  std::vector<ResolvedAgent> agents{};
  std::vector<ResolvedSkill> skills{};
  std::vector<ResolvedTheme> themes{};
  std::vector<ResolvedChannelPlugin> channel_plugins{};
  std::vector<WebuiContribution> webui{};
  std::vector<ResolvedSettingsTab> settings_tabs{};
  std::vector<ResolvedModelProvider> model_providers{};
  friend bool operator==(const ResolvedContributions&, const ResolvedContributions&) = default;
};

// Translation key to text, of one extension for one locale.
using I18nTable = std::map<std::string, std::string>;

namespace acp_adapter {
std::expected<ResolvedAcpAdapter, ExtensionError> resolve_acp_adapter(const ExtAcpAdapter& adapter,
                                                                       std::string_view extension_name);
// `extension_dir` plays no part: path-like members stay as written.
std::vector<ResolvedAcpAdapter> resolve_acp_adapters(std::span<const ExtAcpAdapter> adapters,
                                                     std::string_view extension_name,
                                                     const std::filesystem::path& extension_dir);
}  // namespace acp_adapter

namespace mcp_server {
ResolvedMcpServer resolve_mcp_server(const ExtMcpServer& server, std::string_view extension_name);
std::vector<ResolvedMcpServer> resolve_mcp_servers(std::span<const ExtMcpServer> servers,
                                                   std::string_view extension_name);
}  // namespace mcp_server

namespace assistant {
std::expected<ResolvedAssistant, ExtensionError> resolve_assistant(const ExtAssistant& entry,
                                                                   std::string_view extension_name,
                                                                   const std::filesystem::path& extension_dir);
std::vector<ResolvedAssistant> resolve_assistants(std::span<const ExtAssistant> entries,
                                                  std::string_view extension_name,
                                                  const std::filesystem::path& extension_dir);
}  // namespace assistant

namespace agent {
std::expected<ResolvedAgent, ExtensionError> resolve_agent(const ExtAgent& entry, std::string_view extension_name,
                                                           const std::filesystem::path& extension_dir);
std::vector<ResolvedAgent> resolve_agents(std::span<const ExtAgent> entries, std::string_view extension_name,
                                          const std::filesystem::path& extension_dir);
}  // namespace agent

namespace skill {
// None when the skill has no path or nothing exists at its location.
std::optional<ResolvedSkill> resolve_skill(const ExtSkill& entry, std::string_view extension_name,
                                           const std::filesystem::path& extension_dir);
std::vector<ResolvedSkill> resolve_skills(std::span<const ExtSkill> entries, std::string_view extension_name,
                                          const std::filesystem::path& extension_dir);
}  // namespace skill

namespace theme {
// The style sheet must lie inside the extension folder.
std::expected<ResolvedTheme, ExtensionError> resolve_theme(const ExtTheme& entry, std::string_view extension_name,
                                                           const std::filesystem::path& extension_dir);
std::vector<ResolvedTheme> resolve_themes(std::span<const ExtTheme> entries, std::string_view extension_name,
                                          const std::filesystem::path& extension_dir);
}  // namespace theme

namespace channel_plugin {
ResolvedChannelPlugin resolve_channel_plugin(const ExtChannelPlugin& entry, std::string_view extension_name,
                                             const std::filesystem::path& extension_dir);
}  // namespace channel_plugin

namespace webui {
// Every route must lie under "/<extension>/" and outside "/api/", "/auth/"
// and "/ws/".
std::expected<WebuiContribution, ExtensionError> resolve_webui(const ExtWebui& entry, std::string_view extension_name,
                                                               const std::filesystem::path& extension_dir);
std::vector<WebuiContribution> resolve_webui_contributions(std::span<const ExtWebui> entries,
                                                           std::string_view extension_name,
                                                           const std::filesystem::path& extension_dir);
}  // namespace webui

namespace settings_tab {
// None when the page's path is refused; a refused icon is only dropped.
std::optional<ResolvedSettingsTab> resolve_settings_tab(const ExtSettingsTab& entry, std::string_view extension_name);
// Sorted stably by order, then label bytes. `extension_dir` is not read.
std::vector<ResolvedSettingsTab> resolve_settings_tabs(std::span<const ExtSettingsTab> entries,
                                                       std::string_view extension_name,
                                                       const std::filesystem::path& extension_dir);
}  // namespace settings_tab

namespace model_provider {
ResolvedModelProvider resolve_model_provider(const ExtModelProvider& entry, std::string_view extension_name);
}  // namespace model_provider

namespace i18n {
// The extension's texts for `locale`: empty when the locale is not declared
// (exact match) or its file is missing; an error when the file cannot be
// read or is not one object of texts.
std::expected<I18nTable, ExtensionError> load_extension_i18n(const I18nConfig& config, std::string_view locale,
                                                             std::string_view extension_name,
                                                             const std::filesystem::path& extension_dir);

struct I18nSource {
  std::string extension_name{};
  std::optional<I18nConfig> config{};
  std::filesystem::path directory{};
};
// Extension name to its non-empty table; failures logged and left out.
std::map<std::string, I18nTable> resolve_i18n_for_locale(std::span<const I18nSource> sources, std::string_view locale);
}  // namespace i18n

namespace resolvers {
// One extension, whatever its enabled flag.
ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension);
// Appends `one` (the contributions of `extension_name`) to `all`.
void merge_contributions(ResolvedContributions& all, ResolvedContributions one, std::string_view extension_name);
// The enabled extensions, in input order, then the tabs sorted.
ResolvedContributions resolve_all_contributions(std::span<const LoadedExtension> extensions);
// The translations of the enabled extensions for `locale`.
std::map<std::string, I18nTable> resolve_i18n_for_all(std::span<const LoadedExtension> extensions,
                                                      std::string_view locale);
}  // namespace resolvers

}  // namespace kalvexcore_extension
