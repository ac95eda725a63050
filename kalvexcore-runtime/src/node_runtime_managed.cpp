#include <vector>
#include <memory>
#include <fstream>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/archive.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::node_runtime::managed {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kManagedTarget = "kalvexcore_runtime::node_runtime::managed";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kReportStep = 5 * kMiB;

std::mutex g_settings_mu;
std::optional<DownloadSettings> g_settings;

void report(const NodeRuntimeProgressReporter* reporter, RuntimeStatusPhase phase, std::string message) {
  emit_progress(reporter, NodeRuntimeProgress{std::move(message), std::nullopt, phase, std::nullopt});
}

std::string pinned_version() { return std::string(platform::kNodeVersion); }

std::expected<std::string, NodeRuntimeError> build_path_value(const std::vector<fs::path>& first) {
  std::vector<std::string> entries;
  for (const auto& p : first) entries.push_back(p.string());
  if (auto path = detail::getenv_str("PATH")) {
    for (auto& e : detail::split(*path, ':')) entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    if (e.find(':') != std::string::npos) {
      return std::unexpected(NodeRuntimeError{"failed to build PATH: path segment contains separator `:`"});
    }
  }
  return detail::join(entries, ":");
}

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// ---- platform and layout ----

std::string PlatformSpec::directory_name() const { return "node-v" + pinned_version() + "-" + node_platform; }

std::expected<PlatformSpec, NodeRuntimeError> platform_spec() {
  if (!platform::kSupported) {
    return std::unexpected(NodeRuntimeError{"unsupported platform for the managed Node runtime"});
  }
  return PlatformSpec{std::string(platform::kNodePlatform), std::string(platform::kNodeArchiveExtension),
                      std::string(platform::kKey), "bin/node"};
}

std::pair<std::string, bool> probe_support() {
  auto spec = platform_spec();
  if (!spec) return {spec.error().message, false};
  return {"managed node runtime supported (" + spec->platform_key + ")", true};
}

fs::path managed_npm_package_bin_dir_for_layout(const fs::path& root) { return root / "lib" / "node_modules" / "npm" / "bin"; }
fs::path default_npm_prefix(const fs::path& root) { return root / "tools" / "global"; }

std::expected<std::pair<fs::path, std::vector<std::string>>, NodeRuntimeError> resolve_managed_entrypoint(
    const fs::path& root, const fs::path& node, std::string_view tool) {
  const fs::path direct = root / "bin" / std::string(tool);
  if (detail::is_file(direct)) return std::pair<fs::path, std::vector<std::string>>{direct, {}};
  const fs::path script = managed_npm_package_bin_dir_for_layout(root) / (std::string(tool) + "-cli.js");
  if (detail::is_file(script)) return std::pair<fs::path, std::vector<std::string>>{node, {script.string()}};
  return std::unexpected(NodeRuntimeError{"managed " + std::string(tool) + " entrypoint missing under " + root.string()});
}

std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(const fs::path& root, NodeRuntimeSource source) {
  if (!detail::is_dir(root)) return std::unexpected(NodeRuntimeError{"managed node runtime directory missing: " + root.string()});
  std::error_code ec;
  for (const auto& d : {root / "cache", default_npm_prefix(root), default_npm_prefix(root) / "bin"}) {
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(NodeRuntimeError::io_system(ec));
  }
  for (const char* name : {"blank_user_npmrc", "blank_global_npmrc"}) {
    if (auto w = detail::write_file(root / name, ""); !w) return std::unexpected(NodeRuntimeError::io_system(w.error()));
  }
  const fs::path node = root / "bin" / "node";
  if (!detail::is_file(node)) return std::unexpected(NodeRuntimeError{"managed node executable missing: " + node.string()});
  auto npm = resolve_managed_entrypoint(root, node, "npm");
  if (!npm) return std::unexpected(npm.error());
  auto npx = resolve_managed_entrypoint(root, node, "npx");
  if (!npx) return std::unexpected(npx.error());
  auto path = build_path_value({root / "bin", default_npm_prefix(root) / "bin"});
  if (!path) return std::unexpected(path.error());
  ResolvedNodeRuntime r;
  r.root = root;
  r.node = node;
  r.npm_program = npm->first;
  r.npm_args = npm->second;
  r.npx_program = npx->first;
  r.npx_args = npx->second;
  r.env = {{"PATH", *path},
           {"npm_config_cache", (root / "cache").string()},
           {"npm_config_userconfig", (root / "blank_user_npmrc").string()},
           {"npm_config_globalconfig", (root / "blank_global_npmrc").string()},
           {"npm_config_prefix", default_npm_prefix(root).string()}};
  r.source = source;
  return r;
}

