#include "kalvexcore-runtime/acp_tool_runtime.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "json_read.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::acp_tool_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kalvexcore_runtime::acp_tool_runtime";

struct TripleRow {
  std::string_view key;
  std::string_view triple;
};
constexpr TripleRow kCodexTriples[] = {
    {"darwin-x64", "x86_64-apple-darwin"},        {"darwin-arm64", "aarch64-apple-darwin"},
    {"linux-x64", "x86_64-unknown-linux-musl"},   {"linux-arm64", "aarch64-unknown-linux-musl"},
    {"win32-x64", "x86_64-pc-windows-msvc"},      {"win32-arm64", "aarch64-pc-windows-msvc"},
};

AsyncMutex& install_lock() {
  static auto* m = new AsyncMutex();
  return *m;
}

fs::path with_exe_if_windows(fs::path p, std::string_view key) {
  if (detail::starts_with(key, "win32-")) p.replace_extension("exe");
  return p;
}

std::expected<LocalArtifactManifest, std::string> parse_local_manifest(std::string_view text) {
  auto j = detail::parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  LocalArtifactManifest m;
  if (!j->contains("entrypoint")) return std::unexpected(std::string("missing field `entrypoint`"));
  const auto& e = (*j)["entrypoint"];
  if (!e.is_string()) return std::unexpected(std::string("invalid type for `entrypoint`: expected a string"));
  m.entrypoint = e.get<std::string>();
  if (j->contains("path_entries")) {
    const auto& p = (*j)["path_entries"];
    if (!p.is_array()) return std::unexpected(std::string("invalid type for `path_entries`: expected a sequence"));
    for (const auto& item : p) {
      if (!item.is_string()) return std::unexpected(std::string("invalid type in `path_entries`: expected a string"));
      m.path_entries.push_back(item.get<std::string>());
    }
  }
  return m;
}

const std::string* non_empty_string(const kalvex::json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return &v.get_ref<const std::string&>();
  return nullptr;
}

std::string exit_code_text(const spawn::ExitStatus& s) {
  if (s.code()) return std::to_string(*s.code());
  return "none (killed by signal " + std::to_string(*s.signal()) + ")";
}

// One npm run of the preparation, judged by its exit.
asio::awaitable<std::expected<void, ManagedAcpToolError>> run_npm(const node_runtime::ResolvedNodeRuntime& runtime,
                                                                  const fs::path& project, const fs::path& cache,
                                                                  std::vector<std::string> args, std::string label) {
  auto b = spawn::Builder::from_resolved(runtime.npm_command());
  b.current_dir(project);
  b.env("npm_config_cache", cache.string());
  b.args(args);
  auto out = co_await std::move(b).output();
  if (!out) co_return std::unexpected(ManagedAcpToolError::io(out.error()));
  if (out->status.success()) co_return std::expected<void, ManagedAcpToolError>{};
  co_return std::unexpected(ManagedAcpToolError{label + " failed with exit code " + exit_code_text(out->status) + ": " +
                                                run_failure_detail(out->stdout_bytes, out->stderr_bytes)});
}

ManagedAcpToolError err(std::string m) { return ManagedAcpToolError{std::move(m)}; }

void log_tool(std::string_view message, ManagedAcpToolId id, const AcpPlatformSpec& platform, const fs::path& target) {
  kalvex::log::info(kTarget, message,
                    {{"tool", std::string(slug(id))},
                     {"version", std::string(pinned_version(id))},
                     {"platform", platform.key},
                     {"target_root", target.string()}});
}

asio::awaitable<void> remove_staging(const fs::path& staging, ManagedAcpToolId id, std::string_view warning) {
  const auto ec = co_await kalvex::blocking([&] { return detail::remove_tree(staging); });
  if (ec) {
    kalvex::log::warn(kTarget, warning,
                      {{"tool", std::string(slug(id))},
                       {"version", std::string(pinned_version(id))},
                       {"staging_root", staging.string()},
                       {"error", detail::io_text(ec)}});
  }
}

