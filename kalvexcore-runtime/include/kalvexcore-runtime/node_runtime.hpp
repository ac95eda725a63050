#pragma once
// node, npm and npx always come from the managed Node.js runtime: a pinned
// release that the server installs under its own runtime directory (copied
// from the managed resources in bundled mode, downloaded otherwise) and keeps
// in a process-wide cache that is proven again on every use.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-runtime/http_client.hpp"
#include "kalvexcore-runtime/semver.hpp"
#include "kalvexcore-runtime/types.hpp"

namespace kalvexcore_runtime::node_runtime {

enum class NodeRuntimeSource { Bundled, Managed };
std::string_view to_string(NodeRuntimeSource s);  // "bundled" / "managed"

struct ResolvedNodeRuntime {
  std::filesystem::path root;
  std::filesystem::path node;
  std::filesystem::path npm_program;
  std::vector<std::string> npm_args;
  std::filesystem::path npx_program;
  std::vector<std::string> npx_args;
  EnvList env;
  semver::Version version;
  NodeRuntimeSource source = NodeRuntimeSource::Managed;

  ResolvedCommand npm_command() const;
  ResolvedCommand npx_command() const;
  // Requirement text such as ">=18 <25"; errors read
  // "invalid node runtime requirement '{}': {}".
  std::expected<bool, std::string> satisfies(std::string_view requirement) const;
};

// One message, shown unchanged.
struct NodeRuntimeError {
  std::string message;
  static NodeRuntimeError io_system(const std::error_code& ec);
};

struct NodeRuntimeProgress {
  std::string message;
  std::optional<std::uint16_t> status_code;
  RuntimeStatusPhase phase = RuntimeStatusPhase::Validating;
  std::optional<RuntimeFailureKind> failure_kind;
};

// A sink for progress; operations take it borrowed and optional (nullptr:
// events are dropped). Reporting never fails the operation.
using NodeRuntimeProgressReporter = std::function<void(NodeRuntimeProgress)>;

enum class NodeTool { Node, Npm, Npx };
std::string_view to_string(NodeTool t);  // "Node", "Npm", "Npx"

struct RuntimeCommandProbe {
  enum class Kind { ExplicitPath, PathLookup, ManagedTool };
  Kind kind = Kind::PathLookup;
  std::string text;  // the trimmed command (the path, the name, or the tool name)
  NodeTool tool = NodeTool::Node;
  friend bool operator==(const RuntimeCommandProbe&, const RuntimeCommandProbe&) = default;
};

RuntimeCommandProbe probe_runtime_command(std::string_view command);

std::expected<semver::Version, NodeRuntimeError> parse_version_output(std::string_view output, std::string_view label);

// Runs the command with "--version" (no time limit) and parses what it prints.
boost::asio::awaitable<std::expected<semver::Version, std::string>> command_version(ResolvedCommand cmd,
                                                                                   std::string label);

// The cached runtime, validated again; none when empty or no longer valid.
boost::asio::awaitable<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(
    const NodeRuntimeProgressReporter* reporter);

// The managed runtime, installed when needed.
boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> ensure_node_runtime_with_reporter(
    const NodeRuntimeProgressReporter* reporter);

// A configured command text made runnable: an explicit path as given (when
// it exists), "node"/"npm"/"npx" from the managed runtime, any other name
// from PATH.
boost::asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command_with_reporter(
    std::string command, const NodeRuntimeProgressReporter* reporter);
boost::asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command(std::string command);

namespace system {
ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime);
}

void log_runtime_selected(const ResolvedNodeRuntime& runtime);
void emit_runtime_ready(const NodeRuntimeProgressReporter* reporter, const ResolvedNodeRuntime& runtime);

// The three rows node, npm, npx of the doctor's "node runtime" block.
std::vector<DoctorRow> doctor_snapshot();

// Empties the process-wide cache (tests that swap runtime roots use it).
void reset_managed_runtime_cache_for_tests();

}  // namespace kalvexcore_runtime::node_runtime

