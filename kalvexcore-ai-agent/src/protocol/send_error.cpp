#include "kalvexcore-ai-agent/protocol/send_error.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kalvexcore-common/secret_mask.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace {

using kalvex::api::AgentErrorCode;
using kalvex::api::AgentErrorOwnership;
using kalvex::api::AgentErrorResolution;
using kalvex::api::AgentErrorResolutionKind;
using kalvex::api::AgentErrorResolutionTarget;
using Code = AgentErrorCode;
using RK = AgentErrorResolutionKind;
using RT = AgentErrorResolutionTarget;

constexpr std::size_t kMaxDetailChars = 1000;
constexpr std::string_view kUpstreamFailed = "The upstream Engine failed while handling the request";
constexpr std::string_view kSsoDetail =
    "Token is expired. To refresh this SSO session run 'aws sso login' with the corresponding profile.";
constexpr std::string_view kGatewayDetail =
    "OpenClaw Gateway is not running or cannot be reached at 127.0.0.1:18789.\n"
    "\n"
    "Start OpenClaw Gateway and try again. You can run:\n"
    "openclaw gateway status\n"
    "openclaw gateway start";

struct Resolution {
  std::optional<RK> kind;
  std::optional<RT> target;
  std::optional<AgentErrorResolution> get() const {
    if (!kind) return std::nullopt;
    return AgentErrorResolution{*kind, target};
  }
};
constexpr Resolution kNoResolution{};

