#pragma once
// ExtensionRegistry: the one in-memory view of the loaded extensions (each
// with its manifest, folder, origin and state) and of the merged
// contributions of the enabled ones. A cheap handle: copies share the
// content, the state store and the broadcaster.
//
//   ExtensionRegistry registry(store, bus, app_version);
//   if (auto ok = co_await registry.initialize_with_scan_paths(roots); !ok) -> degraded start
//   auto plugins = co_await registry.get_channel_plugins();
//   co_await registry.enable_extension("demo");
//
// One read-write lock guards the list and the contributions together;
// readers copy and release it. Every change (initialisation, hot reload,
// enable, disable) runs alone, in arrival order, so none is lost and the
// state store always ends with the last one; hook scripts and file reads run
// outside the registry lock.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-extension/dependency.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/lifecycle.hpp"
#include "kalvexcore-extension/loader.hpp"
#include "kalvexcore-extension/resolvers.hpp"
#include "kalvexcore-extension/state.hpp"
#include "kalvexcore-extension/types.hpp"

namespace kalvex::realtime {
class EventBroadcaster;
}

namespace kalvexcore_extension {

inline constexpr const char* kStateChangedEventName = "extensions.state-changed";

// The compact record of a loaded extension.
struct ExtensionSummary {
  std::string name{};
  std::string version{};
  std::string directory{};
  std::optional<std::string> display_name{};
  std::optional<std::string> description{};
  bool enabled = false;
  ExtensionSource source = ExtensionSource::Local;
  friend bool operator==(const ExtensionSummary&, const ExtensionSummary&) = default;
};

struct RegistrySettings {
  HookLimits hooks{};
};

namespace registry_helpers {

struct LoadResult {
  std::vector<LoadedExtension> extensions;  // in load order
  DependencyValidationResult validation;
};

// Load, filter by engine and API version, order by dependencies (names the
// order leaves out follow, sorted by name). Blocking.
LoadResult load_and_validate(const std::vector<ScanPath>& roots, std::string_view app_version);
// Copies the persisted enabled, installed_at and activated_at by name.
std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions, const StateMap& states);
StateMap build_state_map(const std::vector<LoadedExtension>& extensions);
ExtensionSummary to_summary(const LoadedExtension& extension);
// onDeactivate of every enabled extension of `previous` that names one.
boost::asio::awaitable<void> run_deactivation_hooks(const std::vector<LoadedExtension>& previous, HookLimits limits);

}  // namespace registry_helpers

class ExtensionRegistry {
 public:
  ExtensionRegistry(std::shared_ptr<ExtensionStateStore> store,
                    std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, std::string app_version,
                    RegistrySettings settings = {});

  const std::string& app_version() const { return app_version_; }
  const std::shared_ptr<ExtensionStateStore>& state_store() const;

  // The start-up load. A state file that cannot be read fails it before
  // any hook runs; the registry then stays empty (and keeps no scan paths).
  boost::asio::awaitable<std::expected<void, ExtensionError>> initialize_with_scan_paths(std::vector<ScanPath> roots);
  // Everything again from the kept scan paths: onDeactivate of the previous
  // set, then the load and activation as at start-up.
  boost::asio::awaitable<void> hot_reload();

  boost::asio::awaitable<std::vector<ExtensionSummary>> get_loaded_extensions() const;
  // Exact (byte) match of the manifest name, enabled or not.
  boost::asio::awaitable<std::optional<LoadedExtension>> get_extension_by_name(std::string name) const;
  boost::asio::awaitable<std::vector<ResolvedAcpAdapter>> get_acp_adapters() const;
  boost::asio::awaitable<std::vector<ResolvedMcpServer>> get_mcp_servers() const;
  boost::asio::awaitable<std::vector<ResolvedAssistant>> get_assistants() const;
  boost::asio::awaitable<std::vector<ResolvedAgent>> get_agents() const;
  boost::asio::awaitable<std::vector<ResolvedSkill>> get_skills() const;
  boost::asio::awaitable<std::vector<ResolvedTheme>> get_themes() const;
  boost::asio::awaitable<std::vector<ResolvedChannelPlugin>> get_channel_plugins() const;
  boost::asio::awaitable<std::vector<WebuiContribution>> get_webui() const;
  boost::asio::awaitable<std::vector<ResolvedSettingsTab>> get_settings_tabs() const;
  boost::asio::awaitable<std::vector<ResolvedModelProvider>> get_model_providers() const;
  boost::asio::awaitable<ResolvedContributions> get_contributions() const;
  // The translations of the enabled extensions for one locale.
  boost::asio::awaitable<std::map<std::string, I18nTable>> get_i18n_for_locale(std::string locale) const;

  // Switch one extension on or off (no hook runs), recompute the
  // contributions, persist the state and publish "extensions.state-changed".
  // ExtensionNotFound for an unknown name; the state it has already is a
  // successful no-op.
  boost::asio::awaitable<std::expected<void, ExtensionError>> enable_extension(std::string name);
  boost::asio::awaitable<std::expected<void, ExtensionError>> disable_extension(std::string name,
                                                                                std::optional<std::string> reason = {});

  void broadcast_lifecycle_event(std::string_view extension_name, ExtensionSystemEvent event,
                                 std::optional<kalvex::json> data = std::nullopt) const;
  void broadcast_state_changed(std::string_view extension_name, bool enabled) const;

  struct Shared;

 private:
  boost::asio::awaitable<void> run_activation_hooks(std::vector<LoadedExtension>& extensions,
                                                    const StateMap& previous) const;
  boost::asio::awaitable<std::expected<void, ExtensionError>> set_enabled(std::string name, bool enabled,
                                                                          std::optional<std::string> reason);

  std::string app_version_;
  std::shared_ptr<Shared> shared_;
};

// How the hub reports the agents an installed extension contributes, and
// the removal of those of an uninstalled one. The application implements it
// over its agent service.
class AgentContributionSink {
 public:
  virtual ~AgentContributionSink() = default;
  virtual boost::asio::awaitable<std::expected<void, ExtensionError>> sync_extension_agents(
      std::string extension_name, std::string extension_dir, std::vector<ResolvedAcpAdapter> adapters) = 0;
  virtual boost::asio::awaitable<std::expected<void, ExtensionError>> remove_extension_agents(
      std::string extension_name) = 0;
};

}  // namespace kalvexcore_extension
