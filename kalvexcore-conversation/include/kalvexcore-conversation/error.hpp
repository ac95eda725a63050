#pragma once
// The error of the conversation subsystems. Each failure is one of 22 kinds;
// the kind fixes the stable code text (error_code) that logs and failure
// records carry. The runtime state refuses a turn claim with Busy (another
// turn runs, the conversation is being deleted, the server is shutting down)
// or Internal (the state's lock is poisoned).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvexcore_conversation {

class ConversationError {
 public:
  enum class Kind {
    NotFound,
    MessageNotFound,
    ArtifactNotFound,
    ActiveAgentNotFound,
    Archived,
    BadRequest,
    Busy,
    Forbidden,
    NotFoundReason,
    Unauthorized,
    RateLimited,
    BadGateway,
    Timeout,
    ConfigConfirmationTimeout,
    ConfigUpdateInProgress,
    TeamRuntimeRequired,
    Unprocessable,
    Internal,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
    OpenClawGatewayUnreachable,
    Acp,
  };

  // The conversation, message or artifact id.
  static ConversationError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static ConversationError message_not_found(std::string id) { return {Kind::MessageNotFound, std::move(id)}; }
  static ConversationError artifact_not_found(std::string id) { return {Kind::ArtifactNotFound, std::move(id)}; }
  static ConversationError active_agent_not_found(std::string conversation_id) {
    return {Kind::ActiveAgentNotFound, std::move(conversation_id)};
  }
  static ConversationError archived(std::string id, std::string reason) {
    ConversationError e(Kind::Archived, std::move(reason));
    e.id_ = std::move(id);
    return e;
  }
  static ConversationError bad_request(std::string reason) { return {Kind::BadRequest, std::move(reason)}; }
  static ConversationError busy(std::string reason) { return {Kind::Busy, std::move(reason)}; }
  static ConversationError forbidden(std::string reason) { return {Kind::Forbidden, std::move(reason)}; }
  static ConversationError not_found_reason(std::string reason) { return {Kind::NotFoundReason, std::move(reason)}; }
  static ConversationError unauthorized(std::string reason) { return {Kind::Unauthorized, std::move(reason)}; }
  static ConversationError rate_limited() { return {Kind::RateLimited, std::string()}; }
  static ConversationError bad_gateway(std::string reason) { return {Kind::BadGateway, std::move(reason)}; }
  static ConversationError timeout(std::string reason) { return {Kind::Timeout, std::move(reason)}; }
  static ConversationError config_confirmation_timeout(std::string conversation_id, std::string option_id,
                                                       std::string requested,
                                                       std::optional<std::string> last_observed) {
    ConversationError e(Kind::ConfigConfirmationTimeout, std::move(conversation_id));
    e.id_ = std::move(option_id);
    e.requested_ = std::move(requested);
    e.last_observed_ = std::move(last_observed);
    return e;
  }
  static ConversationError config_update_in_progress(std::string conversation_id, std::string option_id,
                                                     std::string requested) {
    ConversationError e(Kind::ConfigUpdateInProgress, std::move(conversation_id));
    e.id_ = std::move(option_id);
    e.requested_ = std::move(requested);
    return e;
  }
  static ConversationError team_runtime_required(std::string conversation_id, std::string team_id) {
    ConversationError e(Kind::TeamRuntimeRequired, std::move(conversation_id));
    e.id_ = std::move(team_id);
    return e;
  }
  static ConversationError unprocessable(std::string reason) { return {Kind::Unprocessable, std::move(reason)}; }
  static ConversationError internal(std::string reason) { return {Kind::Internal, std::move(reason)}; }
  static ConversationError workspace_path_unavailable(std::string path) {
    return {Kind::WorkspacePathUnavailable, std::move(path)};
  }
  static ConversationError workspace_path_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }
  static ConversationError openclaw_gateway_unreachable(std::string detail) {
    return {Kind::OpenClawGatewayUnreachable, std::move(detail)};
  }
  static ConversationError acp(kalvexcore_ai_agent::protocol::AcpError error) {
    ConversationError e(Kind::Acp, std::string());
    e.acp_ = std::move(error);
    return e;
  }

  // Not found becomes NotFoundReason, a conflict Busy, everything else
  // Internal ("Database error: …", "Migration error: …", "Database init
  // error: …").
  static ConversationError from_db(const kalvex::db::DbError& error);
  // Kind by kind; texts move unchanged.
  static ConversationError from_agent(const kalvexcore_ai_agent::AgentError& error);
  static ConversationError from(const kalvex::db::DbError& error) { return from_db(error); }
  static ConversationError from(const kalvexcore_ai_agent::AgentError& error) { return from_agent(error); }

  Kind kind() const { return kind_; }
  // The variant's main field: the id (NotFound, MessageNotFound,
  // ArtifactNotFound), the conversation id (ActiveAgentNotFound, the two
  // configuration kinds, TeamRuntimeRequired), the path, the detail, or the
  // reason chosen by the refusing operation.
  const std::string& message() const { return message_; }
  // Archived: the conversation id; the configuration kinds: the option id;
  // TeamRuntimeRequired: the team id.
  const std::string& id() const { return id_; }
  const std::string& requested() const { return requested_; }
  const std::optional<std::string>& last_observed() const { return last_observed_; }
  const kalvexcore_ai_agent::protocol::AcpError* acp_error() const {
    return std::get_if<kalvexcore_ai_agent::protocol::AcpError>(&acp_);
  }

  // The stable code ("NOT_FOUND", "CONFLICT", "confirmation_timeout", …).
  std::string_view error_code() const;
  // The display text ("Conversation not found: c1", "Bad request: …").
  std::string to_string() const;
  // The agent-layer error of a failed turn.
  kalvexcore_ai_agent::AgentError to_agent_error() const;

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string id_;
  std::string requested_;
  std::optional<std::string> last_observed_;
  std::variant<std::monostate, kalvexcore_ai_agent::protocol::AcpError> acp_;
};

std::string_view to_string(ConversationError::Kind kind);

}  // namespace kalvexcore_conversation
