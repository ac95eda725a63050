#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_error.hpp"

namespace kalvex::api {
namespace {

TEST(AgentStreamErrorData, OnlyTheMessageIsAlwaysWritten) {
  AgentStreamErrorData e;
  e.message = "Agent stopped";
  EXPECT_EQ(to_json_text(e), R"({"message":"Agent stopped"})");
  EXPECT_EQ(dump_json(to_json_value(e)), R"({"message":"Agent stopped"})");
}

TEST(AgentStreamErrorData, FullRecordInOrderWithCamelCaseWorkspacePath) {
  AgentStreamErrorData e;
  e.message = "Workspace missing";
  e.code = AgentErrorCode::WorkspacePathRuntimeUnavailable;
  e.ownership = AgentErrorOwnership::Kalvexcore;
  e.detail = "stat failed";
  e.workspace_path = "/w";
  e.model = "m1";
  e.retryable = false;
  e.feedback_recommended = false;
  e.resolution = AgentErrorResolution{AgentErrorResolutionKind::StartNewSession,
                                      AgentErrorResolutionTarget::NewConversation};
  EXPECT_EQ(to_json_text(e),
            R"({"message":"Workspace missing","code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","ownership":"kalvexcore",)"
            R"("detail":"stat failed","workspacePath":"/w","model":"m1","retryable":false,"feedback_recommended":false,)"
            R"("resolution":{"kind":"start_new_session","target":"new_conversation"}})");
  EXPECT_EQ(dump_json(to_json_value(e)),
            R"({"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","detail":"stat failed","feedback_recommended":false,)"
            R"("message":"Workspace missing","model":"m1","ownership":"kalvexcore",)"
            R"("resolution":{"kind":"start_new_session","target":"new_conversation"},"retryable":false,)"
            R"("workspacePath":"/w"})");
}

TEST(AgentErrorResolution, TargetIsLeftOutWhenAbsent) {
  EXPECT_EQ(to_json_text(AgentErrorResolution{AgentErrorResolutionKind::Retry, std::nullopt}), R"({"kind":"retry"})");
  EXPECT_EQ(to_json_text(AgentErrorResolution{AgentErrorResolutionKind::CheckProviderCredentials,
                                              AgentErrorResolutionTarget::ProviderSettings}),
            R"({"kind":"check_provider_credentials","target":"provider_settings"})");
}

template <class E>
void expect_texts(const std::vector<std::string_view>& texts) {
  ASSERT_EQ(kalvex_enum_texts(record::Tag<E>{}).size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto e = static_cast<E>(i);
    EXPECT_EQ(to_json_text(e), "\"" + std::string(texts[i]) + "\"");
    EXPECT_EQ(enum_from_text<E>(texts[i]), e);
  }
}

TEST(AgentErrorEnums, ExactTexts) {
  expect_texts<AgentErrorCode>({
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
      "UNKNOWN_UPSTREAM_ERROR",
  });
  expect_texts<AgentErrorOwnership>({"kalvexcore", "user_agent", "user_llm_provider", "unknown_upstream"});
  expect_texts<AgentErrorResolutionKind>({"retry", "wait_for_current_response", "start_new_session",
                                          "reconnect_agent", "check_agent_login", "check_agent_installation",
                                          "check_agent_version", "check_local_command",
                                          "check_provider_credentials", "check_provider_billing",
                                          "check_provider_base_url", "change_model", "reduce_context",
                                          "send_feedback"});
  expect_texts<AgentErrorResolutionTarget>({"provider_settings", "agent_settings", "new_conversation", "feedback"});
}

TEST(AgentErrorEnums, OnlyExactTextsRead) {
  EXPECT_FALSE(from_json_text<AgentErrorResolutionKind>(R"("Retry")"));
  EXPECT_FALSE(from_json_text<AgentErrorResolutionKind>(R"("RETRY")"));
  EXPECT_FALSE(from_json_text<AgentErrorOwnership>(R"("KALVEXCORE")"));
  EXPECT_EQ(from_json_text<AgentErrorOwnership>(R"("kalvexcore")"), AgentErrorOwnership::Kalvexcore);
  EXPECT_FALSE(from_json_text<AgentErrorCode>(R"("kalvex_internal_error")"));
  EXPECT_FALSE(from_json_text<AgentErrorResolutionTarget>(R"("provider-settings")"));
}

TEST(AgentErrorEnums, ResolutionKindLogFormIsTheVariantName) {
  EXPECT_EQ(agent_error_resolution_kind_name(AgentErrorResolutionKind::Retry), "Retry");
  EXPECT_EQ(agent_error_resolution_kind_name(AgentErrorResolutionKind::CheckProviderBaseUrl), "CheckProviderBaseUrl");
  EXPECT_EQ(agent_error_resolution_kind_name(AgentErrorResolutionKind::SendFeedback), "SendFeedback");
}

}  // namespace
}  // namespace kalvex::api
