#include "api-types/agent_discovery.hpp"

namespace kalvex::api {

std::string_view debug_name(AgentSource source) {
  switch (source) {
    case AgentSource::Internal:
      return "Internal";
    case AgentSource::Builtin:
      return "Builtin";
    case AgentSource::Extension:
      return "Extension";
    case AgentSource::Custom:
      return "Custom";
  }
  return "Unknown";
}

namespace agent_catalog_fields {

// The entry and the management row share these groups of fields, each in the
// same order and with the same rules.
template <class T>
void identity(record::Builder<T>& f) {
  f.field(&T::id, "id");
  f.field(&T::icon, "icon");
  f.field(&T::name, "name");
  f.field(&T::name_i18n, "name_i18n");
  f.field(&T::description, "description");
  f.field(&T::description_i18n, "description_i18n");
  f.field(&T::backend, "backend");
  f.field(&T::agent_type, "agent_type");
  f.field(&T::agent_source, "agent_source");
  f.field(&T::agent_source_info, "agent_source_info");
  f.field(&T::enabled, "enabled");
}

template <class T>
void launch(record::Builder<T>& f) {
  f.field(&T::command, "command");
  f.field(&T::args, "args").defaulted().omit_when_empty();
  f.field(&T::env, "env").defaulted().omit_when_empty();
  f.field(&T::native_skills_dirs, "native_skills_dirs");
  f.field(&T::behavior_policy, "behavior_policy");
  f.field(&T::yolo_id, "yolo_id");
}

template <class T>
void last_check(record::Builder<T>& f) {
  f.field(&T::last_check_status, "last_check_status");
  f.field(&T::last_check_kind, "last_check_kind");
  f.field(&T::last_check_error_code, "last_check_error_code");
  f.field(&T::last_check_error_message, "last_check_error_message");
  f.field(&T::last_check_error_details, "last_check_error_details");
  f.field(&T::last_check_guidance, "last_check_guidance");
  f.field(&T::last_check_latency_ms, "last_check_latency_ms");
  f.field(&T::last_check_at, "last_check_at");
  f.field(&T::last_success_at, "last_success_at");
  f.field(&T::last_failure_at, "last_failure_at");
}

}  // namespace agent_catalog_fields

KALVEX_RECORD_FIELDS(AgentHandshake) {
  f.field(&R::agent_capabilities, "agent_capabilities");
  f.field(&R::auth_methods, "auth_methods");
  f.field(&R::config_options, "config_options");
  f.field(&R::available_modes, "available_modes");
  f.field(&R::available_models, "available_models");
  f.field(&R::available_commands, "available_commands");
}

KALVEX_RECORD_FIELDS(AgentSourceInfo) {
  f.field(&R::binary_name, "binary_name");
  f.field(&R::bridge_binary, "bridge_binary");
  f.field(&R::hub_package_id, "hub_package_id");
  f.field(&R::version, "version");
  f.field(&R::node_runtime, "node_runtime");
}

KALVEX_RECORD_FIELDS(BehaviorPolicy) {
  f.field(&R::supports_side_question, "supports_side_question").defaulted();
  f.field(&R::self_identity_sticky, "self_identity_sticky").defaulted();
  f.field(&R::session_load_via_meta_field, "session_load_via_meta_field").defaulted();
  f.field(&R::supports_team, "supports_team").defaulted();
  f.field(&R::team_capable_override, "team_capable_override");
}

KALVEX_RECORD_FIELDS(AgentEnvEntry) {
  f.field(&R::name, "name");
  f.field(&R::value, "value");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(AgentLogoEntry) {
  f.field(&R::backend, "backend");
  f.field(&R::logo, "logo");
}

KALVEX_RECORD_FIELDS(AgentMetadata) {
  agent_catalog_fields::identity(f);
  f.field(&R::available, "available");
  agent_catalog_fields::launch(f);
  f.field(&R::sort_order, "sort_order");
  f.field(&R::team_capable, "team_capable");
  agent_catalog_fields::last_check(f);
  f.field(&R::handshake, "handshake");
  f.field(&R::internal_key, "internal_key");
  f.field(&R::model_selection, "model_selection");
}

KALVEX_RECORD_FIELDS(AgentManagementRow) {
  agent_catalog_fields::identity(f);
  f.field(&R::installed, "installed");
  agent_catalog_fields::launch(f);
  f.field(&R::config_options, "config_options");
  f.field(&R::available_modes, "available_modes");
  f.field(&R::available_models, "available_models");
  f.field(&R::available_commands, "available_commands");
  f.field(&R::sort_order, "sort_order");
  f.field(&R::team_capable, "team_capable");
  f.field(&R::status, "status");
  agent_catalog_fields::last_check(f);
  f.field(&R::has_command_override, "has_command_override");
  f.field(&R::env_override_key_count, "env_override_key_count");
  f.field(&R::internal_key, "internal_key");
  f.field(&R::model_selection, "model_selection");
}

}  // namespace kalvex::api
