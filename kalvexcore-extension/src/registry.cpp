// The registry: start-up load, hot reload, enable and disable, accessors.
#include "kalvexcore-extension/registry.hpp"

#include <algorithm>
#include <unordered_map>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvexcore_extension {

namespace asio = boost::asio;
namespace log = kalvex::log;
using kalvex::json;

namespace {

constexpr std::string_view kRegistryTarget = "kalvexcore_extension::registry";

struct RegistryInner {
  std::vector<LoadedExtension> extensions;
  ResolvedContributions contributions;
  std::vector<ScanPath> scan_paths;
};

}  // namespace

struct ExtensionRegistry::Shared {
  std::shared_ptr<ExtensionStateStore> store;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster;
  RegistrySettings settings;
  // Guards `inner`; never held across a hook, a file read or the store.
  mutable kalvexcore_runtime::AsyncRwLock lock;
  RegistryInner inner;
  // Initialisation, hot reload, enable and disable run one at a time, so a
  // change always starts from the content the previous one left and hands
  // its states to the store in the same order.
  kalvexcore_runtime::AsyncMutex change_mu;
};

namespace registry_helpers {

LoadResult load_and_validate(const std::vector<ScanPath>& roots, std::string_view app_version) {
  auto all = loader::load_all(roots);
  log::debug(kRegistryTarget, "loaded extension manifests", {{"count", all.size()}});
  auto compatible = loader::filter_by_engine_compatibility(std::move(all), app_version);
  log::debug(kRegistryTarget, "after engine compatibility filter", {{"count", compatible.size()}});
  LoadResult out;
  out.validation = dependency::validate_dependencies(compatible);
  std::unordered_map<std::string, LoadedExtension> by_name;
  for (auto& e : compatible) {
    std::string name = e.manifest.name;
    by_name.emplace(std::move(name), std::move(e));
  }
  for (const auto& name : out.validation.load_order) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    out.extensions.push_back(std::move(it->second));
    by_name.erase(it);
  }
  std::vector<LoadedExtension> rest;
  for (auto& [name, e] : by_name) rest.push_back(std::move(e));
  std::sort(rest.begin(), rest.end(),
            [](const LoadedExtension& a, const LoadedExtension& b) { return a.manifest.name < b.manifest.name; });
  for (auto& e : rest) out.extensions.push_back(std::move(e));
  log::debug(kRegistryTarget, "after dependency sort", {{"count", out.extensions.size()}});
  return out;
}

std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions, const StateMap& states) {
  if (states.empty()) return extensions;
  for (auto& e : extensions) {
    auto it = states.find(e.manifest.name);
    if (it == states.end()) continue;
    e.state.enabled = it->second.enabled;
    e.state.installed_at = it->second.installed_at;
    e.state.activated_at = it->second.activated_at;
  }
  return extensions;
}

StateMap build_state_map(const std::vector<LoadedExtension>& extensions) {
  StateMap out;
  for (const auto& e : extensions) out[e.state.name] = e.state;
  return out;
}

ExtensionSummary to_summary(const LoadedExtension& e) {
  ExtensionSummary s;
  s.name = e.manifest.name;
  s.version = e.manifest.version;
  s.directory = e.directory;
  s.display_name = e.manifest.display_name;
  s.description = e.manifest.description;
  s.enabled = e.state.enabled;
  s.source = e.source;
  return s;
}

asio::awaitable<void> run_deactivation_hooks(const std::vector<LoadedExtension>& previous, HookLimits limits) {
  for (const auto& e : previous) {
    if (!e.state.enabled) continue;
    auto script = lifecycle::resolve_hook_path(e.manifest, LifecycleHook::Deactivate);
    if (!script) continue;
    auto done = co_await lifecycle::execute_hook(e.manifest.name, e.directory, std::move(*script),
                                                 LifecycleHook::Deactivate, limits);
    if (!done) {
      log::warn(kRegistryTarget, "onDeactivate hook failed during hot reload",
                {{"extension", e.manifest.name}, {"error", done.error().to_string()}});
    }
  }
}

}  // namespace registry_helpers

ExtensionRegistry::ExtensionRegistry(std::shared_ptr<ExtensionStateStore> store,
                                     std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                                     std::string app_version, RegistrySettings settings)
    : app_version_(std::move(app_version)), shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  shared_->broadcaster = std::move(broadcaster);
  shared_->settings = settings;
}

const std::shared_ptr<ExtensionStateStore>& ExtensionRegistry::state_store() const { return shared_->store; }

void ExtensionRegistry::broadcast_lifecycle_event(std::string_view extension_name, ExtensionSystemEvent event,
                                                  std::optional<json> data) const {
  if (!shared_->broadcaster) return;
  ExtensionLifecyclePayload payload;
  payload.extension_name = std::string(extension_name);
  payload.event = event;
  payload.timestamp = kalvex::timestamp::now_ms();
  payload.data = std::move(data);
  shared_->broadcaster->broadcast(
      kalvex::realtime::WebSocketMessage::create(kLifecycleEventName, kalvex::to_json_value(payload)));
}

