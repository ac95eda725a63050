#pragma once
// The records of an extension manifest (corlin-extension.json, else
// kalvexcore-extension.json, in each extension folder), of the extension as
// the registry holds it, and of the events and statuses the extension
// subsystems publish.
//
// Every manifest record is read in the reading mode of
// kalvexcore-common/record_sequence.hpp: from an object (unknown keys
// ignored) or from an array of its members in declaration order; optional
// members read null as absent, lists and maps refuse it. manifest.hpp is the
// one producer of an ExtensionManifest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api-types/extension.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-extension/permission.hpp"

namespace kalvexcore_extension {

using kalvex::api::ExtAcpAdapter;
using kalvex::api::ExtModeDecl;
using kalvex::api::ExtModelSelectionContract;

// Requirements on the host's version; "velnor" is the one consulted when
// both are given. Absent (or both empty) means compatible with every version.
struct EngineConfig {
  std::optional<std::string> velnor{};
  std::optional<std::string> kalvexcore{};
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};
KALVEX_RECORD(EngineConfig);

// Scripts relative to the extension folder; an empty text is no hook.
struct LifecycleHooks {
  std::optional<std::string> on_install{};
  std::optional<std::string> on_uninstall{};
  std::optional<std::string> on_activate{};
  std::optional<std::string> on_deactivate{};
  friend bool operator==(const LifecycleHooks&, const LifecycleHooks&) = default;
};
KALVEX_RECORD(LifecycleHooks);

// An MCP server entry: id, name, description, and every other member of the
// entry as one object. Read from an object only.
struct ExtMcpServer {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  kalvex::json config = kalvex::json::object();
  friend bool operator==(const ExtMcpServer&, const ExtMcpServer&) = default;
};

struct ExtAssistant {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> system_prompt{};  // text, or "@file:" and a path
  std::optional<std::string> icon{};
  std::optional<std::string> context{};  // text, or "@file:" and a path
  std::optional<std::string> agent_id{};  // also "agentId"
  std::vector<std::string> enabled_skills{};  // also "enabledSkills"
  std::vector<std::string> prompts{};
  std::vector<std::string> models{};
  friend bool operator==(const ExtAssistant&, const ExtAssistant&) = default;
};
KALVEX_RECORD(ExtAssistant);

struct ExtAgent {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> agent_type{};
  std::optional<std::string> context{};
  std::optional<std::string> icon{};
  std::vector<std::string> enabled_skills{};  // also "enabledSkills"
  std::vector<std::string> prompts{};
  std::vector<std::string> models{};
  friend bool operator==(const ExtAgent&, const ExtAgent&) = default;
};
KALVEX_RECORD(ExtAgent);

struct ExtSkill {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> path{};  // relative to the extension folder
  friend bool operator==(const ExtSkill&, const ExtSkill&) = default;
};
KALVEX_RECORD(ExtSkill);

struct ExtTheme {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::string css_file{};
  std::optional<std::string> cover_image{};
  friend bool operator==(const ExtTheme&, const ExtTheme&) = default;
};
KALVEX_RECORD(ExtTheme);

// Read and written as {"path", "method", "handler"}.
struct ExtWebuiRoute {
  std::string path{};
  std::string method{};
  std::string handler{};
  friend bool operator==(const ExtWebuiRoute&, const ExtWebuiRoute&) = default;
};
KALVEX_RECORD(ExtWebuiRoute);

struct ExtWebui {
  std::string id{};
  std::string directory{};
  std::vector<ExtWebuiRoute> routes{};
  friend bool operator==(const ExtWebui&, const ExtWebui&) = default;
};
KALVEX_RECORD(ExtWebui);

// Read with "relativeTo", "anchor" or "relative_to"; written {"relativeTo",
// "placement"}.
struct SettingsTabPosition {
  std::string relative_to{};
  std::string placement{};
  friend bool operator==(const SettingsTabPosition&, const SettingsTabPosition&) = default;
};
KALVEX_RECORD(SettingsTabPosition);

struct ExtSettingsTab {
  std::string id{};
  std::string label{};  // also "name"
  std::optional<std::string> icon{};
  std::string url{};  // also "entryPoint"
  std::optional<SettingsTabPosition> position{};
  std::uint32_t order = 100;
  friend bool operator==(const ExtSettingsTab&, const ExtSettingsTab&) = default;
};
KALVEX_RECORD(ExtSettingsTab);

struct ExtChannelPlugin {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> platform{};
  std::optional<std::string> entry_point{};
  std::optional<std::string> icon{};
  std::vector<kalvex::json> credential_fields{};  // also "credentialFields"
  std::vector<kalvex::json> config_fields{};      // also "configFields"
  friend bool operator==(const ExtChannelPlugin&, const ExtChannelPlugin&) = default;
};
KALVEX_RECORD(ExtChannelPlugin);

struct ExtModelProvider {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> protocol{};
  std::optional<std::string> base_url{};
  std::vector<std::string> models{};
  friend bool operator==(const ExtModelProvider&, const ExtModelProvider&) = default;
};
KALVEX_RECORD(ExtModelProvider);

// "i18n", the folder of the translation files when the manifest names none.
std::string default_i18n_directory();

struct I18nConfig {
  std::vector<std::string> locales{};
  std::string directory = default_i18n_directory();
  friend bool operator==(const I18nConfig&, const I18nConfig&) = default;
};
KALVEX_RECORD(I18nConfig);

// The ten contribution lists; an absent list is empty, entries in file order.
struct ExtContributes {
  std::vector<ExtAcpAdapter> acp_adapters{};
  std::vector<ExtMcpServer> mcp_servers{};
  std::vector<ExtAssistant> assistants{};
  std::vector<ExtAgent> agents{};
  std::vector<ExtSkill> skills{};
  std::vector<ExtTheme> themes{};
  std::vector<ExtChannelPlugin> channel_plugins{};
  std::vector<ExtWebui> webui{};
  std::vector<ExtSettingsTab> settings_tabs{};
  std::vector<ExtModelProvider> model_providers{};
  friend bool operator==(const ExtContributes&, const ExtContributes&) = default;
};
KALVEX_RECORD(ExtContributes);

// A parsed and validated manifest. Immutable once parsed; never written.
struct ExtensionManifest {
  std::string name{};
  std::string version{};
  std::optional<std::string> display_name{};
  std::optional<std::string> description{};
  std::optional<std::string> author{};
  std::optional<std::string> license{};
  std::optional<std::string> homepage{};
  std::optional<std::string> icon{};
  std::optional<EngineConfig> engine{};
  std::optional<std::string> api_version{};
  std::map<std::string, std::string> dependencies{};  // name -> version requirement
  std::optional<std::string> entry_point{};
  std::optional<ExtPermissions> permissions{};
  std::optional<ExtContributes> contributes{};
  std::optional<LifecycleHooks> lifecycle{};
  std::optional<I18nConfig> i18n{};
  friend bool operator==(const ExtensionManifest&, const ExtensionManifest&) = default;
};
KALVEX_RECORD(ExtensionManifest);

// The kind of root folder an extension was found in.
enum class ExtensionSource { Local, Appdata, Env };
KALVEX_ENUM(ExtensionSource, "local", "appdata", "env");

// The mutable state of one extension, kept by the registry's state store.
// A freshly loaded extension is enabled, with its manifest's version as
// last_version and no times.
struct ExtensionState {
  std::string name{};
  bool enabled = true;
  std::optional<std::int64_t> installed_at{};  // ms; present: counts as installed
  std::optional<std::int64_t> activated_at{};  // ms of the latest activation
  std::string last_version{};                  // empty when unknown
  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

// One extension found on disk, as the registry holds it; the operations of
// this package read it and never change it.
struct LoadedExtension {
  ExtensionManifest manifest{};
  ExtensionState state{};
  std::string directory{};  // the folder holding the manifest, as found
  ExtensionSource source = ExtensionSource::Local;
  friend bool operator==(const LoadedExtension&, const LoadedExtension&) = default;
};

// The realtime event "extensions.lifecycle". Only EXTENSION_ACTIVATED and
// REGISTRY_RELOADED are ever published; the others belong to the value set.
enum class ExtensionSystemEvent {
  ExtensionActivated,
  ExtensionDeactivated,
  ExtensionInstalled,
  ExtensionUninstalled,
  RegistryReloaded,
  StatesPersisted,
};
KALVEX_ENUM(ExtensionSystemEvent, "EXTENSION_ACTIVATED", "EXTENSION_DEACTIVATED", "EXTENSION_INSTALLED",
            "EXTENSION_UNINSTALLED", "REGISTRY_RELOADED", "STATES_PERSISTED");

inline constexpr const char* kLifecycleEventName = "extensions.lifecycle";

// Written {"extension_name", "event", "timestamp", "data"}, "data" left out
// when absent.
struct ExtensionLifecyclePayload {
  std::string extension_name{};  // "registry" for REGISTRY_RELOADED
  ExtensionSystemEvent event = ExtensionSystemEvent::ExtensionActivated;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
  std::optional<kalvex::json> data{};
  friend bool operator==(const ExtensionLifecyclePayload&, const ExtensionLifecyclePayload&) = default;
};
KALVEX_RECORD(ExtensionLifecyclePayload);

// The "status" of a hub list entry; the list never assigns the last two.
enum class HubExtensionStatus { NotInstalled, Installed, UpdateAvailable, Installing, InstallFailed };
KALVEX_ENUM(HubExtensionStatus, "not_installed", "installed", "update_available", "installing", "install_failed");

// The status of a hub entry: "installed" when bundled; "not_installed" when
// no extension of its name is loaded (`loaded_version` none); otherwise
// "update_available" when both versions parse and the entry's is greater in
// the full order of versions, else "installed".
HubExtensionStatus hub_extension_status(bool bundled, std::string_view entry_version,
                                        const std::optional<std::string>& loaded_version);

}  // namespace kalvexcore_extension

namespace kalvex::record {
template <>
struct Codec<kalvexcore_extension::ExtMcpServer> {
  static bool read(const json& v, kalvexcore_extension::ExtMcpServer& out, ReadCtx& c);
};
}  // namespace kalvex::record
