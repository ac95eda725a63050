#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"

#include <algorithm>
#include <array>

#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace mode_normalize {

namespace {
bool is_codex(const kalvex::api::AgentMetadata& m) { return m.backend && *m.backend == "codex"; }
bool contains(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}
}  // namespace

bool is_codex_full_access_semantic_value(std::string_view mode) {
  return mode == "yolo" || mode == "full-access" || mode == "yoloNoSandbox" || mode == "agent-full-access";
}

std::string normalize_requested_mode(const kalvex::api::AgentMetadata& metadata, std::string_view requested) {
  const std::string_view mode = kalvex::text::trim(requested);
  if (mode.empty()) return {};
  if (is_codex(metadata) && is_codex_full_access_semantic_value(mode)) {
    return metadata.yolo_id ? *metadata.yolo_id : std::string("agent-full-access");
  }
  if ((mode == "yolo" || mode == "yoloNoSandbox") && metadata.yolo_id) return *metadata.yolo_id;
  if (is_codex(metadata) && (mode == "autoEdit" || mode == "default")) return "auto";
  return std::string(mode);
}

std::string normalize_requested_mode_for_available_values(const kalvex::api::AgentMetadata& metadata,
                                                          std::string_view requested,
                                                          const std::vector<std::string>& offered) {
  const std::string_view mode = kalvex::text::trim(requested);
  if (is_codex(metadata) && is_codex_full_access_semantic_value(mode) && !offered.empty()) {
    if (contains(offered, "agent-full-access")) return "agent-full-access";
    if (contains(offered, "full-access")) return "full-access";
  }
  return normalize_requested_mode(metadata, requested);
}

}  // namespace mode_normalize

namespace agent_reconcile {

std::string strip_provider_ref_prefix(std::string model_id) {
  constexpr std::string_view kPrefix = "__provider__:";
  if (model_id.size() < 13 || !std::string_view(model_id).starts_with(kPrefix)) return model_id;
  const auto colon = model_id.find(':', kPrefix.size());
  if (colon == std::string::npos || colon + 1 >= model_id.size()) return model_id;
  return model_id.substr(colon + 1);
}

}  // namespace agent_reconcile

namespace stderr_error_extractor {

namespace {
constexpr std::array<std::string_view, 15> kAllowlist = {
    "usage limit", "rate limit", "exceeded", "unauthorized", "forbidden", "network", "timeout",
    "connection refused", "connection reset", "tls", "dns", "credentials", "api key", "quota", "billing"};
constexpr std::size_t kMaxChars = 240;
}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

bool matches_allowlist(std::string_view lowered) {
  return std::any_of(kAllowlist.begin(), kAllowlist.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

std::optional<std::string> extract_error_message(std::string_view stderr_text) {
  if (kalvex::text::is_blank(stderr_text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string cleaned = strip_ansi(line);
    std::string_view trimmed = kalvex::text::trim(cleaned);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::string* chosen = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
    const std::string lower = detail::ascii_lower(*it);
    if (lower.find("error") != std::string::npos && matches_allowlist(lower)) chosen = &*it;
  }
  for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
    if (matches_allowlist(detail::ascii_lower(*it))) chosen = &*it;
  }
  if (!chosen) return std::nullopt;
  std::string_view message = *chosen;
  if (const auto sep = message.rfind(": "); sep != std::string_view::npos) message = message.substr(sep + 2);
  message = kalvex::text::trim(message);
  bool cut = false;
  (void)detail::take_code_points(message, kMaxChars, cut);
  if (!cut) return std::string(message);
  return std::string(detail::take_code_points(message, kMaxChars - 1, cut)) + "\u2026";
}

}  // namespace stderr_error_extractor

}  // namespace kalvexcore_ai_agent::acp_agent
