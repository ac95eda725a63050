#pragma once
// Agents contributed by installed extensions: where an adapter's executable
// is (never outside the extension unless the adapter may use the host's
// PATH), the id and the catalogue row of each adapter. The sync and removal
// themselves are members of AgentService.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/extension.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvexcore_ai_agent::services::extension_agents {

inline constexpr std::string_view kExtensionAgentsTarget = "kalvexcore_ai_agent::services::extension_agents";
inline constexpr std::int64_t kExtensionSortOrder = 2000;
inline constexpr const char* kInstallDirEnv = "KALVEX_AGENT_INSTALL_DIR";

// The adapter's executable: cli_command, then default_cli_path. Without the
// host flag a path must stay inside the install directory, both with ".."
// resolved and with links followed (extensions are downloaded code).
std::optional<std::filesystem::path> resolve_cli_path(const std::filesystem::path& install_dir,
                                                      const kalvex::api::ExtAcpAdapter& adapter);

// For a host-path adapter whose program resolve_cli_path did not find: the
// command as configured (an absolute path or a bare name, trimmed), under
// which the registry reports it missing and probes it again at every start.
// Nothing for packaged adapters and for relative paths.
std::optional<std::filesystem::path> unresolved_host_command(const kalvex::api::ExtAcpAdapter& adapter);

// "ext:<extension>:<adapter>", nothing escaped.
std::string extension_agent_id(std::string_view extension, std::string_view adapter_id);

// The file name of a path (invalid UTF-8 replaced); empty when it has none.
std::string first_token(const std::filesystem::path& path);

// The row of one adapter whose executable is `command`. Catalogues the
// adapter does not declare come from the stored row, when there is one.
// Failures are the texts the sync reports.
std::expected<kalvex::db::UpsertAgentMetadataParams, std::string> extension_row_params(
    std::string_view extension, const std::filesystem::path& install_dir, const kalvex::api::ExtAcpAdapter& adapter,
    const std::filesystem::path& command, const std::optional<kalvex::db::AgentMetadataRow>& existing);

}  // namespace kalvexcore_ai_agent::services::extension_agents