std::vector<fs::path> local_candidates(ManagedAcpToolId id, const AcpPlatformSpec& platform) {
  std::vector<fs::path> out;
  for (const auto& root : managed_resources::resource_roots()) {
    auto c = root / "acp" / std::string(slug(id)) / std::string(pinned_version(id)) / platform.key;
    if (detail::is_dir(c)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// ---- identities ----

std::string_view slug(ManagedAcpToolId id) { return id == ManagedAcpToolId::CodexAcp ? "codex-acp" : "claude-agent-acp"; }
std::string_view label(ManagedAcpToolId id) { return id == ManagedAcpToolId::CodexAcp ? "Codex ACP" : "Claude ACP"; }
std::string_view pinned_version(ManagedAcpToolId id) { return id == ManagedAcpToolId::CodexAcp ? "1.1.2" : "0.58.1"; }
std::string_view package_name(ManagedAcpToolId id) {
  return id == ManagedAcpToolId::CodexAcp ? "@agentclientprotocol/codex-acp" : "@agentclientprotocol/claude-agent-acp";
}
std::string_view value_name(ManagedAcpToolId id) { return id == ManagedAcpToolId::CodexAcp ? "CodexAcp" : "ClaudeAgentAcp"; }

std::optional<ManagedAcpToolId> from_slug(std::string_view s) {
  for (auto id : kAllTools) {
    if (slug(id) == s) return id;
  }
  return std::nullopt;
}

std::expected<AcpPlatformSpec, std::string> platform_spec() {
  if (!platform::kSupported) return std::unexpected(std::string("unsupported platform for managed ACP tools"));
  return AcpPlatformSpec{std::string(platform::kKey), std::string(platform::kNpmOs), std::string(platform::kNpmCpu)};
}

ManagedAcpToolError ManagedAcpToolError::io(const std::error_code& ec) { return ManagedAcpToolError{detail::io_text(ec)}; }

ResolvedCommand ResolvedManagedAcpTool::command(const node_runtime::ResolvedNodeRuntime& runtime) const {
  ResolvedCommand cmd{runtime.node, {entrypoint.string()}, runtime.env};
  if (path_entries.empty()) return cmd;
  std::vector<std::string> entries;
  for (const auto& p : path_entries) entries.push_back(p.string());
  auto existing = std::find_if(cmd.env.begin(), cmd.env.end(), [](const EnvPair& p) { return p.first == "PATH"; });
  if (existing != cmd.env.end()) {
    for (auto& e : detail::split(existing->second, ':')) entries.push_back(std::move(e));
  } else if (auto path = detail::getenv_str("PATH")) {
    for (auto& e : detail::split(*path, ':')) entries.push_back(std::move(e));
  }
  for (size_t i = 0; i < path_entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return cmd;  // cannot be joined: pairs stay as copied
  }
  const std::string value = detail::join(entries, ":");
  if (existing != cmd.env.end()) {
    existing->second = value;
  } else {
    cmd.env.emplace_back("PATH", value);
  }
  return cmd;
}

std::string serialize_local_manifest(const LocalArtifactManifest& m) {
  nlohmann::ordered_json j;
  j["entrypoint"] = m.entrypoint;
  j["path_entries"] = m.path_entries;
  return j.dump(2);
}

std::expected<InstalledPackageJson, std::string> parse_installed_package_json(std::string_view text) {
  auto j = detail::parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  if (!j->contains("name")) return std::unexpected(std::string("missing field `name`"));
  if (!(*j)["name"].is_string()) return std::unexpected(std::string("invalid type for `name`: expected a string"));
  InstalledPackageJson p;
  p.name = (*j)["name"].get<std::string>();
  if (j->contains("bin")) p.bin = (*j)["bin"];
  if (j->contains("exports")) p.exports = (*j)["exports"];
  if (j->contains("main")) p.main = (*j)["main"];
  return p;
}

// ---- layout and validation ----

std::expected<fs::path, std::string> tool_root(ManagedAcpToolId id, const AcpPlatformSpec& platform) {
  auto base = cache::managed_acp_tool_root();
  if (!base) return std::unexpected(std::string("runtime cache dir unavailable"));
  return *base / std::string(slug(id)) / std::string(pinned_version(id)) / platform.key;
}

fs::path bundle_tool_root(const fs::path& output_dir, ManagedAcpToolId id, const AcpPlatformSpec& platform) {
  return output_dir / "acp" / std::string(slug(id)) / std::string(pinned_version(id)) / platform.key;
}

std::expected<LocalArtifactManifest, ManagedAcpToolError> read_local_manifest(const fs::path& root) {
  const fs::path path = root / "manifest.json";
  auto text = detail::read_file(path);
  if (!text) return std::unexpected(ManagedAcpToolError::io(text.error()));
  auto m = parse_local_manifest(*text);
  if (!m) return std::unexpected(err("parse local ACP manifest failed for " + path.string() + ": " + m.error()));
  return *m;
}

std::expected<void, std::string> validate_bridge_entrypoint(const fs::path& root, const LocalArtifactManifest& manifest) {
  const fs::path p = root / manifest.entrypoint;
  if (!detail::is_file(p)) return std::unexpected("resolved managed ACP entrypoint missing: " + p.string());
  return {};
}

std::expected<fs::path, std::string> platform_binary_relative_path(ManagedAcpToolId id, std::string_view key) {
  if (id == ManagedAcpToolId::ClaudeAgentAcp) {
    return with_exe_if_windows(fs::path("node_modules") / ("@anthropic-ai/claude-agent-sdk-" + std::string(key)) / "claude", key);
  }
  for (const auto& row : kCodexTriples) {
    if (row.key == key) {
      return with_exe_if_windows(fs::path("node_modules") / ("@openai/codex-" + std::string(key)) / "vendor" /
                                     std::string(row.triple) / "bin" / "codex",
                                 key);
    }
  }
  return std::unexpected("unsupported Codex ACP platform " + std::string(key));
}

std::expected<void, std::string> validate_platform_binary(ManagedAcpToolId id, const fs::path& root,
                                                          const AcpPlatformSpec& platform) {
  auto rel = platform_binary_relative_path(id, platform.key);
  if (!rel) return std::unexpected(rel.error());
  const fs::path p = root / *rel;
  if (!detail::is_file(p)) {
    return std::unexpected("expected managed " + std::string(label(id)) + " platform binary missing: " + p.string());
  }
  return {};
}

std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(ManagedAcpToolId id, const fs::path& root,
                                                                              const ManagedAcpToolProgressReporter* reporter) {
  emit_progress(reporter, {"validating managed " + std::string(label(id)) + " artifact under " + root.string(), std::nullopt,
                           RuntimeStatusPhase::Validating, std::nullopt});
  auto manifest = read_local_manifest(root);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path entry = root / manifest->entrypoint;
  if (!detail::is_file(entry)) return std::unexpected(err("managed ACP entrypoint missing: " + entry.string()));
  auto spec = platform_spec();
  if (!spec) return std::unexpected(err(spec.error()));
  if (auto b = validate_platform_binary(id, root, *spec); !b) return std::unexpected(err(b.error()));
  ResolvedManagedAcpTool tool;
  tool.version = std::string(pinned_version(id));
  tool.root = root;
  tool.entrypoint = entry;
  tool.id = id;
  for (const auto& p : manifest->path_entries) {
    const fs::path joined = root / p;
    if (detail::exists(joined)) tool.path_entries.push_back(joined);
  }
  emit_progress(reporter, {"managed " + std::string(label(id)) + " artifact is ready", std::nullopt, RuntimeStatusPhase::Ready,
                           std::nullopt});
  return tool;
}

void emit_progress(const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolProgress event) {
  if (reporter && *reporter) (*reporter)(std::move(event));
}

std::pair<RuntimeFailureKind, std::optional<std::uint16_t>> classify_failure(std::string_view message) {
  const std::string m = detail::to_lower_ascii(message);
  const auto has = [&](std::string_view s) { return detail::contains(m, s); };
  if (has("timed out")) return {RuntimeFailureKind::Timeout, std::nullopt};
  if (auto status = detail::http_status_after(m)) return {RuntimeFailureKind::HttpStatus, status};
  if (has("unsupported")) return {RuntimeFailureKind::UnsupportedPlatform, std::nullopt};
  if (has("bundled managed") && has("artifact missing")) return {RuntimeFailureKind::BundledResourceMissing, std::nullopt};
  if (has("bundled managed") && (has("artifact failed validation") || has("artifact is invalid"))) {
    return {RuntimeFailureKind::BundledResourceInvalid, std::nullopt};
  }
  if (has("checksum mismatch")) return {RuntimeFailureKind::ChecksumMismatch, std::nullopt};
  if (has("validate") || has("entrypoint missing")) return {RuntimeFailureKind::ValidationFailed, std::nullopt};
  if (has("download") || has("extract") || has("connect failed")) return {RuntimeFailureKind::DownloadFailed, std::nullopt};
  return {RuntimeFailureKind::Unknown, std::nullopt};
}

std::string report_failure(std::string message, const ManagedAcpToolProgressReporter* reporter) {
  const auto [kind, status] = classify_failure(message);
  emit_progress(reporter, {message, status, RuntimeStatusPhase::Failed, kind});
  return message;
}

std::string unavailable_error(ManagedAcpToolId id, const fs::path& root) {
  return "managed " + std::string(label(id)) + " artifact unavailable under " + root.string() +
         " and could not be prepared locally";
}

std::pair<bool, std::string> probe_managed_acp_tool_supported(ManagedAcpToolId id) {
  auto spec = platform_spec();
  if (!spec) return {false, spec.error()};
  auto root = tool_root(id, *spec);
  if (!root) return {false, root.error()};
  return {true, "managed " + std::string(label(id)) + " artifact supported under " + root->string()};
}

std::string normalize_slashes(const fs::path& p) {
  std::string s = kalvex::text::lossy_utf8(p.string());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::expected<managed_resources_contract::ManagedAcpToolResourceContract, std::string>
managed_acp_tool_contract_for_export(ManagedAcpToolId id, const fs::path& output_root, const ResolvedManagedAcpTool& tool) {
  if (tool.id != id) {
    return std::unexpected("resolved managed ACP tool id " + std::string(value_name(tool.id)) + " does not match requested " +
                           std::string(value_name(id)));
  }
  auto manifest = read_local_manifest(tool.root);
  if (!manifest) return std::unexpected(manifest.error().message);
  auto rel = managed_resources_contract::relative_contract_path(output_root, tool.root);
  if (!rel) return std::unexpected("managed ACP contract path: " + rel.error().message);
  auto spec = platform_spec();
  if (!spec) return std::unexpected(spec.error());
  auto exe = platform_binary_relative_path(id, spec->key);
  if (!exe) return std::unexpected(exe.error());
  managed_resources_contract::ManagedAcpToolResourceContract c;
  c.slug = std::string(slug(id));
  c.version = tool.version;
  c.package_name = std::string(package_name(id));
  c.root = *rel;
  c.platform_directory = spec->key;
  c.manifest = "manifest.json";
  c.entrypoint = manifest->entrypoint;
  c.path_entries = manifest->path_entries;
  c.required_files = {"package.json", "package-lock.json"};
  c.required_directories = {"node_modules"};
  c.platform_executable = normalize_slashes(*exe);
  return c;
}

// ---- staging and activation ----

fs::path package_root(const fs::path& root, std::string_view package) {
  fs::path p = root / "node_modules";
  for (const auto& part : detail::split(package, '/')) p /= part;
  return p;
}

fs::path package_json_path(const fs::path& root, std::string_view package) { return package_root(root, package) / "package.json"; }

std::expected<std::string, std::string> resolve_package_bin_entry(std::string_view package, const kalvex::json& bin) {
  if (const auto* s = non_empty_string(bin)) return *s;
  if (bin.is_object()) {
    const std::string full(package);
    const auto slash = package.rfind('/');
    const std::string short_name(slash == std::string_view::npos ? package : package.substr(slash + 1));
    for (const auto& key : {full, short_name}) {
      if (auto it = bin.find(key); it != bin.end()) {
        if (const auto* s = non_empty_string(*it)) return *s;
      }
    }
    for (const auto& [k, v] : bin.items()) {  // keys in ascending byte order
      if (const auto* s = non_empty_string(v)) return *s;
    }
  }
  return std::unexpected("package " + std::string(package) + " does not expose a usable bin entry");
}

std::expected<LocalArtifactManifest, std::string> build_local_artifact_manifest(ManagedAcpToolId id, const fs::path& project) {
  const fs::path pj = package_json_path(project, package_name(id));
  auto text = detail::read_file(pj);
  if (!text) return std::unexpected(detail::io_text(text.error()));
  auto pkg = parse_installed_package_json(*text);
  if (!pkg) return std::unexpected("parse installed package manifest failed for " + pj.string() + ": " + pkg.error());
  auto bin = resolve_package_bin_entry(pkg->name, pkg->bin);
  if (!bin) return std::unexpected(bin.error());
  fs::path entry = "node_modules";
  for (const auto& part : detail::split(package_name(id), '/')) entry /= part;
  entry /= *bin;
  return LocalArtifactManifest{normalize_slashes(entry), {"node_modules/.bin"}};
}

namespace {
std::string staging_name(ManagedAcpToolId id, const AcpPlatformSpec& platform) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return std::string(slug(id)) + "-" + std::string(pinned_version(id)) + "-" + platform.key + "-" + std::to_string(nanos);
}
}  // namespace

std::expected<fs::path, std::string> prepare_staging_root(ManagedAcpToolId id, const AcpPlatformSpec& platform) {
  auto base = cache::managed_acp_tool_root();
  if (!base) return std::unexpected(std::string("runtime cache dir unavailable"));
  return *base / ".staging" / staging_name(id, platform);
}

fs::path bundle_prepare_staging_root(ManagedAcpToolId id, const AcpPlatformSpec& platform, const fs::path& output_dir) {
  return output_dir / ".staging" / staging_name(id, platform);
}

std::expected<void, ManagedAcpToolError> write_dev_package_json(const fs::path& dir) {
  nlohmann::ordered_json j;
  j["name"] = "kalvexcore-managed-acp-dev";
  j["private"] = true;
  if (auto w = detail::write_file(dir / "package.json", j.dump(2)); !w) return std::unexpected(ManagedAcpToolError::io(w.error()));
  return {};
}

asio::awaitable<ActivationOutcome> activate_local_tool_source(ManagedAcpToolId id, AcpPlatformSpec platform, fs::path root,
                                                              const ManagedAcpToolProgressReporter* reporter) {
  if (managed_resources::requires_bundled_resources()) {
    auto bundled = managed_resources::bundled_root();
    if (!bundled) co_return std::string("bundled managed resources root unavailable");
    const fs::path dir = *bundled / "acp" / std::string(slug(id)) / std::string(pinned_version(id)) / platform.key;
    if (!detail::is_dir(dir)) {
      co_return "bundled managed " + std::string(label(id)) + " artifact missing under " + dir.string();
    }
  }
  const auto candidates = local_candidates(id, platform);
  if (candidates.empty()) co_return NoLocalSource{};
  const fs::path source = candidates.front();
  emit_progress(reporter, {"activating managed " + std::string(label(id)) + " artifact from " + source.string(), std::nullopt,
                           RuntimeStatusPhase::Extracting, std::nullopt});
  const auto warn = [&](std::string_view message, const std::string& error) {
    kalvex::log::warn(kTarget, message,
                      {{"tool", std::string(slug(id))},
                       {"version", std::string(pinned_version(id))},
                       {"source_root", source.string()},
                       {"target_root", root.string()},
                       {"error", error}});
  };
  // manifest.json goes last: a copy cut short is never taken for a tool.
  auto copied = co_await kalvex::blocking([&] { return managed_resources::materialize_directory_last(source, root, "manifest.json"); });
  if (!copied) {
    warn("failed to activate local managed ACP tool source", copied.error().message);
    co_return "bundled managed " + std::string(label(id)) + " artifact is invalid under " + source.string() + ": " +
        copied.error().message;
  }
  auto tool = validate_tool_root(id, root, reporter);
  if (!tool) {
    warn("local managed ACP tool source failed validation", tool.error().message);
    co_await kalvex::blocking([&] { return detail::remove_tree(root); });
    co_return "bundled managed " + std::string(label(id)) + " artifact failed validation under " + source.string() + ": " +
        tool.error().message;
  }
  kalvex::log::info(kTarget, "managed ACP tool activated from local resources",
                    {{"tool", std::string(slug(id))},
                     {"version", std::string(pinned_version(id))},
                     {"source_root", source.string()},
                     {"target_root", root.string()}});
  co_return std::move(*tool);
}

// ---- package checks ----

std::expected<PackageSmokeTarget, std::string> resolve_package_smoke_target(const fs::path& root,
                                                                           const InstalledPackageJson& pkg) {
  const fs::path dir = package_root(root, pkg.name);
  const auto module = [&](const std::string& rel) { return PackageSmokeTarget{PackageSmokeTarget::Kind::Module, dir / rel}; };
  if (pkg.exports.is_object()) {
    if (auto it = pkg.exports.find("."); it != pkg.exports.end()) {
      if (const auto* s = non_empty_string(*it)) return module(*s);
      if (it->is_object()) {
        if (auto imp = it->find("import"); imp != it->end()) {
          if (const auto* s = non_empty_string(*imp)) return module(*s);
        }
        if (auto def = it->find("default"); def != it->end()) {
          if (const auto* s = non_empty_string(*def)) return module(*s);
        }
      }
    }
  }
  if (const auto* s = non_empty_string(pkg.exports)) return module(*s);
  if (auto bin = resolve_package_bin_entry(pkg.name, pkg.bin)) return PackageSmokeTarget{PackageSmokeTarget::Kind::Bin, dir / *bin};
  if (const auto* s = non_empty_string(pkg.main)) return module(*s);
  return std::unexpected("package " + pkg.name + " does not expose a usable smoke-test entry");
}

std::string run_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string out(detail::trim(kalvex::text::lossy_utf8(stdout_bytes)));
  const std::string err(detail::trim(kalvex::text::lossy_utf8(stderr_bytes)));
  if (err.empty()) return out;
  if (!out.empty()) return err + "; stdout: " + out;
  return err;
}

asio::awaitable<std::expected<void, std::string>> validate_package_smoke(fs::path root, ManagedAcpToolId id,
                                                                         node_runtime::ResolvedNodeRuntime runtime) {
  const fs::path pj = package_json_path(root, package_name(id));
  auto text = detail::read_file(pj);
  if (!text) co_return std::unexpected(detail::io_text(text.error()));
  auto pkg = parse_installed_package_json(*text);
  if (!pkg) co_return std::unexpected("parse installed package manifest failed for " + pj.string() + ": " + pkg.error());
  auto target = resolve_package_smoke_target(root, *pkg);
  if (!target) co_return std::unexpected(target.error());
  auto b = spawn::Builder::clean_cli(runtime.node.string());
  b.current_dir(root);
  if (target->kind == PackageSmokeTarget::Kind::Module) {
    b.args({"--input-type=module", "-e",
            "import { pathToFileURL } from 'node:url'; await import(pathToFileURL(process.argv[1]).href);"});
  } else {
    b.arg("--check");
  }
  b.arg(target->file.string());
  constexpr int kLimitSeconds = 20;
  auto out = co_await spawn::output_with_timeout(std::move(b), std::chrono::seconds(kLimitSeconds));
  if (!out) {
    if (out.error().timed_out) {
      co_return std::unexpected("smoke test for managed " + std::string(label(id)) + " package timed out after " +
                                std::to_string(kLimitSeconds) + "s");
    }
    co_return std::unexpected(detail::io_text(out.error().error));
  }
  if (out->status.success()) co_return std::expected<void, std::string>{};
  co_return std::unexpected("smoke test for managed " + std::string(label(id)) + " package failed with exit code " +
                            exit_code_text(out->status) + ": " + run_failure_detail(out->stdout_bytes, out->stderr_bytes));
}

asio::awaitable<std::expected<void, std::string>> validate_dependency_tree(fs::path root, fs::path npm_cache,
                                                                           node_runtime::ResolvedNodeRuntime runtime,
                                                                           ManagedAcpToolId id) {
  auto b = spawn::Builder::from_resolved(runtime.npm_command());
  b.current_dir(root);
  b.env("npm_config_cache", npm_cache.string());
  b.args({"ls", "--omit=dev", "--all"});
  auto out = co_await std::move(b).output();
  if (!out) co_return std::unexpected(detail::io_text(out.error()));
  if (out->status.success()) co_return std::expected<void, std::string>{};
  co_return std::unexpected("validate managed " + std::string(label(id)) + " dependency tree failed with exit code " +
                            exit_code_text(out->status) + ": " + run_failure_detail(out->stdout_bytes, out->stderr_bytes));
}

// ---- preparation with npm ----

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_local_tool_source_to_root(
    ManagedAcpToolId id, node_runtime::ResolvedNodeRuntime runtime, fs::path staging, fs::path target,
    AcpPlatformSpec platform) {
  const fs::path project = staging / "project";
  const fs::path cache = staging / "npm-cache";
  {
    std::error_code ec;
    fs::create_directories(project, ec);
    if (!ec) fs::create_directories(cache, ec);
    if (ec) co_return std::unexpected(ManagedAcpToolError::io(ec));
  }
  if (auto w = write_dev_package_json(project); !w) co_return std::unexpected(w.error());
  const std::string spec = std::string(package_name(id)) + "@" + std::string(pinned_version(id));
  std::vector<std::string> lock_args = {"install", "--package-lock-only", "--ignore-scripts", "--include=optional",
                                        "--fund=false", "--audit=false", "--save-exact", "--os", platform.os,
                                        "--cpu", platform.cpu, spec};
  std::vector<std::string> install_args = {"ci", "--omit=dev", "--ignore-scripts", "--include=optional", "--fund=false",
                                           "--audit=false", "--os", platform.os, "--cpu", platform.cpu};
  std::string lock_label = "generate managed ACP local lockfile";
  std::string install_label = "install managed ACP local artifact";
  auto locked = co_await run_npm(runtime, project, cache, std::move(lock_args), std::move(lock_label));
  if (!locked) co_return std::unexpected(locked.error());
  auto installed = co_await run_npm(runtime, project, cache, std::move(install_args), std::move(install_label));
  if (!installed) co_return std::unexpected(installed.error());
  auto manifest = build_local_artifact_manifest(id, project);
  if (!manifest) co_return std::unexpected(err(manifest.error()));
  if (auto r = validate_bridge_entrypoint(project, *manifest); !r) co_return std::unexpected(err(r.error()));
  if (auto r = validate_platform_binary(id, project, platform); !r) co_return std::unexpected(err(r.error()));
  if (auto r = co_await validate_dependency_tree(project, cache, runtime, id); !r) co_return std::unexpected(err(r.error()));
  if (auto r = co_await validate_package_smoke(project, id, runtime); !r) co_return std::unexpected(err(r.error()));

  // The tool root becomes valid only once everything checked out there: the
  // tree is copied without manifest.json, checked in place, and only then
  // receives its manifest. A failure removes the copy, so no later ensure can
  // accept a tool whose dependency or smoke check failed.
  auto copied = co_await kalvex::blocking([&] { return managed_resources::materialize_directory(project, target); });
  if (!copied) co_return std::unexpected(err(copied.error().message));
  auto discard = [&]() -> asio::awaitable<void> {
    const auto ec = co_await kalvex::blocking([&] { return detail::remove_tree(target); });
    if (ec) {
      kalvex::log::warn(kTarget, "failed to remove a managed ACP tool root that failed its checks",
                        {{"tool", std::string(slug(id))}, {"target_root", target.string()}, {"error", detail::io_text(ec)}});
    }
  };
  std::optional<ManagedAcpToolError> failure;
  if (auto r = co_await validate_dependency_tree(target, cache, runtime, id); !r) {
    failure = err(r.error());
  } else if (auto s = co_await validate_package_smoke(target, id, runtime); !s) {
    failure = err(s.error());
  } else if (auto w = detail::write_file(target / "manifest.json", serialize_local_manifest(*manifest)); !w) {
    failure = ManagedAcpToolError::io(w.error());
  }
  if (failure) {
    co_await discard();
    co_return std::unexpected(*failure);
  }
  auto tool = validate_tool_root(id, target, nullptr);
  if (!tool) {
    co_await discard();
    co_return std::unexpected(tool.error());
  }
  log_tool("prepared managed ACP tool under local runtime resources", id, platform, target);
  co_return std::move(*tool);
}

asio::awaitable<std::expected<bool, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolId id, AcpPlatformSpec platform) {
  if (managed_resources::requires_bundled_resources()) co_return false;
  auto target = tool_root(id, platform);
  if (!target) co_return std::unexpected(err(target.error()));
  if (detail::exists(*target) || fs::is_symlink(fs::symlink_status(*target))) {
    const auto ec = co_await kalvex::blocking([&] {
      std::error_code e;
      fs::remove_all(*target, e);
      return e;
    });
    if (ec) co_return std::unexpected(ManagedAcpToolError::io(ec));
  }
  emit_progress(reporter, {"preparing managed " + std::string(label(id)) + " artifact under local runtime resources",
                           std::nullopt, RuntimeStatusPhase::Extracting, std::nullopt});
  log_tool("preparing managed ACP tool into local runtime resources", id, platform, *target);
  auto runtime = co_await node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!runtime) co_return std::unexpected(err("prepare managed Node runtime: " + runtime.error().message));
  auto staging = prepare_staging_root(id, platform);
  if (!staging) co_return std::unexpected(err(staging.error()));
  co_await kalvex::blocking([&] { return detail::remove_tree(*staging); });
  {
    std::error_code ec;
    fs::create_directories(*staging, ec);
    if (ec) co_return std::unexpected(ManagedAcpToolError::io(ec));
  }
  auto body = co_await prepare_local_tool_source_to_root(id, *runtime, *staging, *target, platform);
  co_await remove_staging(*staging, id, "failed to clean up managed ACP local preparation staging directory");
  if (!body) co_return std::unexpected(body.error());
  co_return true;
}

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_managed_acp_tool_to_root(
    fs::path output_root, ManagedAcpToolId id) {
  auto platform = platform_spec();
  if (!platform) co_return std::unexpected(err(platform.error()));
  auto runtime = co_await node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!runtime) co_return std::unexpected(err("prepare managed Node runtime: " + runtime.error().message));
  const fs::path target = bundle_tool_root(output_root, id, *platform);
  const fs::path staging = bundle_prepare_staging_root(id, *platform, output_root);
  co_await kalvex::blocking([&] { return detail::remove_tree(staging); });
  {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) co_return std::unexpected(ManagedAcpToolError::io(ec));
  }
  auto body = co_await prepare_local_tool_source_to_root(id, *runtime, staging, target, *platform);
  co_await remove_staging(staging, id, "failed to clean up managed ACP bundle preparation staging directory");
  co_return body;
}