struct Rule {
  std::vector<std::string_view> patterns;
  std::string_view message;
  Code code;
  bool retryable;
  Resolution resolution;
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that make up an identifier: a status number next to one of
// them belongs to that identifier (a UUID, a request id), not to a status.
bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// A status code such as "429" counts only as a whole number token: not
// inside "a4290", "0190e5c8-429a" or "req_429", nor a part of "1.429".
bool contains_status_token(std::string_view text, std::string_view digits) {
  for (std::size_t at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
    const std::size_t end = at + digits.size();
    if (at > 0) {
      const char before = text[at - 1];
      if (is_id_char(before)) continue;
      if (before == '.' && at > 1 && is_ascii_digit(text[at - 2])) continue;
    }
    if (end < text.size()) {
      const char after = text[end];
      if (is_id_char(after)) continue;
      if (after == '.' && end + 1 < text.size() && is_ascii_digit(text[end + 1])) continue;
    }
    return true;
  }
  return false;
}

bool matches(std::string_view lowered, std::string_view pattern) {
  if (is_digits(pattern)) return contains_status_token(lowered, pattern);
  return lowered.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view lowered, const std::vector<std::string_view>& patterns) {
  for (auto p : patterns) {
    if (matches(lowered, p)) return true;
  }
  return false;
}

ErrorClassification classification_of(const Rule& rule, AgentErrorOwnership ownership) {
  return ErrorClassification{std::string(rule.message), rule.code, rule.resolution.get(), ownership, rule.retryable,
                             false};
}

const std::array<Rule, 11>& lifecycle_rules() {
  static const std::array<Rule, 11> rules{{
      {{"engine process exited before initialize handshake completed"},
       "The selected Agent exited before it finished starting", Code::UserAgentHandshakeFailed, true,
       {RK::CheckAgentInstallation, RT::AgentSettings}},
      {{"process exited with code"}, "The selected Engine process exited unexpectedly", Code::UserAgentDisconnected,
       true, {RK::ReconnectAgent, RT::AgentSettings}},
      {{"initialize handshake timed out"}, "The selected Agent did not finish starting in time",
       Code::UserAgentHandshakeTimeout, true, {RK::ReconnectAgent, RT::AgentSettings}},
      {{"cli found but acp initialization failed", "找到 cli 但 acp 初始化失败"},
       "The selected Agent CLI was found but could not initialize ACP", Code::UserAgentAcpInitFailed, false,
       {RK::CheckAgentInstallation, RT::AgentSettings}},
      {{"protocol mismatch", "max reconnect attempts"}, "The selected Agent protocol is incompatible",
       Code::UserAgentProtocolMismatch, false, kNoResolution},
      {{"no previous sessions found"}, "No previous Agent session was found for this project",
       Code::UserAgentNoPreviousSession, true, kNoResolution},
      {{"failed to connect mcp"}, "The selected Agent disconnected from an MCP server", Code::UserAgentDisconnected,
       true, {RK::ReconnectAgent, RT::AgentSettings}},
      {{"session not found"}, "The Engine session was not found", Code::UserAgentSessionNotFound, true,
       kNoResolution},
      {{}, "The selected Agent failed to start", Code::UserAgentStartupFailed, false,
       {RK::CheckAgentInstallation, RT::AgentSettings}},  // tested on its own below
      {{"command not found"}, "The selected Agent command was not found", Code::UserAgentCommandNotFound, false,
       {RK::CheckLocalCommand, RT::AgentSettings}},
      {{"missing environment variable"}, "The selected Agent is missing a required environment variable",
       Code::UserAgentMissingEnv, false, {RK::CheckAgentInstallation, RT::AgentSettings}},
  }};
  return rules;
}

const std::array<Rule, 18>& provider_rules() {
  static const std::array<Rule, 18> rules{{
      {{"token is expired", "aws sso login", "sso session"}, "The model provider rejected the request",
       Code::UserLlmProviderAwsSsoExpired, false, {RK::CheckProviderCredentials, RT::ProviderSettings}},
      {{"402", "insufficient balance", "insufficient account balance", "credit balance is too low", "add credits",
        "update billing", "account entitlement is exhausted", "purchase credits", "plans & billing",
        "plans and billing"},
       "The model provider account requires billing attention", Code::UserLlmProviderBillingRequired, false,
       {RK::CheckProviderBilling, RT::ProviderSettings}},
      {{"403", "forbidden", "permission denied"}, "The model provider denied access to the request",
       Code::UserLlmProviderPermissionDenied, false, {RK::CheckProviderCredentials, RT::ProviderSettings}},
      {{"401", "unauthorized", "invalid api key", "invalid_api_key", "invalid x-api-key",
        "invalid authentication credentials"},
       "The model provider rejected the request", Code::UserLlmProviderAuthFailed, false,
       {RK::CheckProviderCredentials, RT::ProviderSettings}},
      {{"signable request", "canonical request", "signature", "access key", "secret key", "base url", "base_url"},
       "The model provider configuration is invalid", Code::UserLlmProviderConfigError, false,
       {RK::CheckProviderBaseUrl, RT::ProviderSettings}},
      {{"function calling is not enabled", "function calling disabled", "unsupported model"},
       "The configured model does not support this request", Code::UserLlmProviderUnsupportedModel, false,
       {RK::ChangeModel, RT::ProviderSettings}},
      {{"context window exceeds", "context length", "context too large", "maximum context", "prompt is too long"},
       "The request is too large for the configured model context window", Code::UserLlmProviderContextTooLarge,
       false, {RK::ReduceContext, std::nullopt}},
      {{"invalid schema", "schema for function", "tool schema", "function schema"},
       "The model provider rejected an internal tool schema", Code::UserLlmProviderInvalidToolSchema, true,
       {RK::Retry, std::nullopt}},
      {{"repeatedly returned malformed tool calls", "malformed tool call loop", "malformed tool calls"},
       "The model provider repeatedly returned malformed tool calls", Code::UserLlmProviderInvalidRequest, false,
       {RK::ChangeModel, RT::ProviderSettings}},
      {{"model not found", "model does not exist", "unknown model", "invalid model", "model_not_found",
        "model identifier is invalid"},
       "The configured model was not found by the provider", Code::UserLlmProviderModelNotFound, false,
       {RK::ChangeModel, RT::ProviderSettings}},
      {{"404", "not found"}, "The model provider endpoint was not found", Code::UserLlmProviderEndpointNotFound, false,
       {RK::CheckProviderBaseUrl, RT::ProviderSettings}},
      {{"429", "rate limit", "rate_limit", "quota"}, "The model provider rate limited the request",
       Code::UserLlmProviderRateLimited, true, {RK::Retry, std::nullopt}},
      {{"empty response from llm", "empty response", "response body was empty"},
       "The model provider returned an empty response", Code::UserLlmProviderEmptyResponse, true,
       {RK::Retry, std::nullopt}},
      {{"504", "timeout", "deadline exceeded", "gateway timeout"}, "The model provider did not respond in time",
       Code::UserLlmProviderTimeout, true, {RK::Retry, std::nullopt}},
      {{"dns", "connection refused", "connection reset", "tls", "certificate", "connection error", "connect error",
        "error decoding response body", "decoding response body", "error sending request"},
       "The model provider could not be reached", Code::UserLlmProviderNetworkError, true,
       {RK::CheckProviderBaseUrl, RT::ProviderSettings}},
      {{"invalid request", "invalid_request", "invalid_request_error", "invalid assistant message",
        "content is required", "invalid input"},
       "The model provider rejected the request", Code::UserLlmProviderInvalidRequest, false,
       {RK::SendFeedback, RT::Feedback}},
      {{"500", "502", "503", "bad gateway", "service unavailable"}, "The model provider returned a server error",
       Code::UserLlmProviderGatewayError, true, {RK::Retry, std::nullopt}},
      {{"provider error"}, "The model provider returned an error", Code::UserLlmProviderGatewayError, true,
       {RK::Retry, std::nullopt}},
  }};
  return rules;
}

constexpr std::size_t kStartupFailedRule = 8;

bool lifecycle_rule_matches(std::size_t index, const Rule& rule, std::string_view lowered) {
  if (index == kStartupFailedRule) {
    return matches(lowered, "native binary not found") ||
           (matches(lowered, "managed") && matches(lowered, "platform binary missing"));
  }
  return matches_any(lowered, rule.patterns);
}

AgentSendError make(std::string_view message, Code code, AgentErrorOwnership ownership,
                    std::optional<std::string> detail, bool retryable, bool feedback, Resolution resolution) {
  return AgentSendError::create(std::string(message), code, ownership, std::move(detail), retryable, feedback,
                                resolution.get());
}

AgentSendError from_classification(const ErrorClassification& c, std::optional<std::string> detail) {
  return AgentSendError::create(c.message, c.code, c.ownership, std::move(detail), c.retryable, false, c.resolution);
}

AgentSendError upstream_fallback(std::optional<std::string> detail, bool feedback, Resolution resolution) {
  return make(kUpstreamFailed, Code::UnknownUpstreamError, AgentErrorOwnership::UnknownUpstream, std::move(detail),
              true, feedback, resolution);
}

AgentSendError gateway_unreachable() {
  return make("OpenClaw Gateway is not reachable", Code::UserAgentOpenclawGatewayUnreachable,
              AgentErrorOwnership::UserAgent, std::string(kGatewayDetail), true, false,
              {RK::CheckAgentInstallation, RT::AgentSettings});
}

AgentSendError from_agent_internal(const AcpError& error) {
  if (error.code() == -32603) {
    for (const auto& text : acp_agent_internal_texts(error.message(), error.data())) {
      auto c = classify_error_text(text);
      if (!c) continue;
      std::string detail;
      if (c->code == Code::UserLlmProviderAwsSsoExpired) {
        detail = std::string(kSsoDetail);
      } else {
        const std::string cleaned = sanitize_error_detail(text);
        detail = cleaned.empty() ? "Engine internal error (code -32603)" : "Engine internal error (code -32603): " + cleaned;
      }
      return from_classification(*c, std::move(detail));
    }
  }
  return upstream_fallback("Engine internal error (code " + std::to_string(error.code()) + ")", false, kNoResolution);
}

}  // namespace

