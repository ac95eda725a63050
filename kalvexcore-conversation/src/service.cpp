#include "kalvexcore-conversation/service.hpp"

#include "kalvexcore-common/record.hpp"

namespace kalvexcore_conversation {

ConversationService::ConversationService(std::filesystem::path work_dir,
                                         std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                                         std::shared_ptr<SkillResolver> skill_resolver,
                                         std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager,
                                         std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                                         std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_repo,
                                         std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_session_repo)
    : work_dir_(std::move(work_dir)),
      broadcaster_(std::move(broadcaster)),
      skill_resolver_(std::move(skill_resolver)),
      task_manager_(std::move(task_manager)),
      runtime_state_(std::make_shared<ConversationRuntimeStateService>()),
      conversation_repo_(std::move(conversation_repo)),
      agent_metadata_repo_(std::move(agent_metadata_repo)),
      acp_session_repo_(std::move(acp_session_repo)) {}

ConversationService ConversationService::with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) && {
  runtime_state_ = std::move(state);
  return std::move(*this);
}

ConversationService ConversationService::with_runtime_helper_context(std::optional<std::string> helper_bin,
                                                                     std::optional<std::string> base_url) && {
  helper_bin_ = std::move(helper_bin);
  base_url_ = std::move(base_url);
  return std::move(*this);
}

ConversationService ConversationService::with_runtime_token_service(
    std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> tokens) && {
  runtime_token_service_ = std::move(tokens);
  return std::move(*this);
}

ConversationService ConversationService::with_engine_session_store(std::filesystem::path dir) && {
  engine_session_store_ = std::move(dir);
  return std::move(*this);
}

void ConversationService::with_mcp_server_repo(std::shared_ptr<kalvex::db::IMcpServerRepository> repo) const {
  mcp_server_repo_.set(std::move(repo));
}
void ConversationService::with_provider_repo(std::shared_ptr<kalvex::db::IProviderRepository> repo) const {
  provider_repo_.set(std::move(repo));
}
void ConversationService::with_assistant_definition_repo(
    std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> repo) const {
  assistant_definition_repo_.set(std::move(repo));
}
void ConversationService::with_assistant_state_repo(std::shared_ptr<kalvex::db::IAssistantOverlayRepository> repo) const {
  assistant_state_repo_.set(std::move(repo));
}
void ConversationService::with_assistant_preference_repo(
    std::shared_ptr<kalvex::db::IAssistantPreferenceRepository> repo) const {
  assistant_preference_repo_.set(std::move(repo));
}
void ConversationService::with_assistant_dispatcher(std::shared_ptr<AssistantRuleDispatcher> dispatcher) const {
  assistant_dispatcher_.set(std::move(dispatcher));
}
void ConversationService::with_agent_availability_feedback(
    std::shared_ptr<kalvexcore_ai_agent::AgentAvailabilityFeedbackPort> port) const {
  agent_availability_feedback_.set(std::move(port));
}

void ConversationService::with_delete_hook(std::shared_ptr<kalvex::hooks::OnConversationDelete> hook) const {
  std::unique_lock lock(delete_hooks_->mu);
  delete_hooks_->hooks.push_back(std::move(hook));
}

std::vector<std::shared_ptr<kalvex::hooks::OnConversationDelete>> ConversationService::delete_hooks() const {
  std::shared_lock lock(delete_hooks_->mu);
  return delete_hooks_->hooks;
}

void ConversationService::broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                                                 std::optional<kalvex::ConversationSource> source) const {
  kalvex::json data = kalvex::json::object();
  data["action"] = action;
  data["conversation_id"] = conversation_id;
  data["source"] = source ? kalvex::json(std::string(kalvex::enum_text(*source))) : kalvex::json(nullptr);
  broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create(kConversationListChangedEvent, std::move(data)));
}

}  // namespace kalvexcore_conversation
