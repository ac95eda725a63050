#pragma once
// AgentSendError: the one classified failure a user sees when a turn fails,
// instead of the raw error of an agent or a model provider. Error texts are
// classified by ordered, case-insensitive substring rules (the first match
// decides); the raw text survives only as the sanitized detail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_error.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_ai_agent::protocol {

struct ErrorClassification {
  std::string message;
  kalvex::api::AgentErrorCode code = kalvex::api::AgentErrorCode::UnknownUpstreamError;
  std::optional<kalvex::api::AgentErrorResolution> resolution;
  kalvex::api::AgentErrorOwnership ownership = kalvex::api::AgentErrorOwnership::UnknownUpstream;
  bool retryable = false;
  bool feedback_recommended = false;
  friend bool operator==(const ErrorClassification&, const ErrorClassification&) = default;
};

class AgentSendError {
 public:
  // The detail is stored sanitized; workspace path and model stay absent.
  static AgentSendError create(std::string message, kalvex::api::AgentErrorCode code,
                               kalvex::api::AgentErrorOwnership ownership, std::optional<std::string> detail,
                               bool retryable, bool feedback_recommended,
                               std::optional<kalvex::api::AgentErrorResolution> resolution);
  static AgentSendError with_model(AgentSendError error, std::string model);

  static AgentSendError from_acp_error_ref(const AcpError& error);
  static AgentSendError from_agent_error_ref(const AgentError& error);
  static AgentSendError from_agent_error(AgentError error) { return from_agent_error_ref(error); }
  // The same, given the optional back-end identifier of the conversation's agent.
  static AgentSendError from_acp_error_ref_for_backend(const AcpError& error, std::optional<std::string_view> backend);
  static AgentSendError from_agent_error_ref_for_backend(const AgentError& error,
                                                         std::optional<std::string_view> backend);

  const kalvex::api::AgentStreamErrorData& stream_error() const { return stream_error_; }
  kalvex::api::AgentStreamErrorData into_stream_error() && { return std::move(stream_error_); }
  // The user text.
  const std::string& to_string() const { return stream_error_.message; }

  friend bool operator==(const AgentSendError&, const AgentSendError&) = default;

 private:
  kalvex::api::AgentStreamErrorData stream_error_;
};

// Markup removed, URL queries and credential-looking words masked, one line,
// at most 1000 characters (then "...").
std::string sanitize_error_detail(std::string_view text);

// Classifiers over an already lowercased text.
std::optional<ErrorClassification> classify_agent_lifecycle(std::string_view lowered);
std::optional<ErrorClassification> classify_provider_text(std::string_view lowered);
// Lowercases (ASCII), then the lifecycle table, the provider table and the
// busy rule.
std::optional<ErrorClassification> classify_error_text(std::string_view text);

// The texts of an agent-reported error: those of its data, then the message
// unless it only names the generic JSON-RPC failure.
std::vector<std::string> acp_agent_internal_texts(std::string_view message, const std::optional<kalvex::json>& data);
void collect_acp_data_texts(const kalvex::json& value, std::vector<std::string>& out);

bool is_openclaw_backend(std::optional<std::string_view> backend);
bool contains_openclaw_gateway_unreachable_signature(std::string_view text);
bool openclaw_gateway_unreachable_from_acp_error(const AcpError& error);

}  // namespace kalvexcore_ai_agent::protocol
