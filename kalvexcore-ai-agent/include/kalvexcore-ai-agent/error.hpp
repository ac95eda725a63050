#pragma once
// AgentError: the error of every operation of the agent layer. Its kind says
// who is at fault and selects the HTTP status (routes/error_mapping.hpp);
// inside a turn the same error is classified for the user instead
// (protocol/send_error.hpp).
#include <string>
#include <variant>

#include "kalvexcore-ai-agent/protocol/error.hpp"

namespace kalvexcore_ai_agent {

class AgentError {
 public:
  enum class Kind {
    BadRequest,
    Unauthorized,
    Forbidden,
    NotFound,
    Conflict,
    BadGateway,
    Timeout,
    RateLimited,
    ConversationArchived,
    WorkspacePathRuntimeUnavailable,
    Internal,
    Acp,
  };

  static AgentError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static AgentError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static AgentError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static AgentError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static AgentError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static AgentError bad_gateway(std::string message) { return {Kind::BadGateway, std::move(message)}; }
  static AgentError timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static AgentError rate_limited() { return {Kind::RateLimited, std::string()}; }
  static AgentError conversation_archived(std::string message) {
    return {Kind::ConversationArchived, std::move(message)};
  }
  // Carries the workspace path.
  static AgentError workspace_path_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }
  static AgentError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static AgentError acp(protocol::AcpError error) { return AgentError(std::move(error)); }

  Kind kind() const { return kind_; }
  // The kind's own text (the path for WorkspacePathRuntimeUnavailable; empty
  // for RateLimited and Acp).
  const std::string& text() const { return text_; }
  // Present for kind Acp.
  const protocol::AcpError* acp_error() const { return std::get_if<protocol::AcpError>(&acp_); }

  // "Bad request: ..." and so on; the AcpError text for Acp.
  std::string to_string() const;
  // The kind's own text without prefix; "Rate limited"; the AcpError text.
  std::string public_message() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit AgentError(protocol::AcpError error) : kind_(Kind::Acp), acp_(std::move(error)) {}
  Kind kind_;
  std::string text_;
  std::variant<std::monostate, protocol::AcpError> acp_;
};

}  // namespace kalvexcore_ai_agent
