#pragma once
// The classified failure of an agent turn: the text the user sees and a
// machine-readable classification, so that a client can react (retry, open
// settings, offer feedback) without parsing text. Written only, always into a
// JSON value that its owner embeds in a larger message.
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Which failure occurred. The prefix names the party concerned: KALVEX_ the
// server, USER_AGENT_ the user's agent program, USER_LLM_PROVIDER_ the user's
// LLM provider.
enum class AgentErrorCode {
  KalvexConversationBusy,
  KalvexStreamBroken,
  KalvexStateInconsistent,
  KalvexPermissionError,
  KalvexInternalError,
  WorkspacePathRuntimeUnavailable,
  UserAgentHandshakeFailed,
  UserAgentHandshakeTimeout,
  UserAgentAcpInitFailed,
  UserAgentProtocolMismatch,
  UserAgentNotInstalled,
  UserAgentStartupFailed,
  UserAgentOpenclawGatewayUnreachable,
  UserAgentDisconnected,
  UserAgentAuthRequired,
  UserAgentSessionNotFound,
  UserAgentNoPreviousSession,
  UserAgentProtocolParseError,
  UserAgentInvalidRequest,
  UserAgentResourceNotFound,
  UserAgentProtocolError,
  UserAgentCommandNotFound,
  UserAgentMissingEnv,
  UserAgentUnsupportedMethod,
  UserAgentInvalidParams,
  UserLlmProviderAuthFailed,
  UserLlmProviderAwsSsoExpired,
  UserLlmProviderPermissionDenied,
  UserLlmProviderBillingRequired,
  UserLlmProviderConfigError,
  UserLlmProviderModelNotFound,
  UserLlmProviderUnsupportedModel,
  UserLlmProviderEndpointNotFound,
  UserLlmProviderInvalidRequest,
  UserLlmProviderInvalidToolSchema,
  UserLlmProviderContextTooLarge,
  UserLlmProviderRateLimited,
  UserLlmProviderTimeout,
  UserLlmProviderNetworkError,
  UserLlmProviderEmptyResponse,
  UserLlmProviderGatewayError,
  UnknownUpstreamError,
};
KALVEX_ENUM(AgentErrorCode,
            "KALVEX_CONVERSATION_BUSY",
            "KALVEX_STREAM_BROKEN",
            "KALVEX_STATE_INCONSISTENT",
            "KALVEX_PERMISSION_ERROR",
            "KALVEX_INTERNAL_ERROR",
            "WORKSPACE_PATH_RUNTIME_UNAVAILABLE",
            "USER_AGENT_HANDSHAKE_FAILED",
            "USER_AGENT_HANDSHAKE_TIMEOUT",
            "USER_AGENT_ACP_INIT_FAILED",
            "USER_AGENT_PROTOCOL_MISMATCH",
            "USER_AGENT_NOT_INSTALLED",
            "USER_AGENT_STARTUP_FAILED",
            "USER_AGENT_OPENCLAW_GATEWAY_UNREACHABLE",
            "USER_AGENT_DISCONNECTED",
            "USER_AGENT_AUTH_REQUIRED",
            "USER_AGENT_SESSION_NOT_FOUND",
            "USER_AGENT_NO_PREVIOUS_SESSION",
            "USER_AGENT_PROTOCOL_PARSE_ERROR",
            "USER_AGENT_INVALID_REQUEST",
            "USER_AGENT_RESOURCE_NOT_FOUND",
            "USER_AGENT_PROTOCOL_ERROR",
            "USER_AGENT_COMMAND_NOT_FOUND",
            "USER_AGENT_MISSING_ENV",
            "USER_AGENT_UNSUPPORTED_METHOD",
            "USER_AGENT_INVALID_PARAMS",
            "USER_LLM_PROVIDER_AUTH_FAILED",
            "USER_LLM_PROVIDER_AWS_SSO_EXPIRED",
            "USER_LLM_PROVIDER_PERMISSION_DENIED",
            "USER_LLM_PROVIDER_BILLING_REQUIRED",
            "USER_LLM_PROVIDER_CONFIG_ERROR",
            "USER_LLM_PROVIDER_MODEL_NOT_FOUND",
            "USER_LLM_PROVIDER_UNSUPPORTED_MODEL",
            "USER_LLM_PROVIDER_ENDPOINT_NOT_FOUND",
            "USER_LLM_PROVIDER_INVALID_REQUEST",
            "USER_LLM_PROVIDER_INVALID_TOOL_SCHEMA",
            "USER_LLM_PROVIDER_CONTEXT_TOO_LARGE",
            "USER_LLM_PROVIDER_RATE_LIMITED",
            "USER_LLM_PROVIDER_TIMEOUT",
            "USER_LLM_PROVIDER_NETWORK_ERROR",
            "USER_LLM_PROVIDER_EMPTY_RESPONSE",
            "USER_LLM_PROVIDER_GATEWAY_ERROR",
            "UNKNOWN_UPSTREAM_ERROR");

// Whose side the failure lies on.
enum class AgentErrorOwnership { Kalvexcore, UserAgent, UserLlmProvider, UnknownUpstream };
KALVEX_ENUM(AgentErrorOwnership, "kalvexcore", "user_agent", "user_llm_provider", "unknown_upstream");

// The step suggested to the user.
enum class AgentErrorResolutionKind {
  Retry,
  WaitForCurrentResponse,
  StartNewSession,
  ReconnectAgent,
  CheckAgentLogin,
  CheckAgentInstallation,
  CheckAgentVersion,
  CheckLocalCommand,
  CheckProviderCredentials,
  CheckProviderBilling,
  CheckProviderBaseUrl,
  ChangeModel,
  ReduceContext,
  SendFeedback,
};
KALVEX_ENUM(AgentErrorResolutionKind,
            "retry",
            "wait_for_current_response",
            "start_new_session",
            "reconnect_agent",
            "check_agent_login",
            "check_agent_installation",
            "check_agent_version",
            "check_local_command",
            "check_provider_credentials",
            "check_provider_billing",
            "check_provider_base_url",
            "change_model",
            "reduce_context",
            "send_feedback");

// The variant name, which is what log lines show.
std::string_view agent_error_resolution_kind_name(AgentErrorResolutionKind kind);

// Where the client should lead the user.
enum class AgentErrorResolutionTarget { ProviderSettings, AgentSettings, NewConversation, Feedback };
KALVEX_ENUM(AgentErrorResolutionTarget, "provider_settings", "agent_settings", "new_conversation", "feedback");

struct AgentErrorResolution {
  AgentErrorResolutionKind kind = AgentErrorResolutionKind::Retry;
  std::optional<AgentErrorResolutionTarget> target;
  friend bool operator==(const AgentErrorResolution&, const AgentErrorResolution&) = default;
};
KALVEX_RECORD(AgentErrorResolution);

struct AgentStreamErrorData {
  std::string message;
  std::optional<AgentErrorCode> code;
  std::optional<AgentErrorOwnership> ownership;
  std::optional<std::string> detail;
  std::optional<std::string> workspace_path;  // written under "workspacePath"
  std::optional<std::string> model;
  std::optional<bool> retryable;
  std::optional<bool> feedback_recommended;
  std::optional<AgentErrorResolution> resolution;
  friend bool operator==(const AgentStreamErrorData&, const AgentStreamErrorData&) = default;
};
KALVEX_RECORD(AgentStreamErrorData);

}  // namespace kalvex::api