namespace kalvexcore_runtime::node_runtime::managed {

struct PlatformSpec {
  std::string node_platform;
  std::string archive_extension;
  std::string platform_key;
  std::string executable;  // "bin/node"
  // "node-v<pinned version>-<node platform>"
  std::string directory_name() const;
};

std::expected<PlatformSpec, NodeRuntimeError> platform_spec();
// ("managed node runtime supported (<key>)", true) on a supported build.
std::pair<std::string, bool> probe_support();

std::filesystem::path managed_npm_package_bin_dir_for_layout(const std::filesystem::path& root);
std::filesystem::path default_npm_prefix(const std::filesystem::path& root);
std::expected<std::pair<std::filesystem::path, std::vector<std::string>>, NodeRuntimeError> resolve_managed_entrypoint(
    const std::filesystem::path& root, const std::filesystem::path& node, std::string_view tool);

// The runtime of a Node root with the npm support entries it needs created
// and its isolated npm environment; version 0.0.0.
std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(const std::filesystem::path& root,
                                                                       NodeRuntimeSource source);
// The same checks without writing anything; empty environment.
std::expected<ResolvedNodeRuntime, NodeRuntimeError> probe_runtime_root(const std::filesystem::path& root,
                                                                        NodeRuntimeSource source);
// A local runtime that is already there (bundled copy first, then the one in
// the runtime cache); never downloads or runs anything.
std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime();

void emit_progress(const NodeRuntimeProgressReporter* reporter, NodeRuntimeProgress event);

std::pair<RuntimeFailureKind, std::optional<std::uint16_t>> classify_error(std::string_view message);
NodeRuntimeError install_error(std::string message, const NodeRuntimeProgressReporter* reporter);
NodeRuntimeError validation_error(std::string message, const NodeRuntimeProgressReporter* reporter);
NodeRuntimeError combined_retry_error(const NodeRuntimeError& first, const NodeRuntimeError& second,
                                      const NodeRuntimeProgressReporter* reporter);

// Builds the runtime of the directory and proves it by running node, npm and
// npx with "--version"; the version is the one node reported.
boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    const NodeRuntimeProgressReporter* reporter, std::filesystem::path directory);

// Under the install lock file: an install already there, else the bundled
// copy (bundled mode), else a download; validated, with one re-download
// after a failed validation of a download.
boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> install_and_validate_with_reporter(
    const NodeRuntimeProgressReporter* reporter);

// ---- download ----

// Settings of the archive download. The defaults are the pinned values; the
// digest can be replaced (for a mirror that serves another build of the
// archive, or in tests).
struct DownloadSettings {
  std::string expected_sha256;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds overall_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds chunk_timeout{std::chrono::seconds(30)};
};
DownloadSettings default_download_settings();
DownloadSettings download_settings();
void set_download_settings(DownloadSettings settings);

// The official distribution base and its public mirror.
inline constexpr std::string_view kOfficialDistBase = "https://nodejs.org/dist";
inline constexpr std::string_view kOfficialDistHost = "nodejs.org";
inline constexpr std::string_view kMirrorDistBase = "https://npmmirror.com/mirrors/node";

std::vector<std::string> node_dist_bases();

struct ManagedNodeDownloadSource {
  std::string url;
  std::string source;
  std::optional<std::string> sha256;
  static ManagedNodeDownloadSource from_base(std::string_view base, const PlatformSpec& spec);
};

std::filesystem::path archive_download_path(const std::filesystem::path& node_root, const PlatformSpec& spec);
std::filesystem::path install_lock_path(const std::filesystem::path& node_root);

std::string http_step_error(std::string_view step, std::string_view url, const http_client::HttpError& error);
std::string timeout_error(std::string_view step, std::string_view url, std::uint64_t seconds);
std::string download_progress_message(std::string_view url, std::uint64_t downloaded,
                                      std::optional<std::uint64_t> total);

std::expected<void, NodeRuntimeError> verify_archive_checksum(const std::filesystem::path& archive,
                                                              std::string_view expected_hex);
std::expected<void, NodeRuntimeError> extract_tar_gz(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination);
std::expected<void, NodeRuntimeError> extract_zip(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination);

// The cross-process install lock (flock on the lock file). Waiting for it
// blocks the calling thread: take it on the blocking pool.
class InstallLockGuard {
 public:
  static std::expected<InstallLockGuard, std::error_code> acquire(const std::filesystem::path& lock_path,
                                                                  const NodeRuntimeProgressReporter* reporter);
  InstallLockGuard() = default;
  InstallLockGuard(InstallLockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  bool held() const { return fd_ >= 0; }
  InstallLockGuard& operator=(InstallLockGuard&& o) noexcept;
  InstallLockGuard(const InstallLockGuard&) = delete;
  ~InstallLockGuard();

 private:
  explicit InstallLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Tries the distribution bases in order until one attempt downloads,
// verifies and unpacks the archive into the node root.
boost::asio::awaitable<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    std::filesystem::path node_root, PlatformSpec spec, const NodeRuntimeProgressReporter* reporter);

}  // namespace kalvexcore_runtime::node_runtime::managed