AgentSendError AgentSendError::create(std::string message, AgentErrorCode code, AgentErrorOwnership ownership,
                                      std::optional<std::string> detail, bool retryable, bool feedback_recommended,
                                      std::optional<AgentErrorResolution> resolution) {
  AgentSendError e;
  e.stream_error_.message = std::move(message);
  e.stream_error_.code = code;
  e.stream_error_.ownership = ownership;
  if (detail) e.stream_error_.detail = sanitize_error_detail(*detail);
  e.stream_error_.retryable = retryable;
  e.stream_error_.feedback_recommended = feedback_recommended;
  e.stream_error_.resolution = resolution;
  return e;
}

AgentSendError AgentSendError::with_model(AgentSendError error, std::string model) {
  error.stream_error_.model = std::move(model);
  return error;
}

std::string sanitize_error_detail(std::string_view text) {
  // 0. credentials in any form the shared mask knows (Bearer and Basic
  // credentials, URL user information)
  const std::string unmasked = kalvex::secrets::mask(text);
  // 1. markup
  std::string plain;
  plain.reserve(unmasked.size());
  bool in_tag = false;
  for (char ch : unmasked) {
    if (in_tag) {
      if (ch == '>') {
        plain += ' ';
        in_tag = false;
      }
    } else if (ch == '<') {
      in_tag = true;
    } else {
      plain += ch;
    }
  }
  // 2. URL queries
  std::string joined;
  for (auto word : detail::split_white_space(plain)) {
    if (!joined.empty()) joined += ' ';
    if ((word.starts_with("http://") || word.starts_with("https://")) && word.find('?') != std::string_view::npos) {
      std::string_view rest = word;
      std::optional<char> last;
      while (!rest.empty() && std::string_view(")],.;").find(rest.back()) != std::string_view::npos) {
        if (!last) last = rest.back();
        rest.remove_suffix(1);
      }
      const auto q = rest.find('?');
      joined += rest.substr(0, q);
      joined += "?<redacted>";
      if (last) joined += *last;
      continue;
    }
    joined += word;
  }
  // 3. credentials
  std::string masked;
  const std::string lower = detail::ascii_lower(joined);
  if (lower.find("authorization:") != std::string::npos || lower.find("x-api-key:") != std::string::npos ||
      lower.find("api-key:") != std::string::npos || lower.find("api_key:") != std::string::npos) {
    masked = "<redacted header>";
  } else {
    for (auto word : detail::split_white_space(joined)) {
      if (!masked.empty()) masked += ' ';
      const std::string w = detail::ascii_lower(word);
      const bool secret = w.starts_with("sk-") || w.find("api_key=") != std::string::npos ||
                          w.find("apikey=") != std::string::npos || w.find("access_token=") != std::string::npos ||
                          w.find("token=") != std::string::npos;
      masked += secret ? std::string_view("<redacted>") : word;
    }
  }
  // 4. length
  const auto trimmed = kalvex::text::trim(masked);
  bool cut = false;
  std::string out(detail::take_code_points(trimmed, kMaxDetailChars, cut));
  if (cut) out += "...";
  return out;
}

