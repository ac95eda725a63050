#include "kalvexcore-ai-agent/mode_normalize.hpp"

#include <algorithm>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::mode_normalize {

namespace {

bool is_codex(const kalvex::api::AgentMetadata& agent) { return agent.backend == "codex"; }

bool is_full_access_request(std::string_view mode) {
  return mode == "yolo" || mode == "full-access" || mode == "yoloNoSandbox" || mode == "agent-full-access";
}

}  // namespace

std::string normalize_requested_mode(const kalvex::api::AgentMetadata& agent, std::string_view requested) {
  const std::string mode(kalvex::text::trim(requested));
  if (mode.empty()) return mode;
  if (is_codex(agent) && is_full_access_request(mode)) return agent.yolo_id.value_or("agent-full-access");
  if ((mode == "yolo" || mode == "yoloNoSandbox") && agent.yolo_id) return *agent.yolo_id;
  if (is_codex(agent) && (mode == "autoEdit" || mode == "default")) return "auto";
  return mode;
}

std::string normalize_requested_mode_for_available_values(const kalvex::api::AgentMetadata& agent,
                                                          std::string_view requested,
                                                          const std::vector<std::string>& selectable) {
  const std::string mode(kalvex::text::trim(requested));
  if (is_codex(agent) && is_full_access_request(mode)) {
    auto offered = [&](std::string_view v) { return std::find(selectable.begin(), selectable.end(), v) != selectable.end(); };
    if (offered("agent-full-access")) return "agent-full-access";
    if (offered("full-access")) return "full-access";
  }
  return normalize_requested_mode(agent, requested);
}

}  // namespace kalvexcore_ai_agent::mode_normalize
