#include "api-types/agent_error.hpp"

#include <array>

namespace kalvex::api {

std::string_view agent_error_resolution_kind_name(AgentErrorResolutionKind kind) {
  static constexpr std::array<std::string_view, 14> names{
      "Retry",
      "WaitForCurrentResponse",
      "StartNewSession",
      "ReconnectAgent",
      "CheckAgentLogin",
      "CheckAgentInstallation",
      "CheckAgentVersion",
      "CheckLocalCommand",
      "CheckProviderCredentials",
      "CheckProviderBilling",
      "CheckProviderBaseUrl",
      "ChangeModel",
      "ReduceContext",
      "SendFeedback",
  };
  return names[static_cast<std::size_t>(kind)];
}

KALVEX_RECORD_FIELDS(AgentErrorResolution) {
  f.field(&R::kind, "kind");
  f.field(&R::target, "target");
}

KALVEX_RECORD_FIELDS(AgentStreamErrorData) {
  f.field(&R::message, "message");
  f.field(&R::code, "code");
  f.field(&R::ownership, "ownership");
  f.field(&R::detail, "detail");
  f.field(&R::workspace_path, "workspacePath");
  f.field(&R::model, "model");
  f.field(&R::retryable, "retryable");
  f.field(&R::feedback_recommended, "feedback_recommended");
  f.field(&R::resolution, "resolution");
}

}  // namespace kalvex::api
