#pragma once
// The error of the conversation subsystems. The runtime state refuses a turn
// claim with Busy (another turn runs, the conversation is being deleted, the
// server is shutting down) or Internal (the state's lock is poisoned).
#include <string>
#include <string_view>

namespace kalvexcore_conversation {

class ConversationError {
 public:
  enum class Kind { Busy, Internal };

  static ConversationError busy(std::string message) { return {Kind::Busy, std::move(message)}; }
  static ConversationError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The refusing operation's own text ("conversation c1 is already running").
  const std::string& message() const { return message_; }

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

std::string_view to_string(ConversationError::Kind kind);

}  // namespace kalvexcore_conversation
