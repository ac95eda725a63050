#include <array>
#include <initializer_list>
#include <limits>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/repos/feedback_diagnostics_redaction.hpp"
#include "repos/diagnostics_text.hpp"

namespace kalvex::db::sqlite_diagnostics {
namespace {

using diagnostics_text::ascii_lower;
using diagnostics_text::compact_key;
using diagnostics_text::contains;

constexpr std::array<std::string_view, 7> kContentKeys = {"raw",    "text",    "input",  "prompt",
                                                          "output", "content", "message"};

bool is_content_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (std::string_view k : kContentKeys)
    if (lower == k) return true;
  return false;
}

std::optional<json> parse_document(std::string_view text) {
  auto parsed = from_json_text<json>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The target of a path of object members; nothing when a step is not an
// object or lacks the member.
const json* member_at(const json& root, std::initializer_list<std::string_view> path) {
  const json* at = &root;
  for (std::string_view name : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const json* string_at(const json& root, std::initializer_list<std::string_view> path) {
  const json* v = member_at(root, path);
  return v && v->is_string() ? v : nullptr;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string lowered_compact_text(const json& v) {
  return ascii_lower(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The decimal digits right after the first "exit code ".
std::optional<std::int64_t> exit_code_in_text(std::string_view lowered) {
  constexpr std::string_view kPhrase = "exit code ";
  const auto at = lowered.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kPhrase.size();
  if (i >= lowered.size() || lowered[i] < '0' || lowered[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bool overflow = false;
  for (; i < lowered.size() && lowered[i] >= '0' && lowered[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(lowered[i] - '0');
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

json stderr_class(std::string_view lowered) {
  struct Rule {
    std::initializer_list<std::string_view> phrases;
    std::string_view name;
  };
  const Rule rules[] = {
      {{"command not found", "not recognized"}, "command_not_found"},
      {{"permission denied", "access is denied"}, "permission_denied"},
      {{"rate limit", "too many requests"}, "rate_limited"},
      {{"connection error", "network"}, "network"},
  };
  for (const auto& rule : rules)
    for (std::string_view p : rule.phrases)
      if (contains(lowered, p)) return json(rule.name);
  return nullptr;
}

template <class T>
json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json(*v);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  const std::string compact = compact_key(lower);
  if (contains(compact, "apikey") || contains(compact, "accesskey")) return true;
  for (std::string_view w : {"token", "secret", "password", "prompt"})
    if (contains(lower, w)) return true;
  return false;
}

json safe_config_value(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(safe_config_value(v));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items())
      if (!is_sensitive_key(k)) out[k] = safe_config_value(v);
    return out;
  }
  return value;
}

json json_value_or_string(std::string_view text) {
  if (auto doc = parse_document(text)) return std::move(*doc);
  return json(std::string(text));
}

std::int64_t char_count(std::string_view text) {
  std::int64_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

json redacted_value_summary(const json& value) {
  json out = json::object();
  out["redacted"] = true;
  if (value.is_string()) out["chars"] = char_count(value.get_ref<const std::string&>());
  if (value.is_array()) out["items"] = static_cast<std::int64_t>(value.size());
  if (value.is_object()) out["keys"] = static_cast<std::int64_t>(value.size());
  return out;
}

json sanitize_message_value(std::optional<std::string_view> key, const json& value) {
  if (key && (is_sensitive_key(*key) || is_content_key(*key))) return redacted_value_summary(value);
  if (value.is_string()) return redacted_value_summary(value);
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(sanitize_message_value(key, v));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = sanitize_message_value(std::string_view(k), v);
    return out;
  }
  return value;
}

json sanitized_message_content(std::string_view text) {
  return sanitize_message_value(std::nullopt, json_value_or_string(text));
}

std::optional<json> message_failure_summary(const json& content) {
  const json* tool = string_at(content, {"_meta", "claudeCode", "toolName"});
  if (!tool) tool = string_at(content, {"raw_input", "tool"});
  if (!tool) tool = string_at(content, {"update", "title"});
  json tool_name = tool ? *tool : json(nullptr);

  std::optional<std::string> lowered;
  const auto lowered_text = [&]() -> const std::string& {
    if (!lowered) lowered = lowered_compact_text(content);
    return *lowered;
  };

  std::optional<std::int64_t> exit_code;
  if (const json* v = member_at(content, {"_meta", "terminal_exit", "exit_code"})) exit_code = signed_integer(*v);
  if (!exit_code) exit_code = exit_code_in_text(lowered_text());

  json error_code = nullptr;
  if (const json* v = string_at(content, {"error", "code"})) {
    error_code = *v;
  } else if (const json* c = string_at(content, {"code"})) {
    error_code = *c;
  }

  if (tool_name.is_null() && !exit_code && error_code.is_null()) return std::nullopt;

  json out = json::object();
  out["kind"] = !error_code.is_null() && tool_name.is_null() && !exit_code ? "error" : "tool";
  out["tool_name"] = std::move(tool_name);
  out["exit_code"] = or_null(exit_code);
  out["error_code"] = std::move(error_code);
  out["stderr_class"] = stderr_class(lowered_text());
  const json* terminal = string_at(content, {"_meta", "terminal_exit", "terminal_id"});
  out["terminal_id"] = terminal ? *terminal : json(nullptr);
  out["cwd_present"] = member_at(content, {"_meta", "terminal_info", "cwd"}) != nullptr;
  return out;
}

std::int64_t json_array_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto doc = parse_document(*text);
  if (!doc || !doc->is_array()) return 0;
  return static_cast<std::int64_t>(doc->size());
}

std::string base_url_host(std::string_view url) {
  std::string_view s = url;
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find_first_of("/?#"));
  s = text::trim(s);
  if (s.starts_with('[')) return std::string(s.substr(0, s.find(']'))) + "]";
  return std::string(s.substr(0, s.find(':')));
}

std::int64_t disabled_model_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto doc = parse_document(*text);
  if (!doc || !doc->is_object()) return 0;
  std::int64_t n = 0;
  for (const auto& v : *doc)
    if (v.is_boolean() && !v.get<bool>()) ++n;
  return n;
}

std::int64_t unhealthy_model_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto doc = parse_document(*text);
  if (!doc || !doc->is_object()) return 0;
  std::int64_t n = 0;
  for (const auto& record : *doc) {
    if (!record.is_object()) continue;
    if (const auto ok = record.find("ok"); ok != record.end() && ok->is_boolean()) {
      if (!ok->get<bool>()) ++n;
      continue;
    }
    if (const auto status = record.find("status"); status != record.end() && status->is_string()) {
      const auto& s = status->get_ref<const std::string&>();
      if (s != "available" && s != "healthy" && s != "ok") ++n;
    }
  }
  return n;
}

void bump_count(json& counts, std::string_view key, std::int64_t count) {
  std::int64_t current = 0;
  if (const auto it = counts.find(key); it != counts.end()) current = signed_integer(*it).value_or(0);
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + static_cast<std::uint64_t>(count));
  counts[std::string(key)] = sum;
}

RuntimeConfigSelectionSummary runtime_config_selection_summary(std::string_view session_config) {
  RuntimeConfigSelectionSummary out;
  auto doc = parse_document(session_config);
  if (!doc) return out;
  const json* selections = member_at(*doc, {"runtime", "config_selections"});
  if (!selections || !selections->is_object()) return out;
  for (const auto& [key, value] : selections->items()) {
    if (is_sensitive_key(key)) continue;
    out.keys.push_back(key);
    out.selections[key] = safe_config_value(value);
    const auto as_text = [&]() -> std::optional<std::string> {
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
    };
    if (key == "mode") out.mode_selection = as_text();
    if (key == "model") out.model_selection = as_text();
  }
  std::ranges::stable_sort(out.keys);
  return out;
}

json recent_team_group_row(RecentTeamGroup&& g) {
  json out = json::object();
  out["id"] = g.team_id;
  out["team_id"] = g.team_id;
  out["name"] = or_null(g.name);
  out["name_length"] = or_null(g.name_length);
  out["workspace_mode"] = or_null(g.workspace_mode);
  out["session_mode"] = or_null(g.session_mode);
  out["lead_agent_id"] = or_null(g.lead_agent_id);
  out["agent_count"] = g.agent_count;
  out["agents_version"] = or_null(g.agents_version);
  out["created_at"] = or_null(g.created_at);
  out["updated_at"] = or_null(g.updated_at);
  out["latest_updated_at"] = g.latest_updated_at;
  out["conversation_count"] = static_cast<std::int64_t>(g.conversations.size());
  out["message_count"] = g.message_count;
  out["error_message_count"] = g.error_message_count;
  json items = json::array();
  for (auto& c : g.conversations) items.push_back(std::move(c));
  out["conversations"] = json{{"limit", static_cast<std::int64_t>(kRecentTeamGroupLimit)}, {"items", std::move(items)}};
  return out;
}

json workspace_runtime_checks_boundary() {
  json out = json::object();
  out["path_exists"] = nullptr;
  out["os_errno"] = nullptr;
  out["watcher_state"] = nullptr;
  out["file_lock_owner"] = nullptr;
  out["source"] = "not-db-backed";
  return out;
}

}  // namespace kalvex::db::sqlite_diagnostics