std::optional<ErrorClassification> classify_agent_lifecycle(std::string_view lowered) {
  const auto& rules = lifecycle_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (lifecycle_rule_matches(i, rules[i], lowered)) return classification_of(rules[i], AgentErrorOwnership::UserAgent);
  }
  return std::nullopt;
}

std::optional<ErrorClassification> classify_provider_text(std::string_view lowered) {
  for (const auto& rule : provider_rules()) {
    if (matches_any(lowered, rule.patterns)) return classification_of(rule, AgentErrorOwnership::UserLlmProvider);
  }
  return std::nullopt;
}

std::optional<ErrorClassification> classify_error_text(std::string_view text) {
  const std::string lowered = detail::ascii_lower(text);
  if (auto c = classify_agent_lifecycle(lowered)) return c;
  if (auto c = classify_provider_text(lowered)) return c;
  if (lowered.find("conversation is already processing") != std::string::npos) {
    return ErrorClassification{"The current response is still running", Code::KalvexConversationBusy,
                               AgentErrorResolution{RK::WaitForCurrentResponse, RT::NewConversation},
                               AgentErrorOwnership::Kalvexcore, true, false};
  }
  return std::nullopt;
}

void collect_acp_data_texts(const kalvex::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) collect_acp_data_texts(item, out);
  } else if (value.is_object()) {
    for (std::string_view key : {"error", "details", "message"}) {
      const auto it = value.find(key);
      if (it != value.end()) collect_acp_data_texts(*it, out);
    }
  }
}

