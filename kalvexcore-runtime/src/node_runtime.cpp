#include "kalvexcore-runtime/node_runtime.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::node_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kalvexcore_runtime::node_runtime";

AsyncMutex& cache_mutex() {
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}
AsyncMutex& install_mutex() {
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}
std::optional<ResolvedNodeRuntime>& cache_slot() {
  static auto* slot = new std::optional<ResolvedNodeRuntime>();
  return *slot;
}

}  // namespace

std::string_view to_string(NodeRuntimeSource s) { return s == NodeRuntimeSource::Bundled ? "bundled" : "managed"; }

std::string_view to_string(NodeTool t) {
  switch (t) {
    case NodeTool::Node: return "Node";
    case NodeTool::Npm: return "Npm";
    case NodeTool::Npx: return "Npx";
  }
  return "Node";
}

NodeRuntimeError NodeRuntimeError::io_system(const std::error_code& ec) { return NodeRuntimeError{detail::io_text(ec)}; }

ResolvedCommand ResolvedNodeRuntime::npm_command() const { return ResolvedCommand{npm_program, npm_args, env}; }
ResolvedCommand ResolvedNodeRuntime::npx_command() const { return ResolvedCommand{npx_program, npx_args, env}; }

std::expected<bool, std::string> ResolvedNodeRuntime::satisfies(std::string_view requirement) const {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : requirement) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  auto r = semver::matches(detail::join(pieces, ","), version);
  if (!r) return std::unexpected("invalid node runtime requirement '" + std::string(requirement) + "': " + r.error());
  return *r;
}

RuntimeCommandProbe probe_runtime_command(std::string_view command) {
  const std::string text(detail::trim(command));
  RuntimeCommandProbe p;
  p.text = text;
  if ((!text.empty() && text.front() == '/') || text.find('/') != std::string::npos ||
      text.find('\\') != std::string::npos) {
    p.kind = RuntimeCommandProbe::Kind::ExplicitPath;
  } else if (text == "node" || text == "npm" || text == "npx") {
    p.kind = RuntimeCommandProbe::Kind::ManagedTool;
    p.tool = text == "node" ? NodeTool::Node : text == "npm" ? NodeTool::Npm : NodeTool::Npx;
  } else {
    p.kind = RuntimeCommandProbe::Kind::PathLookup;
  }
  if (p.kind == RuntimeCommandProbe::Kind::ManagedTool) {
    kalvex::log::debug(kTarget, "node runtime probe decided",
                       {{"command", text}, {"probe", "node-tool"}, {"tool", std::string(to_string(p.tool))}});
  } else {
    kalvex::log::debug(kTarget, "node runtime probe decided",
                       {{"command", text},
                        {"probe", p.kind == RuntimeCommandProbe::Kind::ExplicitPath ? "explicit-path" : "path-lookup"}});
  }
  return p;
}

