// ACP failures, their classification for the user and their HTTP form.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "kalvexcore-ai-agent/routes/error_mapping.hpp"
#include "kalvexcore-common/record.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::protocol;
using kalvex::json;
using kalvex::api::AgentErrorCode;

AcpError sdk(std::int32_t code, std::string message, std::string_view method,
             std::optional<json> data = std::nullopt) {
  return AcpError::from_sdk(RpcError{code, std::move(message), std::move(data)}, method);
}

TEST(AcpErrorFromSdk, CodesTakeTheirFixedMeaning) {
  struct Case {
    AcpError error;
    AcpError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sdk(-32602, "Session not found: 7f3a-01", "session/prompt"), AcpError::Kind::SessionNotFound,
       "Session not found: 7f3a-01"},
      {sdk(-32603, "No previous session found", "session/load"), AcpError::Kind::SessionNotFound,
       "Session not found: session/load"},
      {sdk(-32603, "  internal error  ", "session/prompt"), AcpError::Kind::AgentInternal,
       "Engine internal error (code -32603)"},
      {sdk(-32603, "Internal error", "session/prompt", json::parse(R"({"x":1})")), AcpError::Kind::AgentInternal,
       R"(Engine internal error (code -32603) ({"x":1}))"},
      {sdk(-32603, "  quota gone ", "session/prompt"), AcpError::Kind::AgentInternal, "quota gone"},
      {sdk(-32002, "missing", "session/prompt", json::parse(R"({"uri":"file:///a"})")),
       AcpError::Kind::ResourceNotFound, "Agent resource not found: file:///a (missing)"},
      {sdk(-32002, "missing", "session/prompt", json(R"({"uri":"file:///a"})")), AcpError::Kind::ResourceNotFound,
       "Agent resource not found: file:///a (missing)"},
      {sdk(-32002, "missing", "session/load"), AcpError::Kind::SessionNotFound, "Session not found: session/load"},
      {sdk(-32002, "missing", "session/new"), AcpError::Kind::ResourceNotFound, "Agent resource not found: missing"},
      {sdk(-32001, "Session abc not found", "session/prompt"), AcpError::Kind::SessionNotFound,
       "Session not found: session/prompt"},
      {sdk(-32601, "Method not found", "session/set_model"), AcpError::Kind::MethodNotFound,
       "Method not supported: session/set_model"},
      {sdk(-32000, "please log in", "session/new"), AcpError::Kind::AuthRequired, "Authentication required"},
      {sdk(-31999, "odd", "session/new"), AcpError::Kind::OtherProtocolError, "Engine protocol error (code -31999): odd"},
      {sdk(-32700, "bad", "initialize"), AcpError::Kind::ProtocolParseError, "Agent protocol parse error: bad"},
      {sdk(-32600, "bad", "initialize"), AcpError::Kind::InvalidRequest,
       "Engine rejected an invalid protocol request: bad"},
      {sdk(-32602, "wrong", "session/new"), AcpError::Kind::InvalidParams, "Invalid parameters: wrong"},
      {sdk(-32603, "x", "session/prompt", json::parse(R"({"details":"Session s-9 not found"})")),
       AcpError::Kind::SessionNotFound, "Session not found: s-9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(AcpErrorFromSdk, SessionIdsInTexts) {
  EXPECT_EQ(extract_session_sid_from_text("Session abc 123 not found"), std::nullopt);
  EXPECT_EQ(extract_session_sid_from_text("Session  abc  not found"), "abc");
  EXPECT_EQ(extract_session_sid_from_text("Session not found: two words"), std::nullopt);
  EXPECT_FALSE(is_session_like_id("a\u00a0b"));
  EXPECT_TRUE(is_session_like_id("a-b_c"));
}

TEST(AcpErrorText, ExitSuffixesAndOthers) {
  EXPECT_EQ(AcpError::startup_crash(1, std::nullopt, "boom").to_string(),
            "Engine process exited before initialize handshake completed (exit code 1)");
  EXPECT_EQ(AcpError::startup_crash(std::nullopt, "SIGKILL", "").to_string(),
            "Engine process exited before initialize handshake completed (SIGKILL)");
  EXPECT_EQ(AcpError::disconnected(std::nullopt, std::nullopt, "").to_string(), "Agent process disconnected");
  EXPECT_EQ(AcpError::init_timeout(30).to_string(), "Initialize handshake timed out after 30s");
  EXPECT_EQ(AcpError::not_connected().to_string(), "ACP protocol not connected");
  EXPECT_EQ(AcpError::spawn_failed("x").to_string(), "Failed to spawn agent process: x");
}

TEST(CloseReasonText, UserSentences) {
  using R = kalvex::AgentKillReason;
  EXPECT_EQ(CloseReason::cancelled().user_facing_message(), "Conversation cancelled");
  EXPECT_EQ(CloseReason::killed(R::IdleTimeout).user_facing_message(), "Engine killed: idle timeout");
  EXPECT_EQ(CloseReason::killed(R::UserCancelTimeout).user_facing_message(), "Conversation cancelled; engine restarted");
  EXPECT_EQ(CloseReason::killed(R::ProviderCredentialChanged).user_facing_message(),
            "Engine restarted with updated provider credentials");
  EXPECT_EQ(CloseReason::killed(std::nullopt).user_facing_message(), "Engine killed");
  EXPECT_EQ(CloseReason::process_exited(137, "SIGKILL", "out of memory").user_facing_message(),
            "Engine process exited (exit code 137, SIGKILL): out of memory");
  EXPECT_EQ(CloseReason::process_exited(std::nullopt, std::nullopt, "").user_facing_message(), "Engine process exited");
  EXPECT_EQ(CloseReason::other("as is").user_facing_message(), "as is");
}

// One row per classification: the exact user text, code, owner, retry hint
// and resolution that each kind of failure produces.
struct SendCase {
  std::string name;
  AgentSendError error;
  std::string message;
  AgentErrorCode code;
  std::string ownership;
  bool retryable;
  bool feedback;
  std::string resolution;  // "kind/target", "kind", or "" for none
};

std::string resolution_text(const kalvex::api::AgentStreamErrorData& d) {
  if (!d.resolution) return "";
  std::string s(kalvex::enum_text(d.resolution->kind));
  if (d.resolution->target) s += "/" + std::string(kalvex::enum_text(*d.resolution->target));
  return s;
}

AgentSendError internal_text(std::string text) {
  return AgentSendError::from_acp_error_ref(sdk(-32603, "Internal error", "session/prompt", json::object({{"error", text}})));
}

// A bad-gateway message is classified as it is, so the rows of both text
// tables can be checked without an ACP error shaping the text first.
AgentSendError gateway_text(std::string text) {
  return AgentSendError::from_agent_error_ref(AgentError::bad_gateway(std::move(text)));
}

TEST(TurnFailureClassification, ExactTextsPerErrorKind) {
  using C = AgentErrorCode;
  const std::vector<SendCase> cases = {
      {"spawn", AgentSendError::from_acp_error_ref(AcpError::spawn_failed("x")),
       "The selected Agent executable could not be started", C::UserAgentNotInstalled, "user_agent", false, false,
       "check_agent_installation/agent_settings"},
      {"crash", AgentSendError::from_acp_error_ref(AcpError::startup_crash(1, std::nullopt, "")),
       "The selected Agent failed to start", C::UserAgentStartupFailed, "user_agent", true, false,
       "check_agent_installation/agent_settings"},
      {"disconnected", AgentSendError::from_acp_error_ref(AcpError::disconnected(std::nullopt, std::nullopt, "")),
       "The selected Agent disconnected", C::UserAgentDisconnected, "user_agent", true, false,
       "reconnect_agent/agent_settings"},
      {"auth", AgentSendError::from_acp_error_ref(AcpError::auth_required()),
       "The selected Engine requires authentication", C::UserAgentAuthRequired, "user_agent", false, false,
       "check_agent_login/agent_settings"},
      {"parse", AgentSendError::from_acp_error_ref(AcpError::protocol_parse_error("x")),
       "The selected Agent reported a protocol parse error", C::UserAgentProtocolParseError, "user_agent", false, false, ""},
      {"invalid request", AgentSendError::from_acp_error_ref(AcpError::invalid_request("x")),
       "The selected Agent reported an invalid protocol request", C::UserAgentInvalidRequest, "user_agent", false, false, ""},
      {"session", AgentSendError::from_acp_error_ref(AcpError::session_not_found("s")),
       "The Engine session was not found", C::UserAgentSessionNotFound, "user_agent", true, false, ""},
      {"resource", AgentSendError::from_acp_error_ref(AcpError::resource_not_found(std::nullopt, "x")),
       "The selected Agent could not find a required resource", C::UserAgentResourceNotFound, "user_agent", false, false, ""},
      {"method", AgentSendError::from_acp_error_ref(AcpError::method_not_found("m")),
       "The selected Agent does not support this operation", C::UserAgentUnsupportedMethod, "user_agent", false, false, ""},
      {"params", AgentSendError::from_acp_error_ref(AcpError::invalid_params("x")),
       "The selected Agent rejected the request parameters", C::UserAgentInvalidParams, "user_agent", false, false, ""},
      {"other", AgentSendError::from_acp_error_ref(AcpError::other_protocol_error(-1, "x", std::nullopt)),
       "The selected Agent returned a non-standard protocol error", C::UserAgentProtocolError, "user_agent", false, false, ""},
      {"not connected", AgentSendError::from_acp_error_ref(AcpError::not_connected()),
       "Kalvex lost its Agent protocol connection", C::UserAgentDisconnected, "user_agent", true, false,
       "reconnect_agent/agent_settings"},
      {"init timeout", AgentSendError::from_acp_error_ref(AcpError::init_timeout(30)),
       "The selected Agent failed to start", C::UserAgentStartupFailed, "user_agent", true, false,
       "check_agent_installation/agent_settings"},
      {"internal unknown", internal_text("the moon is full"), "The upstream Engine failed while handling the request",
       C::UnknownUpstreamError, "unknown_upstream", true, false, ""},
      {"internal other code", AgentSendError::from_acp_error_ref(AcpError::agent_internal("429", -32099, std::nullopt)),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, false, ""},
      {"rate limited", internal_text("429 Too Many Requests"), "The model provider rate limited the request",
       C::UserLlmProviderRateLimited, "user_llm_provider", true, false, "retry"},
      {"sso wins over 401", internal_text("The token is expired (401)"), "The model provider rejected the request",
       C::UserLlmProviderAwsSsoExpired, "user_llm_provider", false, false, "check_provider_credentials/provider_settings"},
      {"lifecycle before provider", internal_text("session not found after timeout"), "The Engine session was not found",
       C::UserAgentSessionNotFound, "user_agent", true, false, ""},
      {"busy", internal_text("conversation is already processing"), "The current response is still running",
       C::KalvexConversationBusy, "kalvexcore", true, false, "wait_for_current_response/new_conversation"},
      {"billing", internal_text("HTTP 402: add credits"), "The model provider account requires billing attention",
       C::UserLlmProviderBillingRequired, "user_llm_provider", false, false, "check_provider_billing/provider_settings"},
      {"context", internal_text("prompt is too long"), "The request is too large for the configured model context window",
       C::UserLlmProviderContextTooLarge, "user_llm_provider", false, false, "reduce_context"},
      {"model before not found", internal_text("model not found"), "The configured model was not found by the provider",
       C::UserLlmProviderModelNotFound, "user_llm_provider", false, false, "change_model/provider_settings"},
      {"504 before dns", internal_text("504 dns"), "The model provider did not respond in time",
       C::UserLlmProviderTimeout, "user_llm_provider", true, false, "retry"},
      {"server error", internal_text("upstream returned 503"), "The model provider returned a server error",
       C::UserLlmProviderGatewayError, "user_llm_provider", true, false, "retry"},
      // Agent lifecycle texts, in the order they are tried.
      {"handshake failed", gateway_text("Engine process exited before initialize handshake completed (exit code 1)"),
       "The selected Agent exited before it finished starting", C::UserAgentHandshakeFailed, "user_agent", true, false,
       "check_agent_installation/agent_settings"},
      {"exited", gateway_text("Agent process exited with code 137"), "The selected Engine process exited unexpectedly",
       C::UserAgentDisconnected, "user_agent", true, false, "reconnect_agent/agent_settings"},
      {"handshake timeout", gateway_text("Initialize handshake timed out after 30s"),
       "The selected Agent did not finish starting in time", C::UserAgentHandshakeTimeout, "user_agent", true, false,
       "reconnect_agent/agent_settings"},
      {"acp init failed", gateway_text("CLI found but ACP initialization failed"),
       "The selected Agent CLI was found but could not initialize ACP", C::UserAgentAcpInitFailed, "user_agent", false,
       false, "check_agent_installation/agent_settings"},
      {"acp init failed localized", gateway_text("\u627e\u5230 CLI \u4f46 ACP \u521d\u59cb\u5316\u5931\u8d25"),
       "The selected Agent CLI was found but could not initialize ACP", C::UserAgentAcpInitFailed, "user_agent", false,
       false, "check_agent_installation/agent_settings"},
      {"protocol mismatch", gateway_text("Protocol mismatch: agent speaks v2"),
       "The selected Agent protocol is incompatible", C::UserAgentProtocolMismatch, "user_agent", false, false, ""},
      {"reconnect attempts", gateway_text("gave up after max reconnect attempts"),
       "The selected Agent protocol is incompatible", C::UserAgentProtocolMismatch, "user_agent", false, false, ""},
      {"no previous session", gateway_text("No previous sessions found for this project"),
       "No previous Agent session was found for this project", C::UserAgentNoPreviousSession, "user_agent", true, false,
       ""},
      {"mcp", gateway_text("Failed to connect MCP server fs"), "The selected Agent disconnected from an MCP server",
       C::UserAgentDisconnected, "user_agent", true, false, "reconnect_agent/agent_settings"},
      {"session not found text", gateway_text("Session not found: s-1"), "The Engine session was not found",
       C::UserAgentSessionNotFound, "user_agent", true, false, ""},
      {"native binary", gateway_text("native binary not found"), "The selected Agent failed to start",
       C::UserAgentStartupFailed, "user_agent", false, false, "check_agent_installation/agent_settings"},
      {"managed platform binary", gateway_text("managed runtime: platform binary missing"),
       "The selected Agent failed to start", C::UserAgentStartupFailed, "user_agent", false, false,
       "check_agent_installation/agent_settings"},
      {"platform binary alone", gateway_text("platform binary missing"),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, false,
       ""},
      {"command not found", gateway_text("sh: 1: claude: command not found"), "The selected Agent command was not found",
       C::UserAgentCommandNotFound, "user_agent", false, false, "check_local_command/agent_settings"},
      {"missing env", gateway_text("Missing environment variable FOO_HOME"),
       "The selected Agent is missing a required environment variable", C::UserAgentMissingEnv, "user_agent", false,
       false, "check_agent_installation/agent_settings"},
      // Model provider texts not covered above, and the orders that decide
      // between overlapping rows.
      {"402 before 403", gateway_text("HTTP 402 after 403"), "The model provider account requires billing attention",
       C::UserLlmProviderBillingRequired, "user_llm_provider", false, false, "check_provider_billing/provider_settings"},
      {"permission denied", gateway_text("Permission denied for this project"),
       "The model provider denied access to the request", C::UserLlmProviderPermissionDenied, "user_llm_provider", false,
       false, "check_provider_credentials/provider_settings"},
      {"auth failed", gateway_text("Invalid API key provided"), "The model provider rejected the request",
       C::UserLlmProviderAuthFailed, "user_llm_provider", false, false, "check_provider_credentials/provider_settings"},
      {"config", gateway_text("The request signature we calculated does not match"),
       "The model provider configuration is invalid", C::UserLlmProviderConfigError, "user_llm_provider", false, false,
       "check_provider_base_url/provider_settings"},
      {"base url", gateway_text("check your base_url"), "The model provider configuration is invalid",
       C::UserLlmProviderConfigError, "user_llm_provider", false, false, "check_provider_base_url/provider_settings"},
      {"unsupported model", gateway_text("Function calling is not enabled for this model"),
       "The configured model does not support this request", C::UserLlmProviderUnsupportedModel, "user_llm_provider",
       false, false, "change_model/provider_settings"},
      {"tool schema", gateway_text("Invalid schema for function 'read'"),
       "The model provider rejected an internal tool schema", C::UserLlmProviderInvalidToolSchema, "user_llm_provider",
       true, false, "retry"},
      {"malformed tool calls", gateway_text("the model repeatedly returned malformed tool calls"),
       "The model provider repeatedly returned malformed tool calls", C::UserLlmProviderInvalidRequest,
       "user_llm_provider", false, false, "change_model/provider_settings"},
      {"endpoint", gateway_text("HTTP 404 page"), "The model provider endpoint was not found",
       C::UserLlmProviderEndpointNotFound, "user_llm_provider", false, false,
       "check_provider_base_url/provider_settings"},
      {"not found before timeout", gateway_text("endpoint not found after timeout"),
       "The model provider endpoint was not found", C::UserLlmProviderEndpointNotFound, "user_llm_provider", false,
       false, "check_provider_base_url/provider_settings"},
      {"empty response", gateway_text("Empty response from LLM"), "The model provider returned an empty response",
       C::UserLlmProviderEmptyResponse, "user_llm_provider", true, false, "retry"},
      {"invalid request", gateway_text("invalid_request_error: messages.1: content is required"),
       "The model provider rejected the request", C::UserLlmProviderInvalidRequest, "user_llm_provider", false, false,
       "send_feedback/feedback"},
      {"provider error", gateway_text("Provider error: upstream hiccup"), "The model provider returned an error",
       C::UserLlmProviderGatewayError, "user_llm_provider", true, false, "retry"},
      {"bad request", AgentSendError::from_agent_error_ref(AgentError::bad_request("Method not supported; Invalid parameters")),
       "The selected Agent does not support this operation", C::UserAgentUnsupportedMethod, "user_agent", false, false, ""},
      {"bad request plain", AgentSendError::from_agent_error_ref(AgentError::bad_request("nope")),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, true,
       "send_feedback/feedback"},
      {"bad request params", AgentSendError::from_agent_error_ref(AgentError::bad_request("Invalid parameters: wrong")),
       "The selected Agent rejected the request parameters", C::UserAgentInvalidParams, "user_agent", false, false, ""},
      {"unauthorized", AgentSendError::from_agent_error_ref(AgentError::unauthorized("x")),
       "The selected Engine requires authentication", C::UserAgentAuthRequired, "user_agent", false, false,
       "check_agent_login/agent_settings"},
      {"forbidden", AgentSendError::from_agent_error_ref(AgentError::forbidden("x")),
       "Kalvex blocked the request before it reached the Agent", C::KalvexPermissionError, "kalvexcore", false, true,
       "send_feedback/feedback"},
      {"not found lower case", AgentSendError::from_agent_error_ref(AgentError::not_found("session not found")),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, true,
       "send_feedback/feedback"},
      {"not found session", AgentSendError::from_agent_error_ref(AgentError::not_found("Session not found: s-1")),
       "The Engine session was not found", C::UserAgentSessionNotFound, "user_agent", true, false, ""},
      // Neither kind classifies its text, even one a table would match.
      {"conflict", AgentSendError::from_agent_error_ref(AgentError::conflict("429 rate limit")),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, true,
       "send_feedback/feedback"},
      {"archived", AgentSendError::from_agent_error_ref(AgentError::conversation_archived("Session not found")),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, true,
       "send_feedback/feedback"},
      {"acp wrapped", AgentSendError::from_agent_error_ref(AgentError::acp(AcpError::not_connected())),
       "Kalvex lost its Agent protocol connection", C::UserAgentDisconnected, "user_agent", true, false,
       "reconnect_agent/agent_settings"},
      {"acp wrapped internal",
       AgentSendError::from_agent_error_ref(AgentError::acp(
           sdk(-32603, "Internal error", "session/prompt", json::object({{"error", "429 Too Many Requests"}})))),
       "The model provider rate limited the request", C::UserLlmProviderRateLimited, "user_llm_provider", true, false,
       "retry"},
      {"timeout", AgentSendError::from_agent_error_ref(AgentError::timeout("x")),
       "The model provider did not respond in time", C::UserLlmProviderTimeout, "user_llm_provider", true, false, "retry"},
      {"rate", AgentSendError::from_agent_error_ref(AgentError::rate_limited()),
       "The model provider rate limited the request", C::UserLlmProviderRateLimited, "user_llm_provider", true, false, "retry"},
      {"workspace", AgentSendError::from_agent_error_ref(AgentError::workspace_path_runtime_unavailable("/w")),
       "Current Agent failed to run in this workspace path", C::WorkspacePathRuntimeUnavailable, "kalvexcore", false, false,
       "start_new_session/new_conversation"},
      {"internal", AgentSendError::from_agent_error_ref(AgentError::internal("x")),
       "Kalvex failed while sending the message", C::KalvexInternalError, "kalvexcore", true, true, "send_feedback/feedback"},
      {"bad gateway classified", AgentSendError::from_agent_error_ref(AgentError::bad_gateway("connection refused")),
       "The model provider could not be reached", C::UserLlmProviderNetworkError, "user_llm_provider", true, false,
       "check_provider_base_url/provider_settings"},
      {"openclaw gateway",
       AgentSendError::from_agent_error_ref_for_backend(AgentError::bad_gateway("connect ECONNREFUSED 127.0.0.1:18789"),
                                                        "OpenClaw"),
       "OpenClaw Gateway is not reachable", C::UserAgentOpenclawGatewayUnreachable, "user_agent", true, false,
       "check_agent_installation/agent_settings"},
      {"other backend", AgentSendError::from_agent_error_ref_for_backend(
                            AgentError::bad_gateway("connect ECONNREFUSED 127.0.0.1:18789"), "claude"),
       "The upstream Engine failed while handling the request", C::UnknownUpstreamError, "unknown_upstream", true, false,
       ""},
  };
  for (const auto& c : cases) {
    const auto& d = c.error.stream_error();
    EXPECT_EQ(d.message, c.message) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name;
    EXPECT_EQ(kalvex::enum_text(*d.ownership), c.ownership) << c.name;
    EXPECT_EQ(d.retryable, c.retryable) << c.name;
    EXPECT_EQ(d.feedback_recommended, c.feedback) << c.name;
    EXPECT_EQ(resolution_text(d), c.resolution) << c.name;
  }
}

TEST(TurnFailureClassification, DetailsOfAgentReportedErrors) {
  EXPECT_EQ(internal_text("429 Too Many Requests").stream_error().detail,
            "Engine internal error (code -32603): 429 Too Many Requests");
  EXPECT_EQ(internal_text("The token is expired (401)").stream_error().detail,
            "Token is expired. To refresh this SSO session run 'aws sso login' with the corresponding profile.");
  EXPECT_EQ(internal_text("nothing known").stream_error().detail, "Engine internal error (code -32603)");
  EXPECT_EQ(AgentSendError::from_agent_error_ref(AgentError::workspace_path_runtime_unavailable("/w s")).stream_error().workspace_path,
            "/w s");
  // Agent-layer errors carry their public message; a wrapped ACP error is
  // exactly what the ACP error itself gives.
  EXPECT_EQ(AgentSendError::from_agent_error_ref(AgentError::conflict("busy")).stream_error().detail, "busy");
  EXPECT_EQ(AgentSendError::from_agent_error_ref(AgentError::not_found("Session not found: s-1")).stream_error().detail,
            "Session not found: s-1");
  EXPECT_EQ(gateway_text("Empty response from LLM").stream_error().detail, "Empty response from LLM");
  for (const auto& acp : {AcpError::not_connected(), AcpError::session_not_found("s-1"),
                          AcpError::startup_crash(1, std::nullopt, "boom"),
                          sdk(-32603, "Internal error", "session/prompt", json("prompt is too long"))}) {
    EXPECT_EQ(AgentSendError::from_agent_error_ref(AgentError::acp(acp)), AgentSendError::from_acp_error_ref(acp))
        << acp.to_string();
  }
  auto gateway = AgentSendError::from_acp_error_ref_for_backend(
      AcpError::startup_crash(1, std::nullopt, "ACP bridge failed"), "openclaw");
  EXPECT_EQ(gateway.stream_error().detail,
            "OpenClaw Gateway is not running or cannot be reached at 127.0.0.1:18789. Start OpenClaw Gateway and try "
            "again. You can run: openclaw gateway status openclaw gateway start");
  auto with_model = AgentSendError::with_model(gateway, "m1");
  EXPECT_EQ(with_model.stream_error().model, "m1");
  auto back = with_model.stream_error();
  back.model.reset();
  EXPECT_EQ(back, gateway.stream_error());
}

// Status numbers count only as whole tokens: digits inside a UUID or
// another id never classify a failure.
TEST(TurnFailureClassification, StatusNumbersInsideIdsDoNotClassify) {
  const std::vector<std::string> unclassified = {
      "response to `0190e5c8-4290-7c3d-8e4f-0123456789ab` never received: oneshot canceled",
      "response to `a4021b7e-9f3c-4d2a-8b11-c0ffee402429` never received: oneshot canceled",
      "request req_429 failed", "tool call-401 ended", "version 1.429 of x", "retry after 5000ms",
  };
  for (const auto& text : unclassified) {
    EXPECT_EQ(classify_error_text(text), std::nullopt) << text;
    auto e = AgentSendError::from_acp_error_ref(sdk(-32603, "Internal error", "session/prompt", json(text)));
    EXPECT_EQ(e.stream_error().code, AgentErrorCode::UnknownUpstreamError) << text;
  }
  const std::vector<std::pair<std::string, AgentErrorCode>> classified = {
      {"HTTP 429", AgentErrorCode::UserLlmProviderRateLimited},
      {"status=402.", AgentErrorCode::UserLlmProviderBillingRequired},
      {"(401) unauthorized", AgentErrorCode::UserLlmProviderAuthFailed},
      {"error 500: oops", AgentErrorCode::UserLlmProviderGatewayError},
      {"403", AgentErrorCode::UserLlmProviderPermissionDenied},
  };
  for (const auto& [text, code] : classified) {
    auto c = classify_error_text(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->code, code) << text;
  }
}

TEST(SanitizeErrorDetail, MasksAndBounds) {
  EXPECT_EQ(sanitize_error_detail("see https://api.x.com/v1?key=abc)."), "see https://api.x.com/v1?<redacted>.");
  EXPECT_EQ(sanitize_error_detail("oops Authorization: Bearer abc"), "<redacted header>");
  EXPECT_EQ(sanitize_error_detail("key SK-abc123 and token=xyz and Token"), "key <redacted> and <redacted> and Token");
  EXPECT_EQ(sanitize_error_detail("a <b>bold</b>   word\n\tend "), "a bold word end");
  EXPECT_EQ(sanitize_error_detail("cut <unclosed tag"), "cut");
  EXPECT_EQ(sanitize_error_detail("a > b"), "a > b");
  const std::string long_text(1500, 'x');
  EXPECT_EQ(sanitize_error_detail(long_text), std::string(1000, 'x') + "...");
  EXPECT_EQ(sanitize_error_detail(std::string(1000, 'y')), std::string(1000, 'y'));
  const std::string wide = std::string(999, 'z') + "\u00e9\u00e9";
  EXPECT_EQ(sanitize_error_detail(wide), std::string(999, 'z') + "\u00e9...");
}

TEST(AgentErrorHttpForm, StatusesAndTexts) {
  using routes::error_mapping::agent_error_to_api_error;
  // `message` is what the ApiError keeps for the log; `client_text` is what
  // the response body says, a fixed text for the variants that hide detail.
  struct Case {
    AgentError error;
    int status;
    std::string code;
    std::string message;
    std::string client_text;
  };
  const std::vector<Case> cases = {
      // Kinds that carry their own text move it into the variant unchanged.
      {AgentError::bad_request("command must not be empty"), 400, "BAD_REQUEST", "command must not be empty",
       "command must not be empty"},
      {AgentError::unauthorized("token expired"), 401, "UNAUTHORIZED", "token expired", "token expired"},
      {AgentError::forbidden("agent belongs to another user"), 403, "FORBIDDEN", "agent belongs to another user",
       "Forbidden."},
      {AgentError::not_found("agent a-17"), 404, "NOT_FOUND", "agent a-17", "agent a-17"},
      {AgentError::conflict("busy"), 409, "CONFLICT", "busy", "busy"},
      {AgentError::bad_gateway("engine closed its output"), 502, "BAD_GATEWAY", "engine closed its output",
       "Upstream service unavailable."},
      {AgentError::timeout("slow"), 504, "GATEWAY_TIMEOUT", "slow", "Request timed out."},
      {AgentError::rate_limited(), 429, "RATE_LIMITED", "", "Rate limited"},
      {AgentError::conversation_archived("conversation c-9 is archived"), 410, "CONVERSATION_ARCHIVED",
       "conversation c-9 is archived", "conversation c-9 is archived"},
      {AgentError::workspace_path_runtime_unavailable("/w"), 400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "/w",
       "Workspace path is unavailable at runtime."},
      {AgentError::internal("x"), 500, "INTERNAL_ERROR", "x", "Internal server error."},
      // Wrapped ACP failures: the ACP kind decides, and only the public
      // message (never the agent's own text or a session id) goes out.
      {AgentError::acp(AcpError::auth_required()), 401, "UNAUTHORIZED", "Engine requires authentication",
       "Engine requires authentication"},
      {AgentError::acp(AcpError::invalid_request("missing jsonrpc member")), 400, "BAD_REQUEST",
       "Engine rejected an invalid protocol request.", "Engine rejected an invalid protocol request."},
      {AgentError::acp(AcpError::method_not_found("m")), 400, "BAD_REQUEST", "Engine method is not supported.",
       "Engine method is not supported."},
      {AgentError::acp(AcpError::invalid_params("cwd must be absolute")), 400, "BAD_REQUEST",
       "Invalid ACP request parameters.", "Invalid ACP request parameters."},
      {AgentError::acp(AcpError::session_not_found("secret-id")), 404, "NOT_FOUND", "Engine session was not found.",
       "Engine session was not found."},
      {AgentError::acp(AcpError::resource_not_found("file:///secret/a.txt", "missing")), 404, "NOT_FOUND",
       "Engine resource was not found.", "Engine resource was not found."},
      // Every other ACP kind is the engine failing: 502.
      {AgentError::acp(AcpError::spawn_failed("ENOENT")), 502, "BAD_GATEWAY", "Engine process is unavailable.",
       "Upstream service unavailable."},
      {AgentError::acp(AcpError::startup_crash(1, std::nullopt, "boom")), 502, "BAD_GATEWAY",
       "Engine process is unavailable.", "Upstream service unavailable."},
      {AgentError::acp(AcpError::disconnected(std::nullopt, "SIGKILL", "")), 502, "BAD_GATEWAY",
       "Engine process is unavailable.", "Upstream service unavailable."},
      {AgentError::acp(AcpError::protocol_parse_error("not json")), 502, "BAD_GATEWAY",
       "Engine returned malformed protocol data.", "Upstream service unavailable."},
      {AgentError::acp(AcpError::agent_internal("x", -32603, std::nullopt)), 502, "BAD_GATEWAY",
       "Engine internal error (code -32603)", "Upstream service unavailable."},
      {AgentError::acp(AcpError::other_protocol_error(-31999, "odd", std::nullopt)), 502, "BAD_GATEWAY",
       "Engine protocol error (code -31999)", "Upstream service unavailable."},
      {AgentError::acp(AcpError::not_connected()), 502, "BAD_GATEWAY", "ACP protocol is not connected.",
       "Upstream service unavailable."},
      {AgentError::acp(AcpError::init_timeout(30)), 502, "BAD_GATEWAY", "Engine initialization timed out.",
       "Upstream service unavailable."},
  };
  for (const auto& c : cases) {
    const auto api = agent_error_to_api_error(c.error);
    EXPECT_EQ(api.status(), c.status) << c.error.to_string();
    EXPECT_EQ(api.code(), c.code) << c.error.to_string();
    EXPECT_EQ(api.message(), c.message) << c.error.to_string();
    EXPECT_EQ(api.public_message(), c.client_text) << c.error.to_string();
  }
  const auto internal = agent_error_to_api_error(AgentError::acp(AcpError::agent_internal("x", -32603, std::nullopt)));
  EXPECT_EQ(internal.message(), "Engine internal error (code -32603)");
  EXPECT_EQ(routes::error_mapping::acp_error_public_message(AcpError::auth_required()), "Engine requires authentication.");
  EXPECT_EQ(AgentError::workspace_path_runtime_unavailable("/w").to_string(),
            "Workspace path is unavailable during execution: /w");
  EXPECT_EQ(AgentError::bad_request("").to_string(), "Bad request: ");
  EXPECT_EQ(AgentError::bad_request("").public_message(), "");
}

}  // namespace
