#include "kalvexcore/app/extension_agents.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-extension/manifest.hpp"
#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {

namespace ext = kalvexcore_extension;

boost::asio::awaitable<std::expected<void, ext::ExtensionError>> ExtensionAgentSink::sync_extension_agents(
    std::string extension_name, std::string extension_dir, std::vector<ext::ResolvedAcpAdapter> adapters) {
  auto done = co_await agents_->sync_extension_agents(std::move(extension_name), std::filesystem::path(extension_dir),
                                                      std::move(adapters));
  if (!done) co_return std::unexpected(ext::ExtensionError::internal(std::move(done.error())));
  co_return std::expected<void, ext::ExtensionError>{};
}

boost::asio::awaitable<std::expected<void, ext::ExtensionError>> ExtensionAgentSink::remove_extension_agents(
    std::string extension_name) {
  auto done = co_await agents_->remove_extension_agents(std::move(extension_name));
  if (!done) co_return std::unexpected(ext::ExtensionError::internal(std::move(done.error())));
  co_return std::expected<void, ext::ExtensionError>{};
}

namespace {

// The adapters of "corlin-extension.json" in the folder (only that name);
// none when it cannot be read or parsed.
std::vector<ext::ResolvedAcpAdapter> manifest_adapters(const std::string& name, const std::string& directory) {
  const std::filesystem::path dir(directory);
  std::ifstream in(dir / ext::loader::kManifestFile, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = ext::manifest::parse_manifest(bytes);
  if (!manifest || !manifest->contributes || manifest->contributes->acp_adapters.empty()) return {};
  return ext::acp_adapter::resolve_acp_adapters(manifest->contributes->acp_adapters, name, dir);
}

}  // namespace

boost::asio::awaitable<void> reconcile_extension_agents(
    const ext::ExtensionRegistry& registry,
    const std::shared_ptr<kalvexcore_ai_agent::services::agent::AgentService>& agents,
    const std::shared_ptr<kalvex::db::IAgentMetadataRepository>& metadata, bool registry_degraded) {
  const auto loaded = co_await registry.get_loaded_extensions();
  std::set<std::string> present;
  for (const auto& e : loaded) {
    present.insert(e.name);
    auto adapters = co_await kalvex::blocking([&e] { return manifest_adapters(e.name, e.directory); });
    if (adapters.empty()) continue;
    auto synced = co_await agents->sync_extension_agents(e.name, std::filesystem::path(e.directory), std::move(adapters));
    if (!synced) {
      log::warn(kRouterTarget, "startup: extension agent sync failed",
                {{"extension", e.name}, {"error", ext::ExtensionError::internal(synced.error()).to_string()}});
    }
  }
  if (registry_degraded || !metadata) co_return;
  auto rows = co_await metadata->list_all();
  if (!rows) co_return;
  std::set<std::string> stale;
  for (const auto& row : *rows) {
    if (row.agent_source != "extension" || !row.agent_source_info) continue;
    auto info = from_json_text<api::AgentSourceInfo>(*row.agent_source_info);
    if (!info || !info->hub_package_id) continue;
    if (!present.contains(*info->hub_package_id)) stale.insert(*info->hub_package_id);
  }
  for (const auto& package : stale) {
    auto removed = co_await agents->remove_extension_agents(package);
    if (removed) {
      log::info(kRouterTarget, "startup: removed stale extension agent rows", {{"package", package}});
    } else {
      log::warn(kRouterTarget, "startup: stale extension agent rows removal failed",
                {{"package", package}, {"error", ext::ExtensionError::internal(removed.error()).to_string()}});
    }
  }
}

}  // namespace kalvex::app
