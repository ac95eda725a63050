#pragma once
// The error of the conversation subsystems. The runtime state refuses a turn
// claim with Busy (another turn runs, the conversation is being deleted, the
// server is shutting down) or Internal (the state's lock is poisoned).
#include <string>
#include <string_view>

#include "kalvexcore-db/error.hpp"

namespace kalvexcore_conversation {

class ConversationError {
 public:
  enum class Kind { Busy, Internal, BadRequest, NotFoundReason, WorkspacePathUnavailable };

  static ConversationError busy(std::string message) { return {Kind::Busy, std::move(message)}; }
  static ConversationError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static ConversationError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ConversationError not_found_reason(std::string message) {
    return {Kind::NotFoundReason, std::move(message)};
  }
  // `reason` is the check's display text; the path travels apart for the
  // error's details.
  static ConversationError workspace_path_unavailable(std::string path, std::string reason) {
    ConversationError e{Kind::WorkspacePathUnavailable, std::move(reason)};
    e.path_ = std::move(path);
    return e;
  }
  // A not-found becomes NotFoundReason, a conflict Busy, anything else
  // Internal, each with the database error's display text.
  static ConversationError from_db(const kalvex::db::DbError& error);

  Kind kind() const { return kind_; }
  // The refusing operation's own text ("conversation c1 is already running").
  const std::string& message() const { return message_; }
  // WorkspacePathUnavailable: the path as requested; empty otherwise.
  const std::string& path() const { return path_; }

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string path_;
};

std::string_view to_string(ConversationError::Kind kind);

}  // namespace kalvexcore_conversation
