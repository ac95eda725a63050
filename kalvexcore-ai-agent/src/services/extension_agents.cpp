#include "kalvexcore-ai-agent/services/extension_agents.hpp"

#include <algorithm>
#include <system_error>

#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvexcore_ai_agent::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace extension_agents {
namespace {

// Component-wise: "/ext/a" is not under "/ext/ab".
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool confined(const fs::path& path, const fs::path& install_dir) {
  if (!lies_under(path.lexically_normal(), install_dir.lexically_normal())) return false;
  // Links are followed too: a link inside the extension may point anywhere.
  std::error_code ec;
  const auto real = fs::canonical(path, ec);
  if (ec) return true;  // nothing there: the existence test refuses it
  const auto real_root = fs::canonical(install_dir, ec);
  return !ec && lies_under(real, real_root);
}

std::optional<fs::path> candidate_path(const fs::path& install_dir, const std::string& text, bool host_path) {
  const fs::path as_path(text);
  if (as_path.is_absolute()) return as_path;
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return install_dir / as_path;
  if (host_path) {
    if (auto found = kalvexcore_runtime::resolver::resolve_command_path(text)) return *found;
  }
  return install_dir / "node_modules" / ".bin" / as_path;
}

kalvex::json modes_object(const std::vector<kalvex::api::ExtModeDecl>& modes) {
  kalvex::json list = kalvex::json::array();
  for (const auto& m : modes) {
    list.push_back({{"description", m.description ? kalvex::json(*m.description) : kalvex::json(nullptr)},
                    {"id", m.id},
                    {"name", m.name}});
  }
  return {{"available_modes", std::move(list)}, {"current_mode_id", modes.front().id}};
}

template <class F>
std::expected<std::string, std::string> encode_extension_column(const char* what, F&& encode) {
  try {
    return encode();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode ") + what + ": " + e.what());
  }
}

}  // namespace

