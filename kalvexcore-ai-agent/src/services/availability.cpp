#include "kalvexcore-ai-agent/services/availability.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "kalvexcore-ai-agent/factory/command.hpp"
#include "kalvexcore-ai-agent/factory/engine_node_routing.hpp"
#include "kalvexcore-ai-agent/factory/openclaw_gateway.hpp"
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-ai-agent/registry/cli_probe.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/registry_npx_lock.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvexcore_ai_agent::services::availability {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvex::api::AgentManagementRow;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentMetadata;
using kalvex::api::AgentSnapshotCheckKind;
using kalvex::api::AgentSource;

namespace {

// The outcome of one probe branch: online, or offline with code and message.
struct Verdict {
  bool online = true;
  std::string code;
  std::string message;
};

Verdict online() { return {}; }
Verdict offline(std::string code, std::string message) { return {false, std::move(code), std::move(message)}; }

Verdict from_try_connect(const protocol::TryConnectCustomAgentResponse& outcome) {
  return std::visit(
      [](const auto& o) -> Verdict {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, kalvex::api::TryConnectSuccess>) return online();
        else if constexpr (std::is_same_v<T, kalvex::api::TryConnectFailCli>) return offline("command_not_found", o.error);
        else if constexpr (std::is_same_v<T, kalvex::api::TryConnectFailAcp>) return offline("acp_init_failed", o.error);
        else return offline("auth_required", o.error);
      },
      outcome);
}

std::string within_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Branch A: a built-in agent behind a managed ACP bridge.
asio::awaitable<Verdict> probe_managed_bridge(const ProbeContext& ctx, const AgentMetadata& entry,
                                              kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId tool) {
  using namespace asio::experimental::awaitable_operators;
  namespace acp_tools = kalvexcore_runtime::acp_tool_runtime;
  if (const auto& bin = entry.agent_source_info.binary_name) {
    if (!kalvexcore_runtime::resolver::resolve_command_path(*bin))
      co_return offline("command_not_found", "`" + *bin + "` not found on PATH");
  }
  auto runtime = co_await kalvexcore_runtime::node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!runtime) co_return offline("command_not_found", runtime.error().message);
  auto prepared = co_await acp_tools::ensure_managed_acp_tool_with_reporter(tool, nullptr);
  if (!prepared) co_return offline("command_not_found", prepared.error().message);
  const auto command = prepared->command(*runtime);
  CommandSpec spec;
  spec.program = command.program.native();
  spec.args = command.args;
  for (const auto& e : entry.env) spec.env.push_back(EnvVar{e.name, e.value});
  for (const auto& [name, value] : command.env) spec.env.push_back(EnvVar{name, value});
  spec.cwd = kalvex::text::lossy_utf8(fs::temp_directory_path().native());

  const auto limit_ms = ctx.settings.probe.handshake_limit;
  asio::steady_timer limit(co_await asio::this_coro::executor, limit_ms);
  auto raced = co_await kalvex::serialized(protocol::acp_probe_command_spec(std::move(spec), ctx.settings.probe.acp) ||
                                           limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return offline("acp_init_failed", "ACP handshake did not complete within " + within_text(limit_ms));
  co_return from_try_connect(std::get<0>(raced));
}

// Branch C: an agent started from its command line.
asio::awaitable<Verdict> probe_command_agent(const ProbeContext& ctx, const AgentMetadata& entry, bool inject_model) {
  std::map<std::string, std::string> env;
  for (const auto& e : entry.env) env[e.name] = e.value;
  const auto& requirement = entry.agent_source_info.node_runtime;
  if (requirement && !kalvex::text::is_blank(*requirement)) {
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter no_reporter;
    auto bin = co_await factory::declared_node_runtime_bin(entry.name, *requirement, no_reporter);
    if (!bin) co_return offline("command_not_found", bin.error().to_string());
    env["PATH"] = factory::managed_node_path_value(*bin);
  }
  auto args = explicit_probe_args(entry);
  if (!args) co_return offline("package_lock_invalid", args.error());

  // A generated configuration file holds the provider key: it lives in a
  // private scratch directory that goes away with this frame, however the
  // probe ends.
  std::optional<factory::SessionConfigScratch> scratch;
  if (inject_model && entry.backend) {
    std::optional<kalvex::json> contract;
    if (auto builtin = ctx.registry->find_builtin_by_backend(*entry.backend)) contract = builtin->model_selection;
    auto injection = co_await factory::provider_selection::resolve_probe_model_injection(*entry.backend, contract,
                                                                                         ctx.providers, ctx.key);
    if (injection && *injection) {
      if (auto* only_env = std::get_if<factory::provider_selection::EnvInjection>(&**injection)) {
        for (auto& v : only_env->env) env[v.name] = v.value;
      } else if (auto* config = std::get_if<factory::provider_selection::ConfigFileInjection>(&**injection)) {
        for (auto& v : config->env) env[v.name] = v.value;
        args->insert(args->end(), config->args.begin(), config->args.end());
        scratch.emplace(std::move(config->scratch));
      }
    }
  }
  auto outcome = co_await protocol::try_connect_custom_agent(nullptr, *entry.command, std::move(*args), std::move(env),
                                                             ctx.settings.probe);
  co_return from_try_connect(outcome);
}

// Branch D: a back end whose built-in row is looked up.
Verdict probe_backend_only(const ProbeContext& ctx, const std::string& backend) {
  auto builtin = ctx.registry->find_builtin_by_backend(backend);
  if (!builtin) return offline("health_check_failed", "No agent_metadata row for backend '" + backend + "'");
  if (protocol::cli_detect::probe_command(*builtin)) return online();
  return offline("health_check_failed", "Spawn command for backend '" + backend + "' not found in PATH");
}

// Branch E: the built-in engine needs an enabled model provider.
asio::awaitable<Verdict> probe_kalvexng_provider_readiness(const ProbeContext& ctx) {
  auto providers = co_await ctx.providers->list();
  if (!providers) co_return offline("no_provider", "Failed to read model providers: " + providers.error().message());
  for (const auto& p : *providers) {
    if (p.enabled) co_return online();
  }
  co_return offline("no_provider",
                    "No model provider is configured. Add and enable a provider to use the built-in agent.");
}

std::string kind_name(AgentSnapshotCheckKind kind) { return std::string(kalvex::enum_text(kind)); }

// Stored texts must stay readable: process output may carry any bytes.
std::optional<std::string> stored_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return kalvex::text::lossy_utf8(std::move(*text));
}

