// The management list: status, diagnostics and model selection of one row.
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"

namespace kalvexcore_ai_agent::registry {

using kalvex::json;
using kalvex::api::AgentManagementRow;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentSource;
using kalvex::api::AgentSnapshotCheckStatus;

std::string_view guidance_for_snapshot_error_code(std::string_view code) {
  if (code == "no_provider") return "Add and enable a model provider in Settings, then run Test Connection again.";
  if (code == "auth_required")
    return "The agent is reachable but requires sign-in. Log in via the CLI (or add the required API key under "
           "Environment Variables), then run Test Connection again.";
  if (code == "acp_init_failed")
    return "The CLI was found, but ACP initialization failed. Complete sign-in or setup in the CLI, then run Test "
           "Connection again.";
  if (code == "command_not_found")
    return "Install the required CLI and make sure it is available on PATH, then run Test Connection again.";
  if (code == "health_check_failed")
    return "Open the CLI once to finish any first-run setup or sign-in flow, then run Test Connection again.";
  if (code == "session_send_failed")
    return "Fix the provider credentials or network issue that caused the last session failure, then start a new "
           "conversation.";
  return {};
}

namespace {

json reason_details(const UnavailableReason& r) {
  json d = json::object();
  d["code"] = std::string(r.code());
  using K = UnavailableReason::Kind;
  switch (r.kind) {
    case K::BridgeMissing:
    case K::PrimaryMissing:
    case K::PrimaryUnusable:
    case K::CommandMissing: d["command"] = r.subject; break;
    case K::ManagedRuntimeUnavailable: d["resource"] = r.subject; break;
    case K::Disabled:
    case K::NoCommand: break;
  }
  return d;
}

std::string reason_guidance(const UnavailableReason& r) {
  using K = UnavailableReason::Kind;
  switch (r.kind) {
    case K::Disabled: return "Enable this agent to make it available again.";
    case K::NoCommand: return "Configure a spawn command for this agent, then run Test Connection again.";
    case K::BridgeMissing:
    case K::PrimaryMissing:
    case K::CommandMissing:
      return "Install `" + r.subject + "` and make sure it is available on PATH, then run Test Connection again.";
    case K::PrimaryUnusable: return "Repair or reinstall `" + r.subject + "`, then run Test Connection again.";
    case K::ManagedRuntimeUnavailable:
      return "Repair or reinstall the managed `" + r.subject + "` runtime, then run Test Connection again.";
  }
  return {};
}

json code_details(const AgentMetadata& e, const std::string& code) {
  json d = json::object();
  d["code"] = code;
  if (code == "command_not_found") {
    d["command"] = e.agent_source_info.binary_name ? *e.agent_source_info.binary_name
                   : e.command                     ? *e.command
                                                   : std::string("command");
  } else if (code == "health_check_failed" || code == "session_send_failed" || code == "acp_init_failed") {
    d["agent_name"] = e.name;
    d["backend"] = e.backend ? json(*e.backend) : json(nullptr);
  }
  return d;
}

}  // namespace

ManagementDiagnostics derive_management_diagnostics(const AgentMetadata& e, AgentManagementStatus status,
                                                    const std::optional<UnavailableReason>& reason) {
  const UnavailableReason* effective = status == AgentManagementStatus::Missing && reason ? &*reason : nullptr;
  ManagementDiagnostics out;
  if (e.last_check_error_code) out.error_code = e.last_check_error_code;
  else if (effective) out.error_code = std::string(effective->code());
  if (e.last_check_error_message) out.error_message = e.last_check_error_message;
  else if (effective) out.error_message = effective->to_string();
  if (effective) out.error_details = reason_details(*effective);
  else if (out.error_code) out.error_details = code_details(e, *out.error_code);
  if (e.last_check_guidance) {
    out.guidance = e.last_check_guidance;
  } else if (effective) {
    out.guidance = reason_guidance(*effective);
  } else if (out.error_code) {
    const auto text = guidance_for_snapshot_error_code(*out.error_code);
    if (!text.empty()) out.guidance = std::string(text);
  }
  return out;
}

std::optional<json> resolve_model_selection_dto(const AgentMetadata& e) {
  if (e.model_selection) return e.model_selection;
  return factory::provider_selection::builtin_model_selection_contract(e.backend.value_or(""));
}

AgentManagementStatus management_status(const AgentMetadata& e, bool has_reason) {
  if (e.available) {
    if (e.enabled && !e.command && e.agent_source == AgentSource::Internal) return AgentManagementStatus::Online;
    if (!e.last_check_status) return AgentManagementStatus::Unchecked;
    return *e.last_check_status == AgentSnapshotCheckStatus::Online ? AgentManagementStatus::Online
                                                                   : AgentManagementStatus::Offline;
  }
  const bool history = e.last_check_status || e.last_check_kind || e.last_check_at || e.last_success_at ||
                       e.last_failure_at || e.last_check_error_code;
  if (!has_reason && !history) return AgentManagementStatus::Unchecked;
  return AgentManagementStatus::Missing;
}

AgentManagementRow build_management_row(const AgentMetadata& e, const std::optional<UnavailableReason>& reason) {
  AgentManagementRow row;
  static_cast<kalvex::api::AgentCatalogFields&>(row) = static_cast<const kalvex::api::AgentCatalogFields&>(e);
  row.env.clear();
  row.installed = e.available;
  row.config_options = e.handshake.config_options;
  row.available_modes = e.handshake.available_modes;
  row.available_models = e.handshake.available_models;
  row.available_commands = e.handshake.available_commands;
  row.status = management_status(e, reason.has_value());
  auto diagnostics = derive_management_diagnostics(e, row.status, reason);
  row.last_check_error_code = std::move(diagnostics.error_code);
  row.last_check_error_message = std::move(diagnostics.error_message);
  row.last_check_guidance = std::move(diagnostics.guidance);
  row.last_check_error_details = std::move(diagnostics.error_details);
  row.model_selection = resolve_model_selection_dto(e);
  row.has_command_override = e.has_command_override;
  row.env_override_key_count = e.env_override_key_count;
  return row;
}

}  // namespace kalvexcore_ai_agent::registry