std::vector<std::string> acp_agent_internal_texts(std::string_view message, const std::optional<kalvex::json>& data) {
  std::vector<std::string> texts;
  if (data) collect_acp_data_texts(*data, texts);
  const auto trimmed = kalvex::text::trim(message);
  if (!trimmed.empty()) {
    const std::string lower = detail::ascii_lower(trimmed);
    static constexpr std::array<std::string_view, 5> generic{"parse error", "internal error", "invalid params",
                                                             "invalid request", "method not found"};
    if (std::find(generic.begin(), generic.end(), lower) == generic.end()) texts.emplace_back(trimmed);
  }
  return texts;
}

AgentSendError AgentSendError::from_acp_error_ref(const AcpError& error) {
  using K = AcpError::Kind;
  using O = AgentErrorOwnership;
  std::string detail = error.to_string();
  switch (error.kind()) {
    case K::SpawnFailed:
      return make("The selected Agent executable could not be started", Code::UserAgentNotInstalled, O::UserAgent,
                  detail, false, false, {RK::CheckAgentInstallation, RT::AgentSettings});
    case K::StartupCrash:
    case K::InitTimeout:
      return make("The selected Agent failed to start", Code::UserAgentStartupFailed, O::UserAgent, detail, true, false,
                  {RK::CheckAgentInstallation, RT::AgentSettings});
    case K::Disconnected:
      return make("The selected Agent disconnected", Code::UserAgentDisconnected, O::UserAgent, detail, true, false,
                  {RK::ReconnectAgent, RT::AgentSettings});
    case K::AuthRequired:
      return make("The selected Engine requires authentication", Code::UserAgentAuthRequired, O::UserAgent, detail,
                  false, false, {RK::CheckAgentLogin, RT::AgentSettings});
    case K::ProtocolParseError:
      return make("The selected Agent reported a protocol parse error", Code::UserAgentProtocolParseError,
                  O::UserAgent, detail, false, false, kNoResolution);
    case K::InvalidRequest:
      return make("The selected Agent reported an invalid protocol request", Code::UserAgentInvalidRequest,
                  O::UserAgent, detail, false, false, kNoResolution);
    case K::SessionNotFound:
      return make("The Engine session was not found", Code::UserAgentSessionNotFound, O::UserAgent, detail, true, false,
                  kNoResolution);
    case K::ResourceNotFound:
      return make("The selected Agent could not find a required resource", Code::UserAgentResourceNotFound,
                  O::UserAgent, detail, false, false, kNoResolution);
    case K::MethodNotFound:
      return make("The selected Agent does not support this operation", Code::UserAgentUnsupportedMethod,
                  O::UserAgent, detail, false, false, kNoResolution);
    case K::InvalidParams:
      return make("The selected Agent rejected the request parameters", Code::UserAgentInvalidParams, O::UserAgent,
                  detail, false, false, kNoResolution);
    case K::AgentInternal: return from_agent_internal(error);
    case K::OtherProtocolError:
      return make("The selected Agent returned a non-standard protocol error", Code::UserAgentProtocolError,
                  O::UserAgent, detail, false, false, kNoResolution);
    case K::NotConnected:
      return make("Kalvex lost its Agent protocol connection", Code::UserAgentDisconnected, O::UserAgent, detail, true,
                  false, {RK::ReconnectAgent, RT::AgentSettings});
  }
  return upstream_fallback(detail, false, kNoResolution);
}

