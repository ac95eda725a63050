#include "kalvexcore-conversation/service.hpp"

#include "kalvexcore-common/id.hpp"

namespace kalvexcore_conversation {

namespace ai = kalvexcore_ai_agent;
using boost::asio::awaitable;

// TODO(conv): built in this branch

ConversationService ConversationService::with_active_lease_registry(
    std::shared_ptr<ai::ActiveLeaseRegistry> leases) && {
  active_leases_ = std::move(leases);
  return std::move(*this);
}

ConversationService ConversationService::with_send_settings(SendSettings settings) && {
  send_settings_ = settings;
  return std::move(*this);
}

std::string ConversationService::mint_msg_id() { return kalvex::id::generate_short_id(); }
std::string ConversationService::mint_turn_id() { return "turn_" + kalvex::id::generate_short_id(); }

awaitable<std::expected<kalvex::api::SendMessageResponse, ConversationError>> ConversationService::send_message(
    std::string, std::string, kalvex::api::SendMessageRequest, std::shared_ptr<ai::IWorkerTaskManager>) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

awaitable<kalvex::api::SendMessageResponse> ConversationService::send_message_response(std::string msg_id,
                                                                                       std::string turn_id,
                                                                                       std::string conversation_id) const {
  auto runtime = co_await runtime_summary_for(std::move(conversation_id));
  co_return kalvex::api::SendMessageResponse{std::move(msg_id), std::move(turn_id), std::move(runtime)};
}

awaitable<kalvex::api::ConversationRuntimeSummary> ConversationService::runtime_summary_for(
    std::string conversation_id) const {
  co_return runtime_state_->summary_from_parts(conversation_id, std::nullopt, false, 0);
}

awaitable<void> ConversationService::complete_released_turn(std::string, std::string, bool) const { co_return; }

awaitable<void> ConversationService::persist_and_broadcast_send_failure_tip(std::string, std::string,
                                                                            kalvex::api::AgentStreamErrorData,
                                                                            std::optional<std::string>) const {
  co_return;
}

awaitable<std::optional<kalvex::db::MessageRow>> ConversationService::persist_send_failure_tip(
    std::string, const kalvex::api::AgentStreamErrorData&, std::optional<std::string>) const {
  co_return std::nullopt;
}

awaitable<std::expected<ai::BuildTaskOptions, ConversationError>> ConversationService::build_task_options(
    kalvex::db::ConversationRow) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

void ConversationService::apply_conversation_runtime_context(ai::BuildTaskOptions&, const std::string&,
                                                             const std::string&) const {}

std::expected<ai::AgentInstance, ConversationError> ConversationService::task(const std::string& conversation_id) const {
  return std::unexpected(ConversationError::active_agent_not_found(conversation_id));
}

awaitable<std::expected<ConversationService::EnsuredAgent, ConversationError>> ConversationService::ensure_runtime_agent(
    std::shared_ptr<ai::IWorkerTaskManager>, std::string, std::string, std::string) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

awaitable<std::expected<void, ConversationError>> ConversationService::warmup(std::shared_ptr<ai::IWorkerTaskManager>,
                                                                              std::string, std::string) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

awaitable<std::expected<kalvex::api::EnsureConversationRuntimeResponse, ConversationError>>
ConversationService::ensure_runtime(std::string, std::string) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

awaitable<std::expected<void, ConversationError>> ConversationService::renew_active_lease(std::string,
                                                                                          std::string) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

awaitable<std::expected<kalvex::api::ConversationRuntimeSummary, ConversationError>> ConversationService::cancel(
    std::shared_ptr<ai::IWorkerTaskManager>, std::string, std::string, std::string) const {
  co_return std::unexpected(ConversationError::internal("not built yet"));
}

}  // namespace kalvexcore_conversation
