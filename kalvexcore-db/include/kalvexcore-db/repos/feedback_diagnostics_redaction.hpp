#pragma once
// What the feedback diagnostics report does to stored values before they reach
// it: configuration values lose their sensitive members, message bodies become
// redacted summaries of their shape and size, failure messages yield a small
// classified summary, provider and catalogue columns shrink to hosts and
// counts. All pure functions of their arguments; any thread.
//
//   auto body = sqlite_diagnostics::sanitized_message_content(row_content);
//   // {"text": {"chars": 12, "redacted": true}, "images": []}
//
// JSON text is read with the record layer's parser, whose nesting limit
// bounds every walk here: deeper text counts as not JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"

namespace kalvex::db::sqlite_diagnostics {

// A key that names a secret or a prompt: "apikey"/"accesskey" in the key
// lower-cased without '-' and '_', or "token", "secret", "password",
// "prompt" in the lower-cased key as written.
bool is_sensitive_key(std::string_view key);

// The value with every object member under a sensitive key left out.
json safe_config_value(const json& value);

// The text parsed as one JSON document, or the text itself as a JSON string.
json json_value_or_string(std::string_view text);

// {"redacted": true} plus "chars" (characters of a string), "items" (of an
// array) or "keys" (of an object).
json redacted_value_summary(const json& value);

// Every string, and every value under a sensitive or content key ("raw",
// "text", "input", "prompt", "output", "content", "message"), becomes its
// summary; keys, numbers, booleans and nulls keep their form.
json sanitize_message_value(std::optional<std::string_view> key, const json& value);
json sanitized_message_content(std::string_view text);

// Tool name, exit code, error code, stderr class, terminal id and whether a
// working directory was recorded; nothing when the content shows no tool
// name, exit code or error code.
std::optional<json> message_failure_summary(const json& content);

// Elements of the text's top-level JSON array; 0 for no text, not JSON, or
// another value.
std::int64_t json_array_count(std::optional<std::string_view> text);

// The host of an endpoint URL as stored (userinfo, port, path dropped).
std::string base_url_host(std::string_view url);
// Values exactly false in a JSON object of per-model switches.
std::int64_t disabled_model_count(std::optional<std::string_view> text);
// Health records with "ok": false, or without a boolean "ok" a string
// "status" other than "available", "healthy", "ok".
std::int64_t unhealthy_model_count(std::optional<std::string_view> text);

// Adds `count` to the integer under `key` in a counting object (a missing or
// non-integer value counts as 0; the sum wraps).
void bump_count(json& counts, std::string_view key, std::int64_t count);

// Characters (Unicode scalar values) of UTF-8 text.
std::int64_t char_count(std::string_view text);

// The non-sensitive choices under runtime.config_selections of a stored ACP
// session configuration.
struct RuntimeConfigSelectionSummary {
  std::vector<std::string> keys;  // ascending byte order
  json selections = json::object();
  std::optional<std::string> mode_selection;
  std::optional<std::string> model_selection;
};
RuntimeConfigSelectionSummary runtime_config_selection_summary(std::string_view session_config);

// One team's group among the recent conversations of the global summary.
struct RecentTeamGroup {
  std::string team_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> name_length;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> session_mode;
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> agents_version;
  std::int64_t agent_count = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::int64_t latest_updated_at = 0;
  std::int64_t message_count = 0;
  std::int64_t error_message_count = 0;
  std::vector<json> conversations;
};
inline constexpr std::size_t kRecentTeamGroupLimit = 20;
json recent_team_group_row(RecentTeamGroup&& group);

// The workspace checks a database-only report cannot make, as nulls.
json workspace_runtime_checks_boundary();

}  // namespace kalvex::db::sqlite_diagnostics
