#pragma once
// The team layer's ports over the conversation service: member turns (a turn
// that finds its conversation busy waits for the running one to release),
// turn cancellation, the store of projected team messages, and the creation,
// configuration, deletion and lookups of member conversations.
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
                                       public kalvexcore_team::TeamProjectionMessageStore,
                                       public kalvexcore_team::TeamConversationProvisioningPort,
                                       public kalvexcore_team::TeamConversationLookupPort {
 public:
  // `conversations` serves the lookups; none: the service's own repository.
  TeamConversationAdapters(kalvexcore_conversation::ConversationService service,
                           std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
                           std::shared_ptr<kalvex::db::IConversationRepository> conversations = nullptr)
      : service_(std::move(service)),
        conversations_(conversations ? std::move(conversations) : service_.conversation_repo()),
        task_manager_(std::move(task_manager)) {}

  boost::asio::awaitable<std::expected<kalvexcore_team::AgentTurnOutcome, kalvexcore_team::AgentTurnExecutionError>>
  run_agent_turn(kalvexcore_team::AgentTurnRequest request) override;

  boost::asio::awaitable<std::expected<void, kalvexcore_team::AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) override;

  std::string mint_message_id() override;
  boost::asio::awaitable<kalvexcore_team::TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) override;
  boost::asio::awaitable<kalvexcore_team::TeamResult<void>> insert_projected_message(kalvex::db::MessageRow row) override;

  // ---- member conversations
  Result<kalvexcore_team::TeamConversationCreated> create_team_conversation(
      kalvexcore_team::TeamConversationCreateRequest request) override;
  Result<std::optional<std::string>> conversation_workspace(std::string conversation_id) override;
  Result<std::optional<std::string>> conversation_assistant_id(std::string conversation_id) override;
  Result<std::string> create_team_temp_workspace(std::string team_id) override;
  Result<void> patch_runtime_config(std::string conversation_id, kalvex::json patch) override;
  Result<void> save_acp_runtime_mode(std::string conversation_id, std::string mode) override;
  Result<std::vector<kalvex::api::AcpConfigOptionDto>> get_config_options(std::string conversation_id) override;
  Result<void> warmup_agent_process(std::string user_id, std::string conversation_id) override;
  Result<void> delete_team_conversation(std::string user_id, std::string conversation_id) override;
  Result<std::optional<kalvexcore_team::TeamConversationBindingLookup>> lookup_team_binding_by_conversation(
      std::string conversation_id) override;

 private:
  kalvexcore_conversation::ConversationService service_;
  std::shared_ptr<kalvex::db::IConversationRepository> conversations_;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager_;
};

}  // namespace kalvex::app
