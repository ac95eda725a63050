#pragma once
// The error of the conversation subsystems. Each kind carries the fields
// that its display text and its HTTP answer need: a conversation, message or
// artifact id, a reason text, a workspace path, or the agent protocol's own
// error. error_code() is the stable code text that logs and tips carry.
//
//   if (!row) co_return std::unexpected(ConversationError::not_found(id));
//   return ConversationError::from(db_error);      // Internal, NotFoundReason, Busy
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-ai-agent/error.hpp"

namespace kalvex {
class ApiError;
}
namespace kalvex::db {
class DbError;
}

namespace kalvexcore_conversation {

class ConversationError {
 public:
  // In the order of the conversation API's table.
  enum class Kind {
    NotFound,                         // id: the conversation
    MessageNotFound,                  // id: the message
    ArtifactNotFound,                 // id: the artifact
    ActiveAgentNotFound,              // id: the conversation
    Archived,                         // id, reason
    BadRequest,                       // reason
    Busy,                             // reason
    Forbidden,                        // reason
    NotFoundReason,                   // reason
    Unauthorized,                     // reason
    RateLimited,                      //
    BadGateway,                       // reason
    Timeout,                          // reason
    ConfigConfirmationTimeout,        // id: conversation; option_id, requested, last_observed
    ConfigUpdateInProgress,           // id: conversation; option_id, requested
    TeamRuntimeRequired,              // id: conversation; team_id (in option_id)
    Unprocessable,                    // reason
    Internal,                         // reason
    WorkspacePathUnavailable,         // path (in id)
    WorkspacePathRuntimeUnavailable,  // path (in id)
    OpenClawGatewayUnreachable,       // reason: the detail text
    Acp,                              // the agent protocol error
  };

  static ConversationError not_found(std::string conversation_id) { return {Kind::NotFound, std::move(conversation_id), {}}; }
  static ConversationError message_not_found(std::string id) { return {Kind::MessageNotFound, std::move(id), {}}; }
  static ConversationError artifact_not_found(std::string id) { return {Kind::ArtifactNotFound, std::move(id), {}}; }
  static ConversationError active_agent_not_found(std::string conversation_id) {
    return {Kind::ActiveAgentNotFound, std::move(conversation_id), {}};
  }
  static ConversationError archived(std::string conversation_id, std::string reason) {
    return {Kind::Archived, std::move(conversation_id), std::move(reason)};
  }
  static ConversationError bad_request(std::string reason) { return {Kind::BadRequest, {}, std::move(reason)}; }
  static ConversationError busy(std::string reason) { return {Kind::Busy, {}, std::move(reason)}; }
  static ConversationError forbidden(std::string reason) { return {Kind::Forbidden, {}, std::move(reason)}; }
  static ConversationError not_found_reason(std::string reason) { return {Kind::NotFoundReason, {}, std::move(reason)}; }
  static ConversationError unauthorized(std::string reason) { return {Kind::Unauthorized, {}, std::move(reason)}; }
  static ConversationError rate_limited() { return {Kind::RateLimited, {}, {}}; }
  static ConversationError bad_gateway(std::string reason) { return {Kind::BadGateway, {}, std::move(reason)}; }
  static ConversationError timeout(std::string reason) { return {Kind::Timeout, {}, std::move(reason)}; }
  static ConversationError config_confirmation_timeout(std::string conversation_id, std::string option_id,
                                                       std::string requested,
                                                       std::optional<std::string> last_observed);
  static ConversationError config_update_in_progress(std::string conversation_id, std::string option_id,
                                                     std::string requested);
  static ConversationError team_runtime_required(std::string conversation_id, std::string team_id);
  static ConversationError unprocessable(std::string reason) { return {Kind::Unprocessable, {}, std::move(reason)}; }
  static ConversationError internal(std::string reason) { return {Kind::Internal, {}, std::move(reason)}; }
  // `reason` is the check's display text, kept for logs; the path is shown.
  static ConversationError workspace_path_unavailable(std::string path, std::string reason = {}) {
    return {Kind::WorkspacePathUnavailable, std::move(path), std::move(reason)};
  }
  static ConversationError workspace_path_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path), {}};
  }
  static ConversationError openclaw_gateway_unreachable(std::string detail) {
    return {Kind::OpenClawGatewayUnreachable, {}, std::move(detail)};
  }
  static ConversationError acp(kalvexcore_ai_agent::protocol::AcpError error);

  // Database errors: Query "Database error: {}", Migration "Migration error:
  // {}", Init "Database init error: {}" (all Internal), NotFound ->
  // NotFoundReason, Conflict -> Busy, the texts unchanged.
  static ConversationError from(const kalvex::db::DbError& error);
  static ConversationError from_db(const kalvex::db::DbError& error) { return from(error); }
  // Each agent error kind onto the kind of the same meaning (NotFound ->
  // NotFoundReason, Conflict -> Busy, ConversationArchived -> Archived with
  // no id); the texts and the protocol error are kept.
  static ConversationError from(const kalvexcore_ai_agent::AgentError& error);

  Kind kind() const { return kind_; }
  // The refusing operation's own text ("conversation c1 is already running");
  // empty for the id-only kinds.
  const std::string& message() const { return reason_; }
  // The conversation, message or artifact id, or the workspace path.
  const std::string& id() const { return id_; }
  const std::string& path() const { return id_; }
  const std::string& option_id() const { return option_id_; }  // the team id for TeamRuntimeRequired
  const std::string& team_id() const { return option_id_; }
  const std::string& requested() const { return requested_; }
  const std::optional<std::string>& last_observed() const { return last_observed_; }
  const kalvexcore_ai_agent::protocol::AcpError* acp_error() const { return acp_ ? &*acp_ : nullptr; }

  // The display text ("Conversation not found: c1", "Bad request: ...").
  std::string to_string() const;
  // "NOT_FOUND", "CONFLICT", "INTERNAL_ERROR", ...
  std::string_view error_code() const;
  // The agent-layer form that stream errors and send failures carry.
  kalvexcore_ai_agent::AgentError to_agent_error() const;
  // The HTTP answer of every conversation handler. Internal, gateway and
  // workspace kinds show their fixed public texts; the carried text goes to
  // the access log only.
  kalvex::ApiError to_api_error() const;

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string id, std::string reason)
      : kind_(kind), id_(std::move(id)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string id_;
  std::string reason_;
  std::string option_id_;
  std::string requested_;
  std::optional<std::string> last_observed_;
  std::optional<kalvexcore_ai_agent::protocol::AcpError> acp_;
};

// The kind's name ("Busy", "NotFound").
std::string_view to_string(ConversationError::Kind kind);

}  // namespace kalvexcore_conversation