std::expected<ResolvedNodeRuntime, NodeRuntimeError> probe_runtime_root(const fs::path& root, NodeRuntimeSource source) {
  if (!detail::is_dir(root)) return std::unexpected(NodeRuntimeError{"managed node runtime directory missing: " + root.string()});
  const fs::path node = root / "bin" / "node";
  if (!detail::is_file(node)) return std::unexpected(NodeRuntimeError{"managed node runtime is incomplete under " + root.string()});
  auto npm = resolve_managed_entrypoint(root, node, "npm");
  if (!npm) return std::unexpected(npm.error());
  auto npx = resolve_managed_entrypoint(root, node, "npx");
  if (!npx) return std::unexpected(npx.error());
  ResolvedNodeRuntime r;
  r.root = root;
  r.node = node;
  r.npm_program = npm->first;
  r.npm_args = npm->second;
  r.npx_program = npx->first;
  r.npx_args = npx->second;
  r.source = source;
  return r;
}

std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime() {
  auto spec = platform_spec();
  if (!spec) return std::nullopt;
  const std::string dir = spec->directory_name();
  for (const auto& root : managed_resources::resource_roots()) {
    const fs::path candidate = root / "node" / dir;
    if (!detail::is_dir(candidate)) continue;
    if (auto r = probe_runtime_root(candidate, NodeRuntimeSource::Bundled)) return *r;
  }
  if (auto rt = cache::runtime_root()) {
    if (auto r = probe_runtime_root(*rt / "node" / dir, NodeRuntimeSource::Managed)) return *r;
  }
  return std::nullopt;
}

// ---- progress and failures ----

void emit_progress(const NodeRuntimeProgressReporter* reporter, NodeRuntimeProgress event) {
  if (reporter && *reporter) (*reporter)(std::move(event));
}

std::pair<RuntimeFailureKind, std::optional<std::uint16_t>> classify_error(std::string_view message) {
  const std::string m = detail::to_lower_ascii(message);
  const auto has = [&](std::string_view s) { return detail::contains(m, s); };
  if (has("timed out")) return {RuntimeFailureKind::Timeout, std::nullopt};
  if (auto status = detail::http_status_after(m)) return {RuntimeFailureKind::HttpStatus, status};
  if (has("unsupported")) return {RuntimeFailureKind::UnsupportedPlatform, std::nullopt};
  if (has("bundled node runtime missing") || has("bundled managed resources root unavailable")) {
    return {RuntimeFailureKind::BundledResourceMissing, std::nullopt};
  }
  if (has("bundled node runtime is invalid") || has("bundled node runtime failed validation")) {
    return {RuntimeFailureKind::BundledResourceInvalid, std::nullopt};
  }
  if (has("checksum mismatch")) return {RuntimeFailureKind::ChecksumMismatch, std::nullopt};
  if (has("validate") || has("executable missing") || has("entrypoint missing")) {
    return {RuntimeFailureKind::ValidationFailed, std::nullopt};
  }
  if (has("download") || has("extract") || has("connect failed")) return {RuntimeFailureKind::DownloadFailed, std::nullopt};
  return {RuntimeFailureKind::Unknown, std::nullopt};
}

NodeRuntimeError install_error(std::string message, const NodeRuntimeProgressReporter* reporter) {
  const auto [kind, status] = classify_error(message);
  emit_progress(reporter, NodeRuntimeProgress{message, status, RuntimeStatusPhase::Failed, kind});
  return NodeRuntimeError{std::move(message)};
}

NodeRuntimeError validation_error(std::string message, const NodeRuntimeProgressReporter* reporter) {
  emit_progress(reporter,
                NodeRuntimeProgress{message, std::nullopt, RuntimeStatusPhase::Failed, RuntimeFailureKind::ValidationFailed});
  return NodeRuntimeError{std::move(message)};
}

