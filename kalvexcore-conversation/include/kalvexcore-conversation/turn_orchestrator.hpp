#pragma once
// One user turn of a conversation, from its claimed start to its end: attempt
// by attempt (at most one automatic replay with a fresh agent), each attempt
// in exchanges relayed to the clients, then the claim's release and one
// "turn.completed".
//
//   ConversationTurnOrchestrator orchestrator{service, task_manager};
//   ConversationTurnOrchestrator::spawn_user_turn(orchestrator, std::move(input));   // detached
//   UserTurnResult r = co_await ConversationTurnOrchestrator::run_user_turn(orchestrator, std::move(input));
//
// The caller has claimed the turn and stored the user message; the turn owns
// the claim from then on and always releases it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/agent_error.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-conversation/relay.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/models/conversations.hpp"

namespace kalvexcore_conversation {

// Everything one user turn needs, moved into its task.
struct TurnStartInput {
  std::string user_id;
  kalvex::db::ConversationRow conversation;  // its id is the turn's conversation
  kalvex::api::SendMessageRequest request;
  // A session mode the agent is switched to before each exchange.
  std::optional<std::string> required_runtime_mode;
  kalvexcore_ai_agent::BuildTaskOptions task_options;
  // The workspace recorded in the conversation's extra JSON (empty: none).
  std::string workspace;
  std::string turn_id;
  TurnClaim claim;
  // Awaited right before the first exchange's prompt leaves the process.
  std::shared_ptr<const kalvexcore_ai_agent::PromptGate> before_prompt = {};
};

struct UserTurnResult {
  std::optional<std::string> error_message;  // only when failed
  bool failed = false;
};

// An internal caller's turn (scheduled jobs, teams).
struct ConversationAgentTurnRequest {
  std::string user_id;
  std::string conversation_id;
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  std::optional<std::string> required_runtime_mode;
  // Awaited once after the claim and the stored user message.
  std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string conversation_id, std::string turn_id)>>
      on_turn_started;
  bool persist_user_message = true;
  bool hidden = false;
};

struct ConversationAgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;
  std::optional<std::string> error_message;
  kalvex::api::ConversationRuntimeSummary runtime;
  bool failed = false;
};

// An attempt that ran.
struct TurnAttemptResult {
  RelayOutcome outcome;        // of its last exchange
  TurnAttemptSummary summary;  // merged over its exchanges
  std::optional<std::string> backend;
  kalvex::AgentType agent_type = kalvex::AgentType::Acp;
};

// An attempt that failed to start; its error tip is already stored.
struct TurnAttemptFailure {
  std::string message;
};

using TurnAttempt = std::variant<TurnAttemptResult, TurnAttemptFailure>;

class ConversationTurnOrchestrator {
 public:
  ConversationService service;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager;

  // Runs the turn in a detached task on `executor`; its result is dropped.
  static void spawn_user_turn(boost::asio::any_io_executor executor, ConversationTurnOrchestrator orchestrator,
                              TurnStartInput input);
  // Never fails: every failure ends in the result.
  static boost::asio::awaitable<UserTurnResult> run_user_turn(ConversationTurnOrchestrator orchestrator,
                                                              TurnStartInput input);

  struct AttemptParams {
    std::string conversation_id;
    std::string turn_id;
    kalvexcore_ai_agent::BuildTaskOptions task_options;
    std::string workspace;
    kalvexcore_ai_agent::SendMessageData send_data;
    std::string msg_id;
    std::vector<std::string> allowed_skill_names;
    std::optional<std::string> required_runtime_mode;
    std::uint32_t continuations_used = 0;
    bool replay_allowed = true;
    // The turn's held closing writes (see HeldTurnWrites); none when null.
    std::shared_ptr<HeldTurnWrites> held;
  };
  boost::asio::awaitable<TurnAttempt> run_attempt(AttemptParams params) const;
};

namespace turn_orchestrator {

// The send error's detail when it has one (even empty), else its message.
std::string send_error_display_message(const kalvexcore_ai_agent::protocol::AgentSendError& error);
// The ACP extra's non-empty agent id; none for the built-in engine.
std::optional<std::string> availability_agent_id(const kalvexcore_ai_agent::BuildTaskOptions& options);
// The error's detail when not blank (untrimmed), else its message.
std::optional<std::string> turn_attempt_error_message(const std::optional<kalvex::api::AgentStreamErrorData>& error);
// The API code of an agent error's kind ("BAD_REQUEST", ... "BAD_GATEWAY" for Acp).
std::string_view agent_error_code(const kalvexcore_ai_agent::AgentError& error);

// Reports to the service's availability feedback port; a no-op without an
// agent id or a port, and a failed report is only logged.
boost::asio::awaitable<void> record_agent_session_success(ConversationService service,
                                                          std::optional<std::string> agent_id);
boost::asio::awaitable<void> record_agent_session_failure(ConversationService service, std::string code,
                                                          std::string message, std::optional<std::string> agent_id);

}  // namespace turn_orchestrator

}  // namespace kalvexcore_conversation