// ---- ensure ----

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> ensure_managed_acp_tool_with_reporter(
    ManagedAcpToolId id, const ManagedAcpToolProgressReporter* reporter) {
  auto platform = platform_spec();
  if (!platform) co_return std::unexpected(err(platform.error()));
  auto root = tool_root(id, *platform);
  if (!root) co_return std::unexpected(err(root.error()));
  if (auto fast = validate_tool_root(id, *root, reporter)) co_return std::move(*fast);

  auto guard = co_await install_lock().lock();
  if (auto again = validate_tool_root(id, *root, reporter)) co_return std::move(*again);
  auto activated = co_await activate_local_tool_source(id, *platform, *root, reporter);
  if (auto* failure = std::get_if<std::string>(&activated)) co_return std::unexpected(err(report_failure(*failure, reporter)));
  if (auto* tool = std::get_if<ResolvedManagedAcpTool>(&activated)) co_return std::move(*tool);
  auto prepared = co_await maybe_prepare_local_runtime_tool_source(reporter, id, *platform);
  if (!prepared) co_return std::unexpected(err(report_failure(prepared.error().message, reporter)));
  if (!*prepared) co_return std::unexpected(err(report_failure(unavailable_error(id, *root), reporter)));
  auto valid = validate_tool_root(id, *root, reporter);
  if (!valid) co_return std::unexpected(err(report_failure(valid.error().message, reporter)));
  co_return std::move(*valid);
}

// ---- doctor ----

DoctorRow doctor_row(ManagedAcpToolId id) {
  const std::string name(slug(id));
  auto platform = platform_spec();
  if (!platform) return {name, "unavailable", platform.error()};
  auto root = tool_root(id, *platform);
  if (!root) return {name, "unavailable", root.error()};
  const auto not_installed = [&] { return DoctorRow{name, "managed", "not installed (expected under " + root->string() + ")"}; };
  if (!detail::exists(*root)) {
    auto candidates = local_candidates(id, *platform);
    if (!candidates.empty()) return {name, "local", candidates.front().string()};
    return not_installed();
  }
  auto tool = validate_tool_root(id, *root, nullptr);
  if (tool) return {name, "managed", tool->entrypoint.string()};
  if (!detail::exists(*root)) return not_installed();
  return {name, "managed", tool.error().message + " (root: " + root->string() + ")"};
}

std::vector<DoctorRow> doctor_snapshot() {
  std::vector<DoctorRow> rows;
  for (auto id : kAllTools) rows.push_back(doctor_row(id));
  return rows;
}

}  // namespace kalvexcore_runtime::acp_tool_runtime
