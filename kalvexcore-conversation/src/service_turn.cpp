#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_conversation {

namespace {

// The agent's half of the runtime summary, read from the service's task table.
class TaskTableSummaries final : public RuntimeSummarySource {
 public:
  TaskTableSummaries(std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                     std::shared_ptr<ConversationRuntimeStateService> state)
      : tasks_(std::move(tasks)), state_(std::move(state)) {}

  boost::asio::awaitable<kalvex::api::ConversationRuntimeSummary> runtime_summary_for(
      std::string conversation_id) override {
    std::optional<kalvexcore_ai_agent::AgentInstance> task;
    if (tasks_) task = tasks_->get_task(conversation_id);
    if (!task) co_return state_->summary_from_parts(conversation_id, std::nullopt, false, 0);
    co_return state_->summary_from_parts(conversation_id, task->status(), true, task->get_confirmations().size());
  }

 private:
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks_;
  std::shared_ptr<ConversationRuntimeStateService> state_;
};

}  // namespace

boost::asio::awaitable<void> ConversationService::complete_released_turn(std::string conversation_id,
                                                                         std::string turn_id,
                                                                         bool was_deleting) const {
  TurnCompletionContext context{conversation_repo_, broadcaster_, runtime_state_,
                                std::make_shared<TaskTableSummaries>(task_manager_, runtime_state_)};
  co_await kalvexcore_conversation::complete_released_turn(std::move(context), std::move(conversation_id),
                                                           std::move(turn_id), was_deleting);
}

}  // namespace kalvexcore_conversation