std::optional<fs::path> resolve_cli_path(const fs::path& install_dir, const kalvex::api::ExtAcpAdapter& adapter) {
  const bool host_path = adapter.cli_host_path.value_or(false);
  for (const auto* candidate : {&adapter.cli_command, &adapter.default_cli_path}) {
    if (!*candidate || kalvex::text::is_blank(**candidate)) continue;
    auto path = candidate_path(install_dir, **candidate, host_path);
    if (!path) continue;
    if (!host_path && !confined(*path, install_dir)) {
      kalvex::log::warn(kExtensionAgentsTarget, "extension_agents: CLI path escapes extension root; rejecting",
                        {{"path", kalvex::text::lossy_utf8(path->string())}});
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(*path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> unresolved_host_command(const kalvex::api::ExtAcpAdapter& adapter) {
  if (!adapter.cli_host_path.value_or(false)) return std::nullopt;
  for (const auto* candidate : {&adapter.cli_command, &adapter.default_cli_path}) {
    if (!*candidate) continue;
    const auto text = kalvex::text::trim(**candidate);
    if (text.empty()) continue;
    const fs::path named{std::string(text)};
    // Only what the registry can look for again: an absolute path or a bare name.
    if (named.is_absolute() || text.find_first_of("/\\") == std::string_view::npos) return named;
  }
  return std::nullopt;
}

std::string extension_agent_id(std::string_view extension, std::string_view adapter_id) {
  return "ext:" + std::string(extension) + ":" + std::string(adapter_id);
}

std::string first_token(const fs::path& path) {
  if (!path.has_filename()) return {};
  const auto name = path.filename();
  if (name == "..") return {};
  return kalvex::text::lossy_utf8(name.string());
}

std::expected<kalvex::db::UpsertAgentMetadataParams, std::string> extension_row_params(
    std::string_view extension, const fs::path& install_dir, const kalvex::api::ExtAcpAdapter& adapter,
    const fs::path& command, const std::optional<kalvex::db::AgentMetadataRow>& existing) {
  kalvex::db::UpsertAgentMetadataParams p;
  auto args = encode_extension_column("acp args", [&] { return kalvex::to_json_text(adapter.acp_args); });
  if (!args) return std::unexpected(std::move(args.error()));
  auto env = encode_extension_column("env", [&] {
    kalvex::json list = kalvex::json::array();
    for (const auto& [name, value] : adapter.env) list.push_back({{"name", name}, {"value", value}});
    list.push_back({{"name", kInstallDirEnv}, {"value", kalvex::text::lossy_utf8(install_dir.string())}});
    return list.dump();
  });
  if (!env) return std::unexpected(std::move(env.error()));
  auto info = encode_extension_column("source info", [&] {
    kalvex::api::AgentSourceInfo source;
    source.binary_name = first_token(command);
    source.hub_package_id = std::string(extension);
    source.node_runtime = adapter.node_runtime;
    return kalvex::to_json_text(source);
  });
  if (!info) return std::unexpected(std::move(info.error()));
  if (!adapter.models.empty()) {
    auto models = encode_extension_column("models", [&] { return kalvex::to_json_text(adapter.models); });
    if (!models) return std::unexpected(std::move(models.error()));
    p.available_models = std::move(*models);
  } else if (existing) {
    p.available_models = existing->available_models;
  }
  if (adapter.model_selection) {
    auto selection =
        encode_extension_column("model selection", [&] { return kalvex::to_json_text(*adapter.model_selection); });
    if (!selection) return std::unexpected(std::move(selection.error()));
    p.model_selection = std::move(*selection);
  }
  if (!adapter.modes.empty()) {
    auto modes = encode_extension_column("modes", [&] { return modes_object(adapter.modes).dump(); });
    if (!modes) return std::unexpected(std::move(modes.error()));
    p.available_modes = std::move(*modes);
  } else if (existing) {
    p.available_modes = existing->available_modes;
  }
  if (adapter.skills_dirs) {
    auto dirs = encode_extension_column("skills_dirs", [&] { return kalvex::to_json_text(*adapter.skills_dirs); });
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    p.native_skills_dirs = std::move(*dirs);
  }
  if (existing) {
    p.config_options = existing->config_options;
    p.available_commands = existing->available_commands;
  }
  p.id = extension_agent_id(extension, adapter.id);
  p.icon = adapter.avatar;
  p.name = std::string(kalvex::text::trim(adapter.name));
  p.description = adapter.description;
  p.backend = adapter.id;
  p.agent_type = "acp";
  p.agent_source = "extension";
  p.agent_source_info = std::move(*info);
  p.enabled = true;
  p.command = kalvex::text::lossy_utf8(command.string());
  p.args = std::move(*args);
  p.env = std::move(*env);
  if (adapter.yolo_mode && adapter.yolo_mode->is_string()) p.yolo_id = adapter.yolo_mode->get<std::string>();
  p.sort_order = kExtensionSortOrder;
  return p;
}

}  // namespace extension_agents

namespace agent {

asio::awaitable<std::expected<void, std::string>> AgentService::sync_extension_agents(
    std::string extension, fs::path install_dir, std::vector<kalvex::api::ResolvedAcpAdapter> adapters) const {
  using namespace extension_agents;
  auto& repo = *registry_->repository();
  for (const auto& adapter : adapters) {
    auto command = resolve_cli_path(install_dir, adapter);
    if (!command) {
      auto named = unresolved_host_command(adapter);
      if (!named) {
        kalvex::log::warn(kExtensionAgentsTarget, "extension_agents: no packaged CLI resolved; skipping adapter",
                          {{"extension", extension}, {"adapter_id", adapter.id}});
        continue;
      }
      // A program of the user's own (a local engine) that is not there now is
      // registered as named: the catalogue lists it as missing with the
      // command it looked for, and probes it again at every start.
      kalvex::log::warn(kExtensionAgentsTarget, "extension_agents: host CLI not found; registered as unavailable",
                        {{"extension", extension},
                         {"adapter_id", adapter.id},
                         {"command", kalvex::text::lossy_utf8(named->string())}});
      command = std::move(named);
    }
    const auto id = extension_agent_id(extension, adapter.id);
    // A failed read only costs the inherited catalogues.
    std::optional<kalvex::db::AgentMetadataRow> existing;
    if (auto stored = co_await repo.get(id); stored && *stored) existing = std::move(**stored);
    auto params = extension_row_params(extension, install_dir, adapter, *command, existing);
    if (!params) co_return std::unexpected(std::move(params.error()));
    auto written = co_await repo.upsert(std::move(*params));
    if (!written) co_return std::unexpected("repo.upsert: " + written.error().message());
    auto reloaded = co_await registry_->reload_one(id);
    if (!reloaded) co_return std::unexpected("registry reload: " + reloaded.error().text());
    kalvex::log::info(kExtensionAgentsTarget, "extension_agents: agent registered",
                      {{"extension", extension},
                       {"adapter_id", adapter.id},
                       {"agent_id", id},
                       {"command", kalvex::text::lossy_utf8(command->string())}});
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> AgentService::remove_extension_agents(std::string extension) const {
  using namespace extension_agents;
  auto& repo = *registry_->repository();
  auto rows = co_await repo.find_by_source_and_package("extension", extension);
  if (!rows) co_return std::unexpected("repo.find: " + rows.error().message());
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  auto deleted = co_await repo.delete_by_source_and_package("extension", extension);
  if (!deleted) co_return std::unexpected("repo.delete: " + deleted.error().message());
  for (const auto& id : ids) {
    if (auto reloaded = co_await registry_->reload_one(id); !reloaded) {
      kalvex::log::warn(kExtensionAgentsTarget, "extension_agents: registry reload failed after removal",
                        {{"agent_id", id}, {"error", reloaded.error().text()}});
    }
  }
  if (!ids.empty()) {
    kalvex::log::info(kExtensionAgentsTarget, "extension_agents: agent rows removed",
                      {{"extension", extension}, {"removed", static_cast<std::int64_t>(ids.size())}});
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace agent
}  // namespace kalvexcore_ai_agent::services
