#pragma once
// The team layer's ports over the conversation service: member turns (a turn
// that finds its conversation busy waits for the running one to release),
// turn cancellation, and the store of projected team messages.
#include <memory>

#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-team/message_projection.hpp"
#include "kalvexcore-team/ports.hpp"

namespace kalvex::app {

// Busy keeps its reason (Skipped); anything else is Failed with the display text.
kalvexcore_team::AgentTurnExecutionError map_conversation_turn_error(const kalvexcore_conversation::ConversationError& e);
// The one conversion of conversation errors into team errors.
kalvexcore_team::TeamError map_conversation_error(const kalvexcore_conversation::ConversationError& e);

class TeamConversationAdapters final : public kalvexcore_team::AgentTurnExecutionPort,
                                       public kalvexcore_team::AgentTurnCancellationPort,
                                       public kalvexcore_team::TeamProjectionMessageStore {
 public:
  TeamConversationAdapters(kalvexcore_conversation::ConversationService service,
                           std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager)
      : service_(std::move(service)), task_manager_(std::move(task_manager)) {}

  boost::asio::awaitable<std::expected<kalvexcore_team::AgentTurnOutcome, kalvexcore_team::AgentTurnExecutionError>>
  run_agent_turn(kalvexcore_team::AgentTurnRequest request) override;

  boost::asio::awaitable<std::expected<void, kalvexcore_team::AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) override;

  std::string mint_message_id() override;
  boost::asio::awaitable<kalvexcore_team::TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) override;
  boost::asio::awaitable<kalvexcore_team::TeamResult<void>> insert_projected_message(kalvex::db::MessageRow row) override;

 private:
  kalvexcore_conversation::ConversationService service_;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager_;
};

}  // namespace kalvex::app
