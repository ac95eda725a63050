#include "kalvexcore-ai-agent/manager/kalvexng/error.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::kalvexng::error {

namespace {

using kalvex::api::AgentErrorCode;
using kalvex::api::AgentErrorOwnership;
using kalvex::api::AgentErrorResolution;
using kalvex::api::AgentErrorResolutionKind;
using kalvex::api::AgentErrorResolutionTarget;
using Kind = kalvex_agent::AgentError::Kind;
using PKind = kalvex_providers::ProviderError::Kind;

struct Row {
  const char* message;
  AgentErrorCode code;
  bool retryable;
  AgentErrorResolutionKind resolution;
  std::optional<AgentErrorResolutionTarget> target;
  bool upstream = false;  // ownership "unknown_upstream" with feedback recommended
};

constexpr auto kProviderSettings = AgentErrorResolutionTarget::ProviderSettings;

Row api_status_row(std::uint16_t status) {
  switch (status) {
    case 400:
      return {"The model provider rejected the request", AgentErrorCode::UserLlmProviderInvalidRequest, false,
              AgentErrorResolutionKind::SendFeedback, AgentErrorResolutionTarget::Feedback};
    case 401:
      return {"The model provider rejected the request", AgentErrorCode::UserLlmProviderAuthFailed, false,
              AgentErrorResolutionKind::CheckProviderCredentials, kProviderSettings};
    case 402:
      return {"The model provider account requires billing attention", AgentErrorCode::UserLlmProviderBillingRequired,
              false, AgentErrorResolutionKind::CheckProviderBilling, kProviderSettings};
    case 403:
      return {"The model provider denied access to the request", AgentErrorCode::UserLlmProviderPermissionDenied, false,
              AgentErrorResolutionKind::CheckProviderCredentials, kProviderSettings};
    case 404:
      return {"The model provider endpoint was not found", AgentErrorCode::UserLlmProviderEndpointNotFound, false,
              AgentErrorResolutionKind::CheckProviderBaseUrl, kProviderSettings};
    case 408:
    case 504:
      return {"The model provider did not respond in time", AgentErrorCode::UserLlmProviderTimeout, true,
              AgentErrorResolutionKind::Retry, std::nullopt};
    case 429:
      return {"The model provider rate limited the request", AgentErrorCode::UserLlmProviderRateLimited, true,
              AgentErrorResolutionKind::Retry, std::nullopt};
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return {"The model provider returned a server error", AgentErrorCode::UserLlmProviderGatewayError, true,
            AgentErrorResolutionKind::Retry, std::nullopt};
  }
  return {"The model provider returned an error", AgentErrorCode::UserLlmProviderGatewayError, true,
          AgentErrorResolutionKind::Retry, std::nullopt};
}

Row provider_row(const kalvex_providers::ProviderError& e) {
  switch (e.kind) {
    case PKind::Http:
    case PKind::Connection:
      return {"The model provider could not be reached", AgentErrorCode::UserLlmProviderNetworkError, true,
              AgentErrorResolutionKind::CheckProviderBaseUrl, kProviderSettings};
    case PKind::Parse:
      return {"The model provider returned a server error", AgentErrorCode::UserLlmProviderGatewayError, true,
              AgentErrorResolutionKind::Retry, std::nullopt};
    case PKind::RateLimited:
      return {"The model provider rate limited the request", AgentErrorCode::UserLlmProviderRateLimited, true,
              AgentErrorResolutionKind::Retry, std::nullopt};
    case PKind::PromptTooLong:
      return {"The request is too large for the configured model context window",
              AgentErrorCode::UserLlmProviderContextTooLarge, false, AgentErrorResolutionKind::ReduceContext,
              std::nullopt};
    case PKind::Api:
      return api_status_row(e.status);
  }
  return api_status_row(e.status);
}

Row engine_row(const kalvex_agent::AgentError& e) {
  switch (e.kind) {
    case Kind::ApiError:
    case Kind::UserAborted:
      return {"The upstream Engine failed while handling the request", AgentErrorCode::UnknownUpstreamError, true,
              AgentErrorResolutionKind::SendFeedback, AgentErrorResolutionTarget::Feedback, true};
    case Kind::ToolCallMalformed:
      return {"The model provider repeatedly returned malformed tool calls",
              AgentErrorCode::UserLlmProviderInvalidRequest, false, AgentErrorResolutionKind::ChangeModel,
              kProviderSettings};
    case Kind::ToolCallFailures:
      return {"The upstream Engine repeatedly failed while executing tool calls", AgentErrorCode::UnknownUpstreamError,
              true, AgentErrorResolutionKind::Retry, std::nullopt, true};
    case Kind::ContextTooLong:
      return {"The request is too large for the configured model context window",
              AgentErrorCode::UserLlmProviderContextTooLarge, false, AgentErrorResolutionKind::ReduceContext,
              std::nullopt};
    case Kind::Provider:
      if (e.provider) return provider_row(*e.provider);
      break;
  }
  return {"The upstream Engine failed while handling the request", AgentErrorCode::UnknownUpstreamError, true,
          AgentErrorResolutionKind::SendFeedback, AgentErrorResolutionTarget::Feedback, true};
}

}  // namespace

protocol::AgentSendError kalvexng_engine_error_to_send_error(const kalvex_agent::AgentError& error) {
  const Row row = engine_row(error);
  std::string detail = "Kalvexng agent error: " + error.display();
  if (error.kind == Kind::Provider && error.provider && error.provider->kind == PKind::RateLimited &&
      error.provider->body) {
    const std::string_view body = kalvex::text::trim(*error.provider->body);
    if (!body.empty()) {
      detail += "\nProvider response: ";
      detail += body;
    }
  }
  const auto ownership = row.upstream ? AgentErrorOwnership::UnknownUpstream : AgentErrorOwnership::UserLlmProvider;
  return protocol::AgentSendError::create(row.message, row.code, ownership, std::move(detail), row.retryable,
                                          row.upstream, AgentErrorResolution{row.resolution, row.target});
}

EngineErrorDiagnostics engine_error_diagnostics(const kalvex_agent::AgentError& error) {
  EngineErrorDiagnostics d;
  switch (error.kind) {
    case Kind::ApiError:
      d.error_kind = "api_error";
      break;
    case Kind::ToolCallMalformed:
      d.error_kind = "tool_call_malformed";
      d.failure_count = error.count;
      d.failure_limit = error.limit;
      break;
    case Kind::ToolCallFailures:
      d.error_kind = "tool_call_failures";
      d.failure_count = error.count;
      d.failure_limit = error.limit;
      break;
    case Kind::UserAborted:
      d.error_kind = "user_aborted";
      break;
    case Kind::ContextTooLong:
      d.error_kind = "context_too_large";
      d.provider_error_class = "context_too_large";
      break;
    case Kind::Provider: {
      d.error_kind = "provider";
      if (!error.provider) break;
      switch (error.provider->kind) {
        case PKind::Http:
        case PKind::Connection:
          d.provider_error_class = "network";
          break;
        case PKind::Api:
          d.provider_error_class = "http_status";
          d.http_status = error.provider->status;
          break;
        case PKind::Parse:
          d.provider_error_class = "parse";
          break;
        case PKind::RateLimited:
          d.provider_error_class = "rate_limited";
          d.http_status = 429;
          break;
        case PKind::PromptTooLong:
          d.provider_error_class = "context_too_large";
          break;
      }
      break;
    }
  }
  return d;
}

}  // namespace kalvexcore_ai_agent::kalvexng::error