NodeRuntimeError combined_retry_error(const NodeRuntimeError& first, const NodeRuntimeError& second,
                                      const NodeRuntimeProgressReporter* reporter) {
  std::string combined = first.message + "; retry failed: " + second.message;
  const auto [kind, status] = classify_error(second.message);
  emit_progress(reporter, NodeRuntimeProgress{combined, status, RuntimeStatusPhase::Failed, kind});
  return NodeRuntimeError{std::move(combined)};
}

// ---- validation and install ----

asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    const NodeRuntimeProgressReporter* reporter, fs::path directory) {
  report(reporter, RuntimeStatusPhase::Validating, "validating managed Node runtime under " + directory.string());
  auto runtime = runtime_from_root(directory, NodeRuntimeSource::Managed);
  if (!runtime) co_return std::unexpected(runtime.error());
  // Named arguments: temporaries inside a co_await expression are not safe
  // with this compiler.
  ResolvedCommand node_cmd{runtime->node, {}, {}};
  ResolvedCommand npm_cmd = runtime->npm_command();
  ResolvedCommand npx_cmd = runtime->npx_command();
  std::string node_label = "node", npm_label = "npm", npx_label = "npx";
  auto node_version = co_await command_version(std::move(node_cmd), std::move(node_label));
  if (!node_version) co_return std::unexpected(validation_error(node_version.error(), reporter));
  auto npm_version = co_await command_version(std::move(npm_cmd), std::move(npm_label));
  if (!npm_version) co_return std::unexpected(validation_error(npm_version.error(), reporter));
  auto npx_version = co_await command_version(std::move(npx_cmd), std::move(npx_label));
  if (!npx_version) co_return std::unexpected(validation_error(npx_version.error(), reporter));
  runtime->version = *node_version;
  co_return *runtime;
}

namespace {

struct LocalOutcome {
  enum class Kind { None, Runtime, Failure } kind = Kind::None;
  std::optional<ResolvedNodeRuntime> runtime;
  std::string failure;
};

asio::awaitable<LocalOutcome> activate_local_runtime_source(const NodeRuntimeProgressReporter* reporter,
                                                            const PlatformSpec& spec, const fs::path& install_dir) {
  LocalOutcome out;
  if (managed_resources::requires_bundled_resources()) {
    auto root = managed_resources::bundled_root_candidate();
    if (!root) {
      out.kind = LocalOutcome::Kind::Failure;
      out.failure = "bundled managed resources root unavailable";
      co_return out;
    }
    const fs::path bundled = *root / "node" / spec.directory_name();
    if (!detail::is_dir(bundled)) {
      out.kind = LocalOutcome::Kind::Failure;
      out.failure = "bundled Node runtime missing under " + bundled.string();
      co_return out;
    }
  }
  const auto sources = managed_resources::node_sources(spec.directory_name());
  if (sources.empty()) co_return out;
  const fs::path source = sources.front();
  report(reporter, RuntimeStatusPhase::Extracting, "activating bundled Node runtime from " + source.string());
  auto copied = co_await kalvex::blocking([&] { return managed_resources::materialize_directory(source, install_dir); });
  if (!copied) {
    kalvex::log::warn(kManagedTarget, "failed to activate local node runtime source",
                      {{"source", "bundled"},
                       {"source_root", source.string()},
                       {"target_root", install_dir.string()},
                       {"error", copied.error().message}});
    out.kind = LocalOutcome::Kind::Failure;
    out.failure = "bundled Node runtime is invalid under " + source.string() + ": " + copied.error().message;
    co_return out;
  }
  auto valid = co_await validate_managed_runtime(reporter, install_dir);
  if (!valid) {
    kalvex::log::warn(kManagedTarget, "local node runtime source failed validation",
                      {{"source", "bundled"},
                       {"source_root", source.string()},
                       {"target_root", install_dir.string()},
                       {"error", valid.error().message}});
    co_await kalvex::blocking([&] { return detail::remove_tree(install_dir); });
    out.kind = LocalOutcome::Kind::Failure;
    out.failure = "bundled Node runtime failed validation under " + source.string() + ": " + valid.error().message;
    co_return out;
  }
  out.kind = LocalOutcome::Kind::Runtime;
  out.runtime = std::move(*valid);
  co_return out;
}

void report_installed(const NodeRuntimeProgressReporter* reporter, const ResolvedNodeRuntime& r) {
  report(reporter, RuntimeStatusPhase::Ready, "managed Node runtime " + r.version.to_string() + " is ready");
  kalvex::log::info(kManagedTarget, "managed node runtime install completed",
                    {{"version", r.version.to_string()}, {"root", r.root.string()}});
}

}  // namespace

asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> install_and_validate_with_reporter(
    const NodeRuntimeProgressReporter* reporter) {
  auto spec = platform_spec();
  if (!spec) co_return std::unexpected(install_error(spec.error().message, reporter));
  auto node_root = cache::node_runtime_root();
  if (!node_root) co_return std::unexpected(NodeRuntimeError{"managed node runtime root unavailable"});
  {
    std::error_code ec;
    fs::create_directories(*node_root, ec);
    if (ec) co_return std::unexpected(NodeRuntimeError::io_system(ec));
  }
  const fs::path lock_path = install_lock_path(*node_root);
  auto lock = co_await kalvex::blocking([&] { return InstallLockGuard::acquire(lock_path, reporter); });
  if (!lock) co_return std::unexpected(NodeRuntimeError::io_system(lock.error()));

  const fs::path install_dir = *node_root / spec->directory_name();
  auto pre = co_await validate_managed_runtime(reporter, install_dir);
  if (pre) co_return *pre;
  kalvex::log::warn(kManagedTarget, "managed node runtime validation failed before install",
                    {{"error", pre.error().message}, {"root", install_dir.string()}});

  auto local = co_await activate_local_runtime_source(reporter, *spec, install_dir);
  if (local.kind == LocalOutcome::Kind::Failure) co_return std::unexpected(install_error(local.failure, reporter));
  if (local.kind == LocalOutcome::Kind::Runtime) {
    const auto& r = *local.runtime;
    emit_runtime_ready(reporter, r);
    kalvex::log::info(kManagedTarget, "managed node runtime activated from local resources",
                      {{"version", r.version.to_string()},
                       {"root", r.root.string()},
                       {"source", std::string(to_string(r.source))}});
    co_return r;
  }

  kalvex::log::info(kManagedTarget, "managed node runtime install started",
                    {{"version", pinned_version()},
                     {"root", node_root->string()},
                     {"url", detail::join(node_dist_bases(), ", ")}});
  if (auto d = co_await install_archive_with_retry(*node_root, *spec, reporter); !d) co_return std::unexpected(d.error());
  auto first = co_await validate_managed_runtime(reporter, install_dir);
  if (first) {
    report_installed(reporter, *first);
    co_return *first;
  }
  kalvex::log::warn(kManagedTarget, "managed node runtime validation failed after install; retrying",
                    {{"error", first.error().message}, {"root", install_dir.string()}});
  co_await kalvex::blocking([&] { return detail::remove_tree(install_dir); });
  if (auto d = co_await install_archive_with_retry(*node_root, *spec, reporter); !d) co_return std::unexpected(d.error());
  auto second = co_await validate_managed_runtime(reporter, install_dir);
  if (second) {
    report_installed(reporter, *second);
    co_return *second;
  }
  co_return std::unexpected(combined_retry_error(first.error(), second.error(), reporter));
}

// ---- download ----

DownloadSettings default_download_settings() {
  DownloadSettings s;
  s.expected_sha256 = std::string(platform::kNodeArchiveSha256);
  return s;
}

DownloadSettings download_settings() {
  std::lock_guard lk(g_settings_mu);
  return g_settings ? *g_settings : default_download_settings();
}

void set_download_settings(DownloadSettings settings) {
  std::lock_guard lk(g_settings_mu);
  g_settings = std::move(settings);
}

std::vector<std::string> node_dist_bases() {
  if (auto mirror = detail::getenv_str("KALVEX_NODE_DIST_MIRROR"); mirror && kalvex::text::is_utf8(*mirror)) {
    std::string base(detail::trim(*mirror));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!detail::trim(*mirror).empty()) return {base};
  }
  return {std::string(kOfficialDistBase), std::string(kMirrorDistBase)};
}