std::expected<semver::Version, NodeRuntimeError> parse_version_output(std::string_view output, std::string_view label) {
  std::vector<semver::Version> found;
  for (auto line : detail::split(output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = detail::trim(line);
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    if (auto v = semver::parse(t)) found.push_back(*v);
  }
  const std::string whole(detail::trim(output));
  if (found.empty()) {
    return std::unexpected(NodeRuntimeError{std::string(label) + " returned non-semver version output '" + whole + "'"});
  }
  if (found.size() > 1) {
    return std::unexpected(
        NodeRuntimeError{std::string(label) + " returned ambiguous semver version output '" + whole + "'"});
  }
  return found.front();
}

asio::awaitable<std::expected<semver::Version, std::string>> command_version(ResolvedCommand cmd, std::string label) {
  auto b = spawn::Builder::from_resolved(cmd);
  b.arg("--version");
  auto out = co_await std::move(b).output();
  if (!out) co_return std::unexpected(label + " failed to start: " + detail::io_text(out.error()));
  if (!out->status.success()) co_return std::unexpected(label + " exited with " + out->status.to_string());
  const std::string text = kalvex::text::is_utf8(out->stdout_bytes) ? out->stdout_bytes : std::string();
  auto v = parse_version_output(text, label);
  if (!v) co_return std::unexpected(v.error().message);
  co_return *v;
}

void log_runtime_selected(const ResolvedNodeRuntime& r) {
  kalvex::log::info(kTarget, "node runtime selected",
                    {{"source", std::string(to_string(r.source))},
                     {"version", r.version.to_string()},
                     {"root", r.root.string()},
                     {"node", r.node.string()},
                     {"npm", r.npm_program.string()},
                     {"npx", r.npx_program.string()}});
}

void emit_runtime_ready(const NodeRuntimeProgressReporter* reporter, const ResolvedNodeRuntime& r) {
  if (!reporter || !*reporter) return;
  (*reporter)(NodeRuntimeProgress{std::string(to_string(r.source)) + " Node runtime " + r.version.to_string() + " is ready",
                                  std::nullopt, RuntimeStatusPhase::Ready, std::nullopt});
}

asio::awaitable<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(const NodeRuntimeProgressReporter* reporter) {
  std::optional<ResolvedNodeRuntime> copy;
  {
    auto g = co_await cache_mutex().lock();
    copy = cache_slot();
  }
  if (!copy) co_return std::nullopt;
  auto fresh = co_await managed::validate_managed_runtime(reporter, copy->root);
  if (!fresh) {
    kalvex::log::warn(kTarget, "managed node runtime cache invalidated",
                      {{"error", fresh.error().message}, {"root", copy->root.string()}});
    auto g = co_await cache_mutex().lock();
    cache_slot().reset();
    co_return std::nullopt;
  }
  emit_runtime_ready(reporter, *fresh);
  {
    auto g = co_await cache_mutex().lock();
    cache_slot() = *fresh;
  }
  co_return *fresh;
}

asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> ensure_node_runtime_with_reporter(
    const NodeRuntimeProgressReporter* reporter) {
  if (auto hit = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*hit);
    co_return *hit;
  }
  auto install_guard = co_await install_mutex().lock();
  if (auto hit = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*hit);
    co_return *hit;
  }
  auto installed = co_await managed::install_and_validate_with_reporter(reporter);
  if (!installed) co_return std::unexpected(installed.error());
  {
    auto g = co_await cache_mutex().lock();
    cache_slot() = *installed;
  }
  log_runtime_selected(*installed);
  co_return *installed;
}

namespace system {
ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime) {
  switch (tool) {
    case NodeTool::Node: return ResolvedCommand{runtime.node, {}, {}};
    case NodeTool::Npm: return runtime.npm_command();
    case NodeTool::Npx: return runtime.npx_command();
  }
  return ResolvedCommand{runtime.node, {}, {}};
}
}  // namespace system

asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command_with_reporter(
    std::string command, const NodeRuntimeProgressReporter* reporter) {
  const auto probe = probe_runtime_command(command);
  switch (probe.kind) {
    case RuntimeCommandProbe::Kind::ExplicitPath:
      if (detail::exists(probe.text)) co_return ResolvedCommand{fs::path(probe.text), {}, {}};
      co_return std::unexpected(NodeRuntimeError{"command '" + probe.text + "' not found"});
    case RuntimeCommandProbe::Kind::PathLookup:
      if (auto found = resolver::resolve_command_path(probe.text)) co_return ResolvedCommand{*found, {}, {}};
      co_return std::unexpected(NodeRuntimeError{"command '" + probe.text + "' not found in PATH"});
    case RuntimeCommandProbe::Kind::ManagedTool: {
      auto runtime = co_await ensure_node_runtime_with_reporter(reporter);
      if (!runtime) co_return std::unexpected(runtime.error());
      co_return system::tool_command(probe.tool, *runtime);
    }
  }
  co_return std::unexpected(NodeRuntimeError{"command '" + probe.text + "' not found"});
}

asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command(std::string command) {
  co_return co_await ensure_runtime_command_with_reporter(std::move(command), nullptr);
}

std::vector<DoctorRow> doctor_snapshot() {
  if (auto local = managed::probe_preferred_local_runtime()) {
    const std::string src(to_string(local->source));
    return {DoctorRow{"node", src, local->node.string()}, DoctorRow{"npm", src, local->npm_program.string()},
            DoctorRow{"npx", src, local->npx_program.string()}};
  }
  const auto [message, supported] = managed::probe_support();
  (void)supported;
  return {DoctorRow{"node", "managed", message}, DoctorRow{"npm", "managed", message},
          DoctorRow{"npx", "managed", message}};
}

void reset_managed_runtime_cache_for_tests() {
  if (auto g = cache_mutex().try_lock(); g.owns_lock()) cache_slot().reset();
}

}  // namespace kalvexcore_runtime::node_runtime
