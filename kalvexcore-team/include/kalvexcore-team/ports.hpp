#pragma once
// What the team work loop asks of the conversation layer: run one member
// turn, cancel one. The application composition implements both over the
// conversation service; tests give doubles.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/conversation.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

struct TurnStartedNotice {
  std::string slot_id;
  std::string conversation_id;
  std::string turn_id;
  std::optional<std::string> team_run_id;
  TeammateRole role = TeammateRole::Teammate;
};

using TurnStartedHandler = std::function<boost::asio::awaitable<void>(TurnStartedNotice)>;

struct AgentTurnRequest {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::string user_id;
  std::string prompt;
  std::vector<std::string> files;
  std::vector<std::string> message_ids;
  std::uint64_t message_count = 0;
  std::optional<std::string> team_run_id;
  // Called once the conversation has claimed the turn, before it runs; the
  // port awaits what it returns.
  std::shared_ptr<TurnStartedHandler> on_turn_started;
  TeammateRole role = TeammateRole::Teammate;
};

struct AgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;
  std::optional<kalvex::api::ConversationRuntimeSummary> runtime;
  bool failed = false;
};

class AgentTurnExecutionError {
 public:
  enum class Kind : std::uint8_t { Skipped, Failed };
  static AgentTurnExecutionError skipped(std::string text) { return {Kind::Skipped, std::move(text)}; }
  static AgentTurnExecutionError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "agent turn skipped: {}" / "agent turn failed: {}".
  std::string message() const;
  friend bool operator==(const AgentTurnExecutionError&, const AgentTurnExecutionError&) = default;

 private:
  AgentTurnExecutionError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class AgentTurnExecutionPort {
 public:
  virtual ~AgentTurnExecutionPort() = default;
  // One turn to its end. A conversation busy with another turn is waited
  // for; a refusal that stays is Skipped with "already running" in its text.
  virtual boost::asio::awaitable<std::expected<AgentTurnOutcome, AgentTurnExecutionError>> run_agent_turn(
      AgentTurnRequest request) = 0;
};

class AgentTurnCancellationPort {
 public:
  virtual ~AgentTurnCancellationPort() = default;
  // A turn id that is not the running one is ignored (success).
  virtual boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) = 0;
};

}  // namespace kalvexcore_team