ManagedNodeDownloadSource ManagedNodeDownloadSource::from_base(std::string_view base, const PlatformSpec& spec) {
  ManagedNodeDownloadSource s;
  s.url = std::string(base) + "/v" + pinned_version() + "/" + spec.directory_name() + "." + spec.archive_extension;
  s.source = base == kOfficialDistBase ? std::string(kOfficialDistHost) : std::string(base);
  s.sha256 = download_settings().expected_sha256;
  return s;
}

fs::path archive_download_path(const fs::path& node_root, const PlatformSpec& spec) {
  return node_root / (spec.directory_name() + ".download");
}

fs::path install_lock_path(const fs::path& node_root) { return node_root / "node-runtime-install.lock"; }

std::string http_step_error(std::string_view step, std::string_view url, const http_client::HttpError& error) {
  using K = http_client::HttpError::Kind;
  const std::string s(step), u(url);
  switch (error.kind) {
    case K::Timeout:
      return s + " timed out after " + std::to_string(whole_seconds(download_settings().overall_timeout)) + "s for " + u;
    case K::Status: return s + " returned HTTP " + std::to_string(error.status) + " for " + u;
    case K::Connect: return s + " connect failed for " + u + ": " + error.text;
    default: return s + " failed for " + u + ": " + error.text;
  }
}

std::string timeout_error(std::string_view step, std::string_view url, std::uint64_t seconds) {
  return std::string(step) + " timed out after " + std::to_string(seconds) + "s for " + std::string(url);
}

std::string download_progress_message(std::string_view url, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  std::string m = "downloading managed Node runtime from " + std::string(url) + " (" + std::to_string(downloaded / kMiB) + "MB";
  if (total && *total > 0) m += " / " + std::to_string(*total / kMiB) + "MB";
  return m + ")";
}

std::expected<void, NodeRuntimeError> verify_archive_checksum(const fs::path& archive, std::string_view expected_hex) {
  // Hashed in pieces: the archive is tens of MB and was streamed to disk so as
  // never to sit in memory whole.
  auto hashed = kalvexcore_runtime::archive::file_sha256_hex(archive);
  if (!hashed) return std::unexpected(NodeRuntimeError::io_system(hashed.error()));
  const std::string& computed = *hashed;
  if (detail::to_lower_ascii(expected_hex) != computed) {
    return std::unexpected(NodeRuntimeError{"managed node archive checksum mismatch for " + archive.string() + ": expected " +
                                            std::string(expected_hex) + ", got " + computed});
  }
  return {};
}

std::expected<void, NodeRuntimeError> extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
  auto r = archive::extract(archive_path, destination, archive::Format::TarGz);
  if (!r) return std::unexpected(NodeRuntimeError{r.error()});
  return {};
}

std::expected<void, NodeRuntimeError> extract_zip(const fs::path& archive_path, const fs::path& destination) {
  auto r = archive::extract(archive_path, destination, archive::Format::Zip);
  if (!r) return std::unexpected(NodeRuntimeError{r.error()});
  return {};
}

std::expected<InstallLockGuard, std::error_code> InstallLockGuard::acquire(const fs::path& lock_path,
                                                                           const NodeRuntimeProgressReporter* reporter) {
  std::error_code ec;
  if (lock_path.has_parent_path()) {
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstallLockGuard(fd);
  report(reporter, RuntimeStatusPhase::WaitingForLock, "waiting for another process to finish preparing managed Node");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::error_code e(errno, std::system_category());
    ::close(fd);
    return std::unexpected(e);
  }
  return InstallLockGuard(fd);
}