std::optional<std::string> guidance_of(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  const auto text = registry::guidance_for_snapshot_error_code(*code);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

AgentError not_found(const std::string& id) { return AgentError::not_found("Agent '" + id + "' not found"); }

AvailabilitySnapshot session_snapshot(std::optional<std::string> code, std::optional<std::string> message) {
  AvailabilitySnapshot s;
  s.status = code ? "offline" : "online";
  s.error_code = std::move(code);
  s.error_message = std::move(message);
  s.kind = kind_name(AgentSnapshotCheckKind::Session);
  s.latency_ms = 0;
  s.checked_at = kalvex::timestamp::now_ms();
  return s;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> explicit_probe_args(const AgentMetadata& e) {
  if (e.agent_source == AgentSource::Builtin && e.agent_source_info.bridge_binary &&
      *e.agent_source_info.bridge_binary == "npx") {
    if (!e.backend) return std::unexpected(std::string("builtin npx agent has no backend"));
    auto pinned = kalvexcore_runtime::registry_npx_lock::pin_registry_npx_args(*e.backend, e.args);
    if (!pinned) return std::unexpected(pinned.error().message());
    return std::move(*pinned);
  }
  return e.args;
}

asio::awaitable<AvailabilitySnapshot> run_probe(const ProbeContext& ctx, AgentMetadata entry,
                                                AgentSnapshotCheckKind kind, bool inject_model) {
  namespace acp_tools = kalvexcore_runtime::acp_tool_runtime;
  const std::int64_t checked_at = kalvex::timestamp::now_ms();
  const auto started = std::chrono::steady_clock::now();
  const bool builtin = entry.agent_source == AgentSource::Builtin;
  Verdict verdict;
  if (builtin && entry.backend && *entry.backend == "claude") {
    verdict = co_await probe_managed_bridge(ctx, entry, acp_tools::ManagedAcpToolId::ClaudeAgentAcp);
  } else if (builtin && entry.backend && *entry.backend == "codex") {
    verdict = co_await probe_managed_bridge(ctx, entry, acp_tools::ManagedAcpToolId::CodexAcp);
  } else if (!builtin && entry.backend && *entry.backend == "openclaw") {
    auto gateway = co_await factory::ensure_openclaw_gateway(ctx.data_dir, ctx.providers, ctx.key,
                                                             factory::install_dir_from_env(entry.env), std::nullopt);
    verdict = gateway ? online() : offline("gateway_unavailable", gateway.error().to_string());
  } else if (entry.command) {
    verdict = co_await probe_command_agent(ctx, entry, inject_model);
  } else if (entry.backend) {
    verdict = probe_backend_only(ctx, *entry.backend);
  } else if (entry.agent_type == kalvex::AgentType::Kalvexng) {
    verdict = co_await probe_kalvexng_provider_readiness(ctx);
  }
  AvailabilitySnapshot s;
  s.status = verdict.online ? "online" : "offline";
  if (!verdict.online) {
    s.error_code = std::move(verdict.code);
    s.error_message = std::move(verdict.message);
  }
  s.kind = kind_name(kind);
  s.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  s.checked_at = checked_at;
  co_return s;
}

asio::awaitable<std::expected<void, AgentError>> AgentAvailabilityService::persist_snapshot(
    std::string id, AvailabilitySnapshot snapshot) {
  auto& repo = *ctx_.registry->repository();
  auto row = co_await repo.get(id);
  if (!row) co_return std::unexpected(AgentError::internal("repo.get: " + row.error().message()));
  if (!*row) co_return std::unexpected(not_found(id));
  const bool is_online = snapshot.status == "online";
  const bool is_offline = snapshot.status == "offline";
  kalvex::db::AgentAvailabilitySnapshotParams params;
  params.last_check_guidance = guidance_of(snapshot.error_code);
  params.last_check_status = snapshot.status;
  params.last_check_kind = snapshot.kind;
  params.last_check_error_code = stored_text(std::move(snapshot.error_code));
  params.last_check_error_message = stored_text(std::move(snapshot.error_message));
  params.last_check_latency_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(snapshot.latency_ms, static_cast<std::uint64_t>(INT64_MAX)));
  params.last_check_at = snapshot.checked_at;
  params.last_success_at = is_online ? std::optional(snapshot.checked_at) : (*row)->last_success_at;
  params.last_failure_at = is_offline ? std::optional(snapshot.checked_at) : (*row)->last_failure_at;
  auto written = co_await repo.update_availability_snapshot(id, std::move(params));
  if (!written)
    co_return std::unexpected(AgentError::internal("repo.update_availability_snapshot: " + written.error().message()));
  auto reloaded = co_await ctx_.registry->reload_one(std::move(id));
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<AgentManagementRow, AgentError>> AgentAvailabilityService::run_manual_health_check(
    std::string id, bool persist) {
  auto reloaded = co_await ctx_.registry->reload_one(id);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) co_return std::unexpected(not_found(id));
  if (!(*reloaded)->available) {
    auto row = ctx_.registry->management_row_by_id(id);
    if (!row) co_return std::unexpected(not_found(id));
    co_return std::move(*row);
  }
  auto snapshot = co_await run_probe(ctx_, std::move(**reloaded), AgentSnapshotCheckKind::Manual, persist);
  if (persist) {
    auto stored = co_await persist_snapshot(id, std::move(snapshot));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto row = ctx_.registry->management_row_by_id(id);
    if (!row) co_return std::unexpected(not_found(id));
    co_return std::move(*row);
  }
  // The bare check shows the probe over the row as built, storing nothing.
  auto row = ctx_.registry->management_row_by_id(id);
  if (!row) co_return std::unexpected(not_found(id));
  const bool is_online = snapshot.status == "online";
  row->status = is_online ? AgentManagementStatus::Online : AgentManagementStatus::Offline;
  row->last_check_status =
      is_online ? kalvex::api::AgentSnapshotCheckStatus::Online : kalvex::api::AgentSnapshotCheckStatus::Offline;
  row->last_check_kind = AgentSnapshotCheckKind::Manual;
  row->last_check_guidance = guidance_of(snapshot.error_code);
  row->last_check_error_code = stored_text(std::move(snapshot.error_code));
  row->last_check_error_message = stored_text(std::move(snapshot.error_message));
  row->last_check_latency_ms = static_cast<std::int64_t>(snapshot.latency_ms);
  row->last_check_at = snapshot.checked_at;
  if (is_online) row->last_success_at = snapshot.checked_at;
  else row->last_failure_at = snapshot.checked_at;
  co_return std::move(*row);
}

asio::awaitable<std::expected<void, AgentError>> AgentAvailabilityService::record_session_success(std::string agent_id) {
  co_return co_await persist_snapshot(std::move(agent_id), session_snapshot(std::nullopt, std::nullopt));
}

asio::awaitable<std::expected<void, AgentError>> AgentAvailabilityService::record_session_failure(std::string agent_id,
                                                                                                 std::string code,
                                                                                                 std::string message) {
  co_return co_await persist_snapshot(std::move(agent_id), session_snapshot(std::move(code), std::move(message)));
}

}  // namespace kalvexcore_ai_agent::services::availability
