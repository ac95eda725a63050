// Row decoding, the PATH probe, the probe log, engine homes and the
// override-key guard.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-common/constants.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/resolver.hpp"

namespace kalvexcore_ai_agent::registry {

namespace fs = std::filesystem;
using kalvex::json;
using kalvex::api::AgentEnvEntry;
using kalvex::api::AgentSource;
using kalvex::db::AgentMetadataRow;

namespace {

constexpr std::string_view kRegistryTarget = "kalvexcore_ai_agent::registry";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<json> parse_json_column(const std::optional<std::string>& text, std::string_view field) {
  if (!text) return std::nullopt;
  auto value = kalvex::parse_json(*text);
  if (!value) {
    kalvex::log::warn(kRegistryTarget, "agent_metadata: failed to parse JSON",
                      {{"field", field}, {"error", value.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*value);
}

template <class T>
std::optional<T> decode_json_field(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = kalvex::from_json_text<T>(*text);
  if (!value) {
    kalvex::log::warn(kRegistryTarget, "agent_metadata: failed to decode JSON column",
                      {{"field", field}, {"error", value.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*value);
}

bool is_builtin_backend(const AgentMetadata& e, std::string_view backend) {
  return e.agent_source == AgentSource::Builtin && e.backend && *e.backend == backend;
}

}  // namespace

// ---- UnavailableReason ----

std::string UnavailableReason::to_string() const {
  switch (kind) {
    case Kind::Disabled: return "row disabled by user";
    case Kind::NoCommand: return "no spawn command configured";
    case Kind::BridgeMissing: return "bridge binary `" + subject + "` not on $PATH";
    case Kind::PrimaryMissing: return "primary binary `" + subject + "` not on $PATH";
    case Kind::PrimaryUnusable: return "primary binary `" + subject + "` is not runnable: " + detail;
    case Kind::CommandMissing: return "spawn command `" + subject + "` not on $PATH";
    case Kind::ManagedRuntimeUnavailable: return "managed `" + subject + "` unavailable: " + detail;
  }
  return {};
}

std::string_view UnavailableReason::code() const {
  switch (kind) {
    case Kind::Disabled: return "disabled";
    case Kind::NoCommand: return "no_command";
    case Kind::BridgeMissing: return "bridge_missing";
    case Kind::PrimaryMissing: return "primary_missing";
    case Kind::PrimaryUnusable: return "primary_unusable";
    case Kind::CommandMissing: return "command_missing";
    case Kind::ManagedRuntimeUnavailable: return "managed_runtime_unavailable";
  }
  return {};
}

// ---- override keys and engine homes ----

bool is_blocked_override_env_key(std::string_view key) {
  if (key.empty()) return false;
  static constexpr std::string_view kBlocked[] = {
      "HOME",          "PATH",        "USER",          "TERM",           "SHELL",         "CLAUDE_CONFIG_DIR",
      "CODEX_HOME",    "QWEN_HOME",   "GROK_HOME",     "KIMI_CODE_HOME", "COPILOT_HOME",  "DIRAC_DIR",
      "SIGIT_CONFIG_DIR", "OPENCLAW_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "ACP_GLM_SESSION_DIR"};
  const std::string upper = ascii_upper(key);
  if (upper.starts_with("KALVEX_")) return true;
  return std::find(std::begin(kBlocked), std::end(kBlocked), upper) != std::end(kBlocked);
}

void apply_engine_home_env(std::string_view backend, const fs::path& home, std::vector<AgentEnvEntry>& env) {
  static constexpr std::string_view kCreated[] = {"claude", "codex", "qwen", "grok", "sigit", "goose", "openclaw"};
  if (std::find(std::begin(kCreated), std::end(kCreated), backend) != std::end(kCreated)) {
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) {
      kalvex::log::warn(kRegistryTarget, "failed to ensure managed engine home; the CLI may refuse to start",
                        {{"backend", backend},
                         {"home", kalvex::text::lossy_utf8(home.native())},
                         {"error", ec.message()}});
    }
  }
  auto text = [](const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); };
  std::vector<std::pair<std::string, std::string>> pairs;
  if (backend == "claude") pairs = {{"CLAUDE_CONFIG_DIR", text(home)}};
  else if (backend == "codex") pairs = {{"CODEX_HOME", text(home)}};
  else if (backend == "qwen") pairs = {{"QWEN_HOME", text(home)}};
  else if (backend == "grok") pairs = {{"GROK_HOME", text(home)}};
  else if (backend == "sigit") pairs = {{"SIGIT_CONFIG_DIR", text(home)}};
  else if (backend == "openclaw") pairs = {{"OPENCLAW_HOME", text(home)}};
  else if (backend == "goose") pairs = {{"XDG_CONFIG_HOME", text(home / "config")}, {"XDG_DATA_HOME", text(home / "data")}};
  else if (backend == "kimi") pairs = {{"KIMI_CODE_HOME", text(home)}};
  else if (backend == "copilot") pairs = {{"COPILOT_HOME", text(home)}};
  else if (backend == "dirac") pairs = {{"DIRAC_DIR", text(home)}};
  else if (backend == "gemini")
    pairs = {{"GEMINI_CLI_HOME", text(home)},
             {"GEMINI_CLI_TRUSTED_FOLDERS_PATH", text(home / ".gemini" / "trustedFolders.json")},
             {"HOME", text(home)}};
  else if (backend == "glm")
    pairs = {{"XDG_CONFIG_HOME", text(home / "config")}, {"ACP_GLM_SESSION_DIR", text(home / "sessions")}};
  const std::string description =
      "Kalvex-managed engine home for " + std::string(backend) + "; isolated from the system CLI";
  for (auto& [name, value] : pairs) {
    const bool present = std::any_of(env.begin(), env.end(), [&](const AgentEnvEntry& e) { return e.name == name; });
    if (!present) env.push_back(AgentEnvEntry{name, std::move(value), description});
  }
}

// ---- probes ----

std::optional<std::string> probe_command_candidate(std::string_view candidate) {
  namespace nr = kalvexcore_runtime::node_runtime;
  const auto probe = nr::probe_runtime_command(candidate);
  switch (probe.kind) {
    case nr::RuntimeCommandProbe::Kind::ExplicitPath: {
      std::error_code ec;
      if (fs::symlink_status(probe.text, ec).type() != fs::file_type::not_found && !ec) return probe.text;
      return std::nullopt;
    }
    case nr::RuntimeCommandProbe::Kind::ManagedTool:
      if (nr::managed::probe_support().second) return probe.text;
      return std::nullopt;
    case nr::RuntimeCommandProbe::Kind::PathLookup: break;
  }
  auto found = kalvexcore_runtime::resolver::resolve_command_path(probe.text);
  if (!found) return std::nullopt;
  return kalvex::text::lossy_utf8(found->native());
}

std::pair<std::optional<std::string>, std::optional<UnavailableReason>> probe_with_reason(const AgentMetadata& e) {
  using Out = std::pair<std::optional<std::string>, std::optional<UnavailableReason>>;
  namespace acp_tools = kalvexcore_runtime::acp_tool_runtime;
  if (!e.enabled) return Out{std::nullopt, UnavailableReason::disabled()};
  const auto& primary = e.agent_source_info.binary_name;
  const auto& bridge = e.agent_source_info.bridge_binary;

  if (is_builtin_backend(e, "codex")) {
    std::string candidate;
    if (e.has_command_override && e.command && !e.command->empty()) candidate = *e.command;
    else if (primary) candidate = *primary;
    else if (e.command) candidate = *e.command;
    else candidate = "codex";
    if (auto found = probe_command_candidate(candidate)) return Out{std::move(found), std::nullopt};
    return Out{std::nullopt, UnavailableReason::primary_missing(candidate)};
  }

  if (is_builtin_backend(e, "claude")) {
    auto [node_message, node_ok] = kalvexcore_runtime::node_runtime::managed::probe_support();
    if (!node_ok) return Out{std::nullopt, UnavailableReason::managed_runtime_unavailable("node", node_message)};
    auto [tool_ok, tool_message] = acp_tools::probe_managed_acp_tool_supported(acp_tools::ManagedAcpToolId::ClaudeAgentAcp);
    if (!tool_ok)
      return Out{std::nullopt, UnavailableReason::managed_runtime_unavailable("claude-agent-acp", tool_message)};
    if (primary && !probe_command_candidate(*primary))
      return Out{std::nullopt, UnavailableReason::primary_missing(*primary)};
    return Out{std::string("claude-agent-acp"), std::nullopt};
  }

  if (!e.command || e.command->empty()) return Out{std::nullopt, UnavailableReason::no_command()};
  const std::string& command = *e.command;
  if (e.agent_source != AgentSource::Extension) {
    if (bridge && *bridge != command && !probe_command_candidate(*bridge))
      return Out{std::nullopt, UnavailableReason::bridge_missing(*bridge)};
    if (primary && *primary != command && (!bridge || *primary != *bridge) && !probe_command_candidate(*primary))
      return Out{std::nullopt, UnavailableReason::primary_missing(*primary)};
  }
  if (auto found = probe_command_candidate(command)) return Out{std::move(found), std::nullopt};
  return Out{std::nullopt, UnavailableReason::command_missing(command)};
}

void log_probe_result(const AgentMetadata& e, const std::optional<UnavailableReason>& reason) {
  const std::string backend = e.backend ? *e.backend : "-";
  const std::string source(kalvex::api::debug_name(e.agent_source));
  const std::string command = e.command ? *e.command : "-";
  if (e.available) {
    kalvex::log::debug(kRegistryTarget, "agent   available",
                       {{"id", e.id},
                        {"name", e.name},
                        {"backend", backend},
                        {"source", source},
                        {"command", command},
                        {"resolved", e.resolved_command && !e.resolved_command->empty() ? *e.resolved_command
                                                                                         : std::string("<internal>")}});
  } else if (!reason) {
    kalvex::log::warn(kRegistryTarget, "agent marked unavailable without a probe reason — registry invariant violated",
                      {{"id", e.id}, {"name", e.name}, {"backend", backend}, {"source", source}});
  } else {
    kalvex::log::info(kRegistryTarget, "agent unavailable",
                      {{"id", e.id},
                       {"name", e.name},
                       {"backend", backend},
                       {"source", source},
                       {"command", command},
                       {"reason", reason->to_string()}});
  }
}

std::string unavailable_ids_text(const std::vector<std::string>& ids) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (ids.size() > kShown) out += ", \u2026 (+" + std::to_string(ids.size() - kShown) + " more)";
  return out;
}

void log_availability_summary(const std::unordered_map<std::string, AgentMetadata>& agents, std::string_view message) {
  std::vector<std::string> unavailable;
  std::size_t available = 0;
  for (const auto& [id, e] : agents) {
    if (e.available) ++available;
    else unavailable.push_back(id);
  }
  kalvex::log::info(kRegistryTarget, message,
                    {{"total", agents.size()},
                     {"available", available},
                     {"unavailable", agents.size() - available},
                     {"unavailable_ids", unavailable_ids_text(unavailable)}});
}

// ---- decoding ----

bool is_internal_kalvex_cli_row(const AgentMetadataRow& row) {
  return ascii_lower(row.agent_type) == "kalvexng" && ascii_lower(row.agent_source) == "internal";
}

std::optional<DecodedAgent> decode_row(AgentMetadataRow row, bool probe) {
  // 1.
  std::optional<std::string> command_override = std::move(row.command_override);
  std::optional<std::string> env_override = std::move(row.env_override);
  // 2. An unknown type or source drops the row, silently.
  auto agent_type = kalvex::enum_from_text<kalvex::AgentType>(row.agent_type);
  auto agent_source = kalvex::enum_from_text<AgentSource>(row.agent_source);
  if (!agent_type || !agent_source) return std::nullopt;

  AgentMetadata e;
  e.id = std::move(row.id);
  e.name = std::move(row.name);
  e.icon = std::move(row.icon);
  e.description = std::move(row.description);
  e.backend = std::move(row.backend);
  e.yolo_id = std::move(row.yolo_id);
  e.internal_key = std::move(row.internal_key);
  e.agent_type = *agent_type;
  e.agent_source = *agent_source;
  e.enabled = row.enabled;
  e.command = std::move(row.command);
  e.sort_order = row.sort_order;
  // 3-4.
  e.agent_source_info =
      decode_json_field<kalvex::api::AgentSourceInfo>("agent_source_info", row.agent_source_info).value_or(kalvex::api::AgentSourceInfo{});
  e.args = decode_json_field<std::vector<std::string>>("args", row.args).value_or(std::vector<std::string>{});
  e.env = decode_json_field<std::vector<AgentEnvEntry>>("env", row.env).value_or(std::vector<AgentEnvEntry>{});
  e.native_skills_dirs = decode_json_field<std::vector<std::string>>("native_skills_dirs", row.native_skills_dirs);
  e.behavior_policy =
      decode_json_field<kalvex::api::BehaviorPolicy>("behavior_policy", row.behavior_policy).value_or(kalvex::api::BehaviorPolicy{});
  // 5.
  e.handshake.agent_capabilities = parse_json_column(row.agent_capabilities, "agent_capabilities");
  e.handshake.auth_methods = parse_json_column(row.auth_methods, "auth_methods");
  e.handshake.config_options = parse_json_column(row.config_options, "config_options");
  e.handshake.available_modes = parse_json_column(row.available_modes, "available_modes");
  e.handshake.available_models = parse_json_column(row.available_models, "available_models");
  e.handshake.available_commands = parse_json_column(row.available_commands, "available_commands");
  // 6.
  if (e.behavior_policy.team_capable_override) {
    e.team_capable = *e.behavior_policy.team_capable_override;
  } else if (e.behavior_policy.supports_team) {
    e.team_capable = true;
  } else {
    const json* caps = e.handshake.agent_capabilities ? &*e.handshake.agent_capabilities : nullptr;
    e.team_capable = kalvex::constants::is_team_capable(e.backend.value_or(""), caps);
  }
  // 7.
  e.name_i18n = parse_json_column(row.name_i18n, "name_i18n");
  e.description_i18n = parse_json_column(row.description_i18n, "description_i18n");
  // 8.
  if (row.last_check_status) {
    e.last_check_status = kalvex::enum_from_text<kalvex::api::AgentSnapshotCheckStatus>(*row.last_check_status);
    if (!e.last_check_status)
      kalvex::log::warn(kRegistryTarget, "agent_metadata: unknown last_check_status", {{"value", *row.last_check_status}});
  }
  if (row.last_check_kind) {
    e.last_check_kind = kalvex::enum_from_text<kalvex::api::AgentSnapshotCheckKind>(*row.last_check_kind);
    if (!e.last_check_kind)
      kalvex::log::warn(kRegistryTarget, "agent_metadata: unknown last_check_kind", {{"value", *row.last_check_kind}});
  }
  e.last_check_error_code = std::move(row.last_check_error_code);
  e.last_check_error_message = std::move(row.last_check_error_message);
  e.last_check_guidance = std::move(row.last_check_guidance);
  e.last_check_latency_ms = row.last_check_latency_ms;
  e.last_check_at = row.last_check_at;
  e.last_success_at = row.last_success_at;
  e.last_failure_at = row.last_failure_at;
  // 9.
  e.model_selection = parse_json_column(row.model_selection, "model_selection");

  // 11. Overrides; the built-in engine's own row takes none.
  const bool internal = e.agent_type == kalvex::AgentType::Kalvexng && e.agent_source == AgentSource::Internal;
  std::optional<std::string> command_value;
  if (command_override) {
    auto trimmed = kalvex::text::trim(*command_override);
    if (!trimmed.empty()) command_value = std::string(trimmed);
  }
  if (command_value && internal) {
    kalvex::log::warn(kRegistryTarget, "Ignoring command override for internal Kalvex CLI agent",
                      {{"id", e.id}, {"name", e.name}});
    command_value.reset();
  }
  std::vector<AgentEnvEntry> env_entries;
  if (env_override) {
    auto trimmed = kalvex::text::trim(*env_override);
    if (!trimmed.empty()) {
      if (auto list = kalvex::from_json_text<std::vector<AgentEnvEntry>>(trimmed)) env_entries = std::move(*list);
    }
  }
  if (internal && !env_entries.empty()) {
    kalvex::log::warn(kRegistryTarget, "Ignoring environment overrides for internal Kalvex CLI agent",
                      {{"id", e.id}, {"name", e.name}});
  }
  if (internal) {
    e.command.reset();
  } else {
    e.has_command_override = command_value.has_value();
    if (command_value) e.command = std::move(command_value);
    for (auto& entry : env_entries) {
      if (is_blocked_override_env_key(entry.name)) {
        kalvex::log::warn(kRegistryTarget, "env override: blocked key skipped", {{"key", entry.name}});
        continue;
      }
      ++e.env_override_key_count;
      e.env.push_back(std::move(entry));
    }
  }

  std::optional<UnavailableReason> reason;
  if (probe) {
    // 12.
    auto [found, probed] = probe_with_reason(e);
    e.resolved_command = std::move(found);
    if (e.resolved_command) {
      e.available = true;
    } else if (!e.enabled || e.command) {
      reason = std::move(probed);
    } else if (e.agent_source == AgentSource::Internal) {
      e.available = true;
    } else {
      reason = std::move(probed);
    }
    return DecodedAgent{std::move(e), std::move(reason)};
  }

  // 13. Without probing the stored snapshot decides.
  const auto& info = e.agent_source_info;
  if (!e.enabled) {
    reason = UnavailableReason::disabled();
  } else if (!e.command && e.agent_source == AgentSource::Internal) {
    e.available = true;
  } else if (e.last_check_error_code) {
    const std::string& code = *e.last_check_error_code;
    if (code == "disabled") {
      reason = UnavailableReason::disabled();
    } else if (code == "no_command") {
      reason = UnavailableReason::no_command();
    } else if (code == "bridge_missing") {
      if (info.bridge_binary) reason = UnavailableReason::bridge_missing(*info.bridge_binary);
    } else if (code == "primary_missing") {
      if (info.binary_name) reason = UnavailableReason::primary_missing(*info.binary_name);
    } else if (code == "command_missing" || code == "command_not_found") {
      reason = UnavailableReason::command_missing(info.binary_name ? *info.binary_name
                                                  : e.command      ? *e.command
                                                                   : std::string("command"));
    } else if (code == "managed_runtime_unavailable") {
      reason = UnavailableReason::managed_runtime_unavailable(
          e.backend.value_or("runtime"),
          e.last_check_error_message.value_or("managed runtime was unavailable during the last health check"));
    } else {
      e.available = true;
    }
  } else if (e.last_check_status || e.last_check_kind || e.last_check_at || e.last_success_at || e.last_failure_at) {
    e.available = true;
  } else {
    const bool managed = is_builtin_backend(e, "claude") || is_builtin_backend(e, "codex");
    if (!managed && !(e.command && !e.command->empty())) reason = UnavailableReason::no_command();
  }
  return DecodedAgent{std::move(e), std::move(reason)};
}

}  // namespace kalvexcore_ai_agent::registry