InstallLockGuard& InstallLockGuard::operator=(InstallLockGuard&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstallLockGuard::~InstallLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

namespace {

// One attempt: clean slate, download into the archive file, verify, unpack.
std::expected<void, std::string> install_archive(const fs::path& node_root, const PlatformSpec& spec,
                                                 const ManagedNodeDownloadSource& source,
                                                 const NodeRuntimeProgressReporter* reporter) {
  const DownloadSettings settings = download_settings();
  auto client = http_client::build_http_client(settings.connect_timeout, settings.overall_timeout);
  if (!client) return std::unexpected(client.error());
  const fs::path install_dir = node_root / spec.directory_name();
  const fs::path archive_file = archive_download_path(node_root, spec);
  detail::remove_tree(install_dir);
  {
    std::error_code ec;
    fs::remove(archive_file, ec);
  }
  report(reporter, RuntimeStatusPhase::Downloading, "downloading managed Node runtime from " + source.url);
  kalvex::log::info(kManagedTarget, "managed node runtime download source selected",
                    {{"version", pinned_version()},
                     {"platform", spec.platform_key},
                     {"source", source.source},
                     {"url", source.url}});

  int fd = -1;
  std::string io_failure;
  bool started = false;
  std::uint64_t downloaded = 0;
  std::uint64_t mark = kReportStep;
  std::optional<std::uint64_t> total;
  http_client::BodySink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) {
    started = true;
    total = length;
    fd = ::open(archive_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) io_failure = detail::io_text(std::error_code(errno, std::system_category()));
  };
  sink.on_part = [&](std::string_view part) {
    if (fd < 0) return false;
    size_t off = 0;
    while (off < part.size()) {
      const ssize_t n = ::write(fd, part.data() + off, part.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        io_failure = detail::io_text(std::error_code(errno, std::system_category()));
        return false;
      }
      off += static_cast<size_t>(n);
    }
    const bool first = downloaded == 0;
    downloaded += part.size();
    if (first || downloaded >= mark) {
      report(reporter, RuntimeStatusPhase::Downloading, download_progress_message(source.url, downloaded, total));
      while (downloaded >= mark) mark += kReportStep;
    }
    return true;
  };
  auto got = client->get_streaming(source.url, sink, settings.chunk_timeout);
  if (fd >= 0) ::close(fd);
  if (!io_failure.empty()) return std::unexpected(io_failure);
  if (!got) {
    if (got.error().kind == http_client::HttpError::Kind::Stalled) {
      return std::unexpected(timeout_error("read archive body", source.url, whole_seconds(settings.chunk_timeout)));
    }
    return std::unexpected(http_step_error(started ? "read archive body" : "download archive", source.url, got.error()));
  }
  if (source.sha256) {
    report(reporter, RuntimeStatusPhase::Validating, "verifying managed Node artifact checksum");
    if (auto v = verify_archive_checksum(archive_file, *source.sha256); !v) return std::unexpected(v.error().message);
  }
  report(reporter, RuntimeStatusPhase::Extracting, "extracting managed Node runtime into " + node_root.string());
  std::expected<void, NodeRuntimeError> unpacked;
  if (spec.archive_extension == "tar.gz") {
    unpacked = extract_tar_gz(archive_file, node_root);
  } else if (spec.archive_extension == "zip") {
    unpacked = extract_zip(archive_file, node_root);
  } else {
    return std::unexpected("unsupported archive extension: " + spec.archive_extension);
  }
  if (!unpacked) return std::unexpected(unpacked.error().message);
  std::error_code ec;
  fs::remove(archive_file, ec);
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    fs::path node_root, PlatformSpec spec, const NodeRuntimeProgressReporter* reporter) {
  const auto bases = node_dist_bases();
  std::vector<std::string> failures;
  for (size_t i = 0; i < bases.size(); ++i) {
    const auto source = ManagedNodeDownloadSource::from_base(bases[i], spec);
    auto attempt = co_await kalvex::blocking([&] { return install_archive(node_root, spec, source, reporter); });
    if (attempt) co_return std::expected<void, NodeRuntimeError>{};
    kalvex::log::warn(kManagedTarget, "managed node runtime download source failed",
                      {{"base", bases[i]},
                       {"remaining_sources", bases.size() - i - 1},
                       {"error", attempt.error()},
                       {"root", node_root.string()}});
    failures.push_back(source.source + ": " + attempt.error());
  }
  const std::string detail_text = failures.empty() ? "no download sources configured" : detail::join(failures, "; ");
  co_return std::unexpected(install_error("managed node runtime download failed from all sources (" + detail_text + ")", reporter));
}

}  // namespace kalvexcore_runtime::node_runtime::managed