AgentSendError AgentSendError::from_agent_error_ref(const AgentError& error) {
  using K = AgentError::Kind;
  using O = AgentErrorOwnership;
  const std::string pm = error.public_message();
  const auto fallback = [&] { return upstream_fallback(pm, true, {RK::SendFeedback, RT::Feedback}); };
  switch (error.kind()) {
    case K::BadRequest:
      if (pm.find("Method not supported") != std::string::npos) {
        return make("The selected Agent does not support this operation", Code::UserAgentUnsupportedMethod,
                    O::UserAgent, pm, false, false, kNoResolution);
      }
      if (pm.find("Invalid parameters") != std::string::npos) {
        return make("The selected Agent rejected the request parameters", Code::UserAgentInvalidParams, O::UserAgent,
                    pm, false, false, kNoResolution);
      }
      return fallback();
    case K::Unauthorized:
      return make("The selected Engine requires authentication", Code::UserAgentAuthRequired, O::UserAgent, pm, false,
                  false, {RK::CheckAgentLogin, RT::AgentSettings});
    case K::Forbidden:
      return make("Kalvex blocked the request before it reached the Agent", Code::KalvexPermissionError, O::Kalvexcore,
                  pm, false, true, {RK::SendFeedback, RT::Feedback});
    case K::NotFound:
      if (pm.starts_with("Session not found")) {
        return make("The Engine session was not found", Code::UserAgentSessionNotFound, O::UserAgent, pm, true, false,
                    kNoResolution);
      }
      return fallback();
    case K::Conflict:
    case K::ConversationArchived: return fallback();
    case K::BadGateway:
      if (auto c = classify_error_text(pm)) return from_classification(*c, pm);
      return upstream_fallback(pm, false, kNoResolution);
    case K::Timeout:
      return make("The model provider did not respond in time", Code::UserLlmProviderTimeout, O::UserLlmProvider, pm,
                  true, false, {RK::Retry, std::nullopt});
    case K::RateLimited:
      return make("The model provider rate limited the request", Code::UserLlmProviderRateLimited, O::UserLlmProvider,
                  pm, true, false, {RK::Retry, std::nullopt});
    case K::WorkspacePathRuntimeUnavailable: {
      auto e = make("Current Agent failed to run in this workspace path", Code::WorkspacePathRuntimeUnavailable,
                    O::Kalvexcore, pm, false, false, {RK::StartNewSession, RT::NewConversation});
      e.stream_error_.workspace_path = error.text();
      return e;
    }
    case K::Internal:
      return make("Kalvex failed while sending the message", Code::KalvexInternalError, O::Kalvexcore, pm, true, true,
                  {RK::SendFeedback, RT::Feedback});
    case K::Acp: return from_acp_error_ref(*error.acp_error());
  }
  return fallback();
}

bool is_openclaw_backend(std::optional<std::string_view> backend) {
  return backend && detail::ascii_lower(*backend) == "openclaw";
}

bool contains_openclaw_gateway_unreachable_signature(std::string_view text) {
  const std::string lower = detail::ascii_lower(text);
  return lower.find("acp bridge failed") != std::string::npos ||
         lower.find("connect econnrefused 127.0.0.1:18789") != std::string::npos ||
         lower.find("econnrefused 127.0.0.1:18789") != std::string::npos;
}

bool openclaw_gateway_unreachable_from_acp_error(const AcpError& error) {
  switch (error.kind()) {
    case AcpError::Kind::StartupCrash: return contains_openclaw_gateway_unreachable_signature(error.stderr_text());
    case AcpError::Kind::AgentInternal:
      for (const auto& text : acp_agent_internal_texts(error.message(), error.data())) {
        if (contains_openclaw_gateway_unreachable_signature(text)) return true;
      }
      return contains_openclaw_gateway_unreachable_signature(error.message());
    default: return false;
  }
}

AgentSendError AgentSendError::from_acp_error_ref_for_backend(const AcpError& error,
                                                              std::optional<std::string_view> backend) {
  if (is_openclaw_backend(backend) && openclaw_gateway_unreachable_from_acp_error(error)) return gateway_unreachable();
  return from_acp_error_ref(error);
}

AgentSendError AgentSendError::from_agent_error_ref_for_backend(const AgentError& error,
                                                                std::optional<std::string_view> backend) {
  if (is_openclaw_backend(backend)) {
    if (error.kind() == AgentError::Kind::BadGateway && contains_openclaw_gateway_unreachable_signature(error.text())) {
      return gateway_unreachable();
    }
    if (const auto* acp = error.acp_error(); acp && openclaw_gateway_unreachable_from_acp_error(*acp)) {
      return gateway_unreachable();
    }
  }
  return from_agent_error_ref(error);
}

}  // namespace kalvexcore_ai_agent::protocol
