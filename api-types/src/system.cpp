#include "api-types/system.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(SystemSettingsResponse) {
  f.field(&R::language, "language");
  f.field(&R::notification_enabled, "notification_enabled");
  f.field(&R::cron_notification_enabled, "cron_notification_enabled");
  f.field(&R::command_queue_enabled, "command_queue_enabled");
  f.field(&R::save_upload_to_workspace, "save_upload_to_workspace");
}

KALVEX_RECORD_FIELDS(UpdateSettingsRequest) {
  f.field(&R::language, "language");
  f.field(&R::notification_enabled, "notification_enabled");
  f.field(&R::cron_notification_enabled, "cron_notification_enabled");
  f.field(&R::command_queue_enabled, "command_queue_enabled");
  f.field(&R::save_upload_to_workspace, "save_upload_to_workspace");
}

KALVEX_RECORD_FIELDS(SystemInfoResponse) {
  f.field(&R::cache_dir, "cache_dir");
  f.field(&R::work_dir, "work_dir");
  f.field(&R::log_dir, "log_dir");
  f.field(&R::platform, "platform");
  f.field(&R::arch, "arch");
}

KALVEX_RECORD_FIELDS(FeedbackDiagnosticsQuery) {
  f.field(&R::route_at_open, "route_at_open");
  f.field(&R::route_at_submit, "route_at_submit");
  f.field(&R::selected_module, "selected_module");
  f.field(&R::profiles, "profiles");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::provider_id, "provider_id");
  f.field(&R::agent_id, "agent_id");
  f.field(&R::team_id, "team_id");
  f.field(&R::mcp_server_id, "mcp_server_id");
}

KALVEX_RECORD_FIELDS(FeedbackDiagnosticsContextResponse) {
  f.field(&R::route_at_open, "route_at_open").null_when_absent();
  f.field(&R::route_at_submit, "route_at_submit").null_when_absent();
  f.field(&R::selected_module, "selected_module").null_when_absent();
  f.field(&R::conversation_id, "conversation_id").null_when_absent();
  f.field(&R::provider_id, "provider_id").null_when_absent();
  f.field(&R::agent_id, "agent_id").null_when_absent();
  f.field(&R::team_id, "team_id").null_when_absent();
  f.field(&R::mcp_server_id, "mcp_server_id").null_when_absent();
  f.field(&R::selected_profiles, "selected_profiles");
}

KALVEX_RECORD_FIELDS(FeedbackDiagnosticsProfileResponse) {
  f.field(&R::name, "name");
  f.field(&R::mode, "mode");
  f.field(&R::data, "data");
  f.field(&R::warnings, "warnings");
}

KALVEX_RECORD_FIELDS(FeedbackDiagnosticsPrivacyResponse) {
  f.field(&R::redaction, "redaction");
  f.field(&R::raw_content_included, "raw_content_included");
  f.field(&R::api_keys_included, "api_keys_included");
}

KALVEX_RECORD_FIELDS(FeedbackDiagnosticsResponse) {
  f.field(&R::schema_version, "schema_version");
  f.field(&R::context, "context");
  f.field(&R::profiles, "profiles");
  f.field(&R::privacy, "privacy");
}

}  // namespace kalvex::api
