#pragma once
// Records of the settings, system information and feedback diagnostics routes.
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// The application settings; the initial values are the defaults from which
// the settings service starts before applying what is stored.
struct SystemSettingsResponse {
  std::string language = "en-US";
  bool notification_enabled = true;
  bool cron_notification_enabled = false;
  bool command_queue_enabled = false;
  bool save_upload_to_workspace = false;
  friend bool operator==(const SystemSettingsResponse&, const SystemSettingsResponse&) = default;
};
KALVEX_RECORD(SystemSettingsResponse);

// Absent or null leaves a setting unchanged.
struct UpdateSettingsRequest {
  std::optional<std::string> language;
  std::optional<bool> notification_enabled;
  std::optional<bool> cron_notification_enabled;
  std::optional<bool> command_queue_enabled;
  std::optional<bool> save_upload_to_workspace;
  friend bool operator==(const UpdateSettingsRequest&, const UpdateSettingsRequest&) = default;
};
KALVEX_RECORD(UpdateSettingsRequest);

struct SystemInfoResponse {
  std::string cache_dir;
  std::string work_dir;
  std::string log_dir;
  std::string platform;
  std::string arch;
  friend bool operator==(const SystemInfoResponse&, const SystemInfoResponse&) = default;
};
KALVEX_RECORD(SystemInfoResponse);

// Query string of the feedback report.
struct FeedbackDiagnosticsQuery {
  std::optional<std::string> route_at_open;    // desktop route when the dialog opened
  std::optional<std::string> route_at_submit;  // route when it was sent
  std::optional<std::string> selected_module;
  std::optional<std::string> profiles;         // resolved by the diagnostics service
  std::optional<std::string> conversation_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> mcp_server_id;
  friend bool operator==(const FeedbackDiagnosticsQuery&, const FeedbackDiagnosticsQuery&) = default;
};
KALVEX_RECORD(FeedbackDiagnosticsQuery);

// What the report was made for; absent texts are written as null.
struct FeedbackDiagnosticsContextResponse {
  std::optional<std::string> route_at_open;
  std::optional<std::string> route_at_submit;
  std::optional<std::string> selected_module;
  std::optional<std::string> conversation_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> mcp_server_id;
  std::vector<std::string> selected_profiles;
  friend bool operator==(const FeedbackDiagnosticsContextResponse&, const FeedbackDiagnosticsContextResponse&) =
      default;
};
KALVEX_RECORD(FeedbackDiagnosticsContextResponse);

// One section of the report.
struct FeedbackDiagnosticsProfileResponse {
  std::string name;
  std::string mode;
  json data;
  std::vector<std::string> warnings;
  friend bool operator==(const FeedbackDiagnosticsProfileResponse&, const FeedbackDiagnosticsProfileResponse&) =
      default;
};
KALVEX_RECORD(FeedbackDiagnosticsProfileResponse);

// What the report leaves out.
struct FeedbackDiagnosticsPrivacyResponse {
  std::string redaction;
  bool raw_content_included = false;
  bool api_keys_included = false;
  friend bool operator==(const FeedbackDiagnosticsPrivacyResponse&, const FeedbackDiagnosticsPrivacyResponse&) =
      default;
};
KALVEX_RECORD(FeedbackDiagnosticsPrivacyResponse);

struct FeedbackDiagnosticsResponse {
  std::string schema_version;
  FeedbackDiagnosticsContextResponse context;
  std::vector<FeedbackDiagnosticsProfileResponse> profiles;
  FeedbackDiagnosticsPrivacyResponse privacy;
  friend bool operator==(const FeedbackDiagnosticsResponse&, const FeedbackDiagnosticsResponse&) = default;
};
KALVEX_RECORD(FeedbackDiagnosticsResponse);

}  // namespace kalvex::api
