#pragma once
// The two managed ACP bridge tools: pinned npm packages run on the managed
// Node.js. A tool root is prepared once (activated from the managed
// resources, or installed with npm into a staging project, checked, and
// copied into place) and validated on every use.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/managed_resources_contract.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::acp_tool_runtime {

enum class ManagedAcpToolId { CodexAcp, ClaudeAgentAcp };
inline constexpr std::array<ManagedAcpToolId, 2> kAllTools = {ManagedAcpToolId::CodexAcp, ManagedAcpToolId::ClaudeAgentAcp};

std::string_view slug(ManagedAcpToolId id);            // "codex-acp", "claude-agent-acp"
std::string_view label(ManagedAcpToolId id);           // "Codex ACP", "Claude ACP"
std::string_view pinned_version(ManagedAcpToolId id);  // "1.1.2", "0.58.1"
std::string_view package_name(ManagedAcpToolId id);    // "@agentclientprotocol/..."
std::string_view value_name(ManagedAcpToolId id);      // "CodexAcp", "ClaudeAgentAcp"
std::optional<ManagedAcpToolId> from_slug(std::string_view slug);

struct AcpPlatformSpec {
  std::string key;
  std::string os;
  std::string cpu;
};
std::expected<AcpPlatformSpec, std::string> platform_spec();

struct ManagedAcpToolError {
  std::string message;
  static ManagedAcpToolError io(const std::error_code& ec);
};

struct ManagedAcpToolProgress {
  std::string message;
  std::optional<std::uint16_t> status_code;
  RuntimeStatusPhase phase = RuntimeStatusPhase::Validating;
  std::optional<RuntimeFailureKind> failure_kind;
};
using ManagedAcpToolProgressReporter = std::function<void(ManagedAcpToolProgress)>;

struct ResolvedManagedAcpTool {
  std::string version;
  std::filesystem::path root;
  std::filesystem::path entrypoint;
  std::vector<std::filesystem::path> path_entries;
  ManagedAcpToolId id = ManagedAcpToolId::CodexAcp;

  // node with the entrypoint; PATH gets the tool's entries in front.
  ResolvedCommand command(const node_runtime::ResolvedNodeRuntime& runtime) const;
};

// The tool's own "manifest.json".
struct LocalArtifactManifest {
  std::string entrypoint;
  std::vector<std::string> path_entries;
};
// Two-space indented JSON, "entrypoint" first, no final line break.
std::string serialize_local_manifest(const LocalArtifactManifest& m);

// The keys of an installed package's "package.json" that matter here.
struct InstalledPackageJson {
  std::string name;
  kalvex::json bin;      // null when absent
  kalvex::json exports;  // null when absent
  kalvex::json main;     // null when absent
};
std::expected<InstalledPackageJson, std::string> parse_installed_package_json(std::string_view text);

// ---- layout and validation ----
std::expected<std::filesystem::path, std::string> tool_root(ManagedAcpToolId id, const AcpPlatformSpec& platform);
std::filesystem::path bundle_tool_root(const std::filesystem::path& output_dir, ManagedAcpToolId id,
                                       const AcpPlatformSpec& platform);
std::expected<LocalArtifactManifest, ManagedAcpToolError> read_local_manifest(const std::filesystem::path& root);
std::expected<void, std::string> validate_bridge_entrypoint(const std::filesystem::path& root,
                                                            const LocalArtifactManifest& manifest);
std::expected<std::filesystem::path, std::string> platform_binary_relative_path(ManagedAcpToolId id,
                                                                               std::string_view platform_key);
std::expected<void, std::string> validate_platform_binary(ManagedAcpToolId id, const std::filesystem::path& root,
                                                          const AcpPlatformSpec& platform);
std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(
    ManagedAcpToolId id, const std::filesystem::path& root, const ManagedAcpToolProgressReporter* reporter);

void emit_progress(const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolProgress event);
std::pair<RuntimeFailureKind, std::optional<std::uint16_t>> classify_failure(std::string_view message);
// Reports the classified failure and answers the text unchanged.
std::string report_failure(std::string message, const ManagedAcpToolProgressReporter* reporter);
std::string unavailable_error(ManagedAcpToolId id, const std::filesystem::path& root);
std::pair<bool, std::string> probe_managed_acp_tool_supported(ManagedAcpToolId id);
std::string normalize_slashes(const std::filesystem::path& p);

std::expected<managed_resources_contract::ManagedAcpToolResourceContract, std::string>
managed_acp_tool_contract_for_export(ManagedAcpToolId id, const std::filesystem::path& output_root,
                                     const ResolvedManagedAcpTool& tool);

// ---- staging and activation ----
std::filesystem::path package_root(const std::filesystem::path& root, std::string_view package);
std::filesystem::path package_json_path(const std::filesystem::path& root, std::string_view package);
std::expected<std::string, std::string> resolve_package_bin_entry(std::string_view package, const kalvex::json& bin);
std::expected<LocalArtifactManifest, std::string> build_local_artifact_manifest(ManagedAcpToolId id,
                                                                               const std::filesystem::path& project);
std::expected<std::filesystem::path, std::string> prepare_staging_root(ManagedAcpToolId id, const AcpPlatformSpec& platform);
std::filesystem::path bundle_prepare_staging_root(ManagedAcpToolId id, const AcpPlatformSpec& platform,
                                                  const std::filesystem::path& output_dir);
std::expected<void, ManagedAcpToolError> write_dev_package_json(const std::filesystem::path& dir);

struct NoLocalSource {};
using ActivationOutcome = std::variant<NoLocalSource, ResolvedManagedAcpTool, std::string>;
boost::asio::awaitable<ActivationOutcome> activate_local_tool_source(ManagedAcpToolId id, AcpPlatformSpec platform,
                                                                    std::filesystem::path root,
                                                                    const ManagedAcpToolProgressReporter* reporter);

// ---- package checks ----
struct PackageSmokeTarget {
  enum class Kind { Module, Bin };
  Kind kind = Kind::Module;
  std::filesystem::path file;
};
std::expected<PackageSmokeTarget, std::string> resolve_package_smoke_target(const std::filesystem::path& root,
                                                                           const InstalledPackageJson& pkg);
boost::asio::awaitable<std::expected<void, std::string>> validate_package_smoke(
    std::filesystem::path root, ManagedAcpToolId id, node_runtime::ResolvedNodeRuntime runtime);
boost::asio::awaitable<std::expected<void, std::string>> validate_dependency_tree(
    std::filesystem::path root, std::filesystem::path npm_cache, node_runtime::ResolvedNodeRuntime runtime,
    ManagedAcpToolId id);
// The detail of a failed run: trimmed stderr, "; stdout: " and trimmed
// stdout when both have text, or stdout when stderr is empty.
std::string run_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);

// ---- preparation with npm ----
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_local_tool_source_to_root(
    ManagedAcpToolId id, node_runtime::ResolvedNodeRuntime runtime, std::filesystem::path staging,
    std::filesystem::path target, AcpPlatformSpec platform);
boost::asio::awaitable<std::expected<bool, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolId id, AcpPlatformSpec platform);
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_managed_acp_tool_to_root(
    std::filesystem::path output_root, ManagedAcpToolId id);

// ---- the one entry for the rest of the system ----
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> ensure_managed_acp_tool_with_reporter(
    ManagedAcpToolId id, const ManagedAcpToolProgressReporter* reporter);

// ---- doctor ----
DoctorRow doctor_row(ManagedAcpToolId id);
std::vector<DoctorRow> doctor_snapshot();

}  // namespace kalvexcore_runtime::acp_tool_runtime