void ExtensionRegistry::broadcast_state_changed(std::string_view extension_name, bool enabled) const {
  if (!shared_->broadcaster) return;
  json data = json::object();
  data["name"] = std::string(extension_name);
  data["enabled"] = enabled;
  shared_->broadcaster->broadcast(kalvex::realtime::WebSocketMessage::create(kStateChangedEventName, std::move(data)));
}

asio::awaitable<void> ExtensionRegistry::run_activation_hooks(std::vector<LoadedExtension>& extensions,
                                                              const StateMap& previous) const {
  const std::int64_t now = kalvex::timestamp::now_ms();
  const HookLimits limits = shared_->settings.hooks;
  for (auto& e : extensions) {
    if (!e.state.enabled) continue;
    if (e.manifest.lifecycle) {
      const auto before = previous.find(e.manifest.name);
      if (before == previous.end() || before->second.last_version != e.manifest.version) {
        if (auto script = lifecycle::resolve_hook_path(e.manifest, LifecycleHook::Install)) {
          auto done = co_await lifecycle::execute_hook(e.manifest.name, e.directory, std::move(*script),
                                                       LifecycleHook::Install, limits);
          if (!done) {
            log::warn(kRegistryTarget, "onInstall hook failed, continuing",
                      {{"extension", e.manifest.name}, {"error", done.error().to_string()}});
          }
        }
      }
      if (auto script = lifecycle::resolve_hook_path(e.manifest, LifecycleHook::Activate)) {
        auto done = co_await lifecycle::execute_hook(e.manifest.name, e.directory, std::move(*script),
                                                     LifecycleHook::Activate, limits);
        if (!done) {
          log::warn(kRegistryTarget, "onActivate hook failed, continuing",
                    {{"extension", e.manifest.name}, {"error", done.error().to_string()}});
        }
      }
    }
    e.state.activated_at = now;
    if (!e.state.installed_at) e.state.installed_at = now;
    broadcast_lifecycle_event(e.manifest.name, ExtensionSystemEvent::ExtensionActivated);
  }
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::initialize_with_scan_paths(
    std::vector<ScanPath> roots) {
  auto change = co_await shared_->change_mu.lock();
  log::info(kRegistryTarget, "initializing extension registry");
  log::debug(kRegistryTarget, "resolved scan paths", {{"count", roots.size()}});
  auto loaded = co_await kalvex::blocking(
      [&] { return registry_helpers::load_and_validate(roots, app_version_); });
  auto states = co_await shared_->store->load();
  if (!states) co_return std::unexpected(std::move(states.error()));
  auto list = registry_helpers::merge_persisted_states(std::move(loaded.extensions), *states);
  co_await run_activation_hooks(list, *states);
  auto contributions = co_await kalvex::blocking([&list] { return resolvers::resolve_all_contributions(list); });
  co_await shared_->store->set_all(registry_helpers::build_state_map(list));
  {
    auto w = co_await shared_->lock.write();
    shared_->inner.extensions = std::move(list);
    shared_->inner.contributions = std::move(contributions);
    shared_->inner.scan_paths = std::move(roots);
  }
  if (!loaded.validation.issues.empty()) {
    log::warn(kRegistryTarget, "dependency validation found issues", {{"issues", loaded.validation.issues.size()}});
  }
  log::info(kRegistryTarget, "extension registry initialized");
  co_return std::expected<void, ExtensionError>{};
}

asio::awaitable<void> ExtensionRegistry::hot_reload() {
  auto change = co_await shared_->change_mu.lock();
  log::info(kRegistryTarget, "hot-reloading extension registry");
  std::vector<LoadedExtension> previous;
  std::vector<ScanPath> roots;
  {
    auto r = co_await shared_->lock.read();
    previous = shared_->inner.extensions;
    roots = shared_->inner.scan_paths;
  }
  co_await registry_helpers::run_deactivation_hooks(previous, shared_->settings.hooks);
  auto loaded = co_await kalvex::blocking(
      [&] { return registry_helpers::load_and_validate(roots, app_version_); });
  const StateMap states = co_await shared_->store->get_all();
  auto list = registry_helpers::merge_persisted_states(std::move(loaded.extensions), states);
  co_await run_activation_hooks(list, states);
  auto contributions = co_await kalvex::blocking([&list] { return resolvers::resolve_all_contributions(list); });
  co_await shared_->store->set_all(registry_helpers::build_state_map(list));
  {
    auto w = co_await shared_->lock.write();
    shared_->inner.extensions = std::move(list);
    shared_->inner.contributions = std::move(contributions);
  }
  broadcast_lifecycle_event("registry", ExtensionSystemEvent::RegistryReloaded);
  log::info(kRegistryTarget, "extension registry hot-reloaded");
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::set_enabled(std::string name, bool enabled,
                                                                                    std::optional<std::string> reason) {
  auto change = co_await shared_->change_mu.lock();
  std::vector<LoadedExtension> list;
  {
    auto r = co_await shared_->lock.read();
    list = shared_->inner.extensions;
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const LoadedExtension& e) { return e.manifest.name == name; });
  if (it == list.end()) co_return std::unexpected(ExtensionError::extension_not_found(name));
  if (it->state.enabled == enabled) {
    log::debug(kRegistryTarget, enabled ? "extension already enabled" : "extension already disabled",
               {{"name", name}});
    co_return std::expected<void, ExtensionError>{};
  }
  it->state.enabled = enabled;
  if (enabled) it->state.activated_at = kalvex::timestamp::now_ms();
  ExtensionState changed = it->state;
  auto contributions = co_await kalvex::blocking([&list] { return resolvers::resolve_all_contributions(list); });
  {
    auto w = co_await shared_->lock.write();
    shared_->inner.extensions = std::move(list);
    shared_->inner.contributions = std::move(contributions);
  }
  // Still inside the change: the next enable or disable hands its state over
  // after this one, so the store ends with the last change applied.
  co_await shared_->store->set(std::move(changed));
  broadcast_state_changed(name, enabled);
  if (enabled) {
    log::info(kRegistryTarget, "extension enabled", {{"name", name}});
  } else if (reason) {
    log::info(kRegistryTarget, "extension disabled", {{"name", name}, {"reason", *reason}});
  } else {
    log::info(kRegistryTarget, "extension disabled", {{"name", name}});
  }
  co_return std::expected<void, ExtensionError>{};
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::enable_extension(std::string name) {
  co_return co_await set_enabled(std::move(name), true, std::nullopt);
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::disable_extension(
    std::string name, std::optional<std::string> reason) {
  co_return co_await set_enabled(std::move(name), false, std::move(reason));
}

asio::awaitable<std::vector<ExtensionSummary>> ExtensionRegistry::get_loaded_extensions() const {
  auto r = co_await shared_->lock.read();
  std::vector<ExtensionSummary> out;
  out.reserve(shared_->inner.extensions.size());
  for (const auto& e : shared_->inner.extensions) out.push_back(registry_helpers::to_summary(e));
  co_return out;
}

asio::awaitable<std::optional<LoadedExtension>> ExtensionRegistry::get_extension_by_name(std::string name) const {
  auto r = co_await shared_->lock.read();
  for (const auto& e : shared_->inner.extensions) {
    if (e.manifest.name == name) co_return e;
  }
  co_return std::nullopt;
}

asio::awaitable<ResolvedContributions> ExtensionRegistry::get_contributions() const {
  auto r = co_await shared_->lock.read();
  co_return shared_->inner.contributions;
}

#define KALVEX_REGISTRY_LIST(fn, member, Type)                         \
  asio::awaitable<std::vector<Type>> ExtensionRegistry::fn() const {  \
    auto r = co_await shared_->lock.read();                           \
    co_return shared_->inner.contributions.member;                    \
  }
KALVEX_REGISTRY_LIST(get_acp_adapters, acp_adapters, ResolvedAcpAdapter)
KALVEX_REGISTRY_LIST(get_mcp_servers, mcp_servers, ResolvedMcpServer)
KALVEX_REGISTRY_LIST(get_assistants, assistants, ResolvedAssistant)
KALVEX_REGISTRY_LIST(get_agents, agents, ResolvedAgent)
KALVEX_REGISTRY_LIST(get_skills, skills, ResolvedSkill)
KALVEX_REGISTRY_LIST(get_themes, themes, ResolvedTheme)
KALVEX_REGISTRY_LIST(get_channel_plugins, channel_plugins, ResolvedChannelPlugin)
KALVEX_REGISTRY_LIST(get_webui, webui, WebuiContribution)
KALVEX_REGISTRY_LIST(get_settings_tabs, settings_tabs, ResolvedSettingsTab)
KALVEX_REGISTRY_LIST(get_model_providers, model_providers, ResolvedModelProvider)
#undef KALVEX_REGISTRY_LIST

asio::awaitable<std::map<std::string, I18nTable>> ExtensionRegistry::get_i18n_for_locale(std::string locale) const {
  std::vector<LoadedExtension> list;
  {
    auto r = co_await shared_->lock.read();
    list = shared_->inner.extensions;
  }
  // Read from the copy, on the blocking pool: the same content the lock
  // guarded, without holding it across the file reads.
  co_return co_await kalvex::blocking([&list, &locale] { return resolvers::resolve_i18n_for_all(list, locale); });
}

}  // namespace kalvexcore_extension
