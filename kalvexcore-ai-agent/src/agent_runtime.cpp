#include "kalvexcore-ai-agent/agent_runtime.hpp"

#include <mutex>

#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_ai_agent {

using protocol::AgentStreamEvent;
using protocol::AgentStreamEventKind;

AgentRuntime::AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity)
    : conversation_id_(std::make_shared<const std::string>(std::move(conversation_id))),
      workspace_(std::make_shared<const std::string>(std::move(workspace))),
      status_(std::make_shared<StatusCell>()),
      last_activity_(std::make_shared<std::atomic<std::int64_t>>(kalvex::timestamp::now_ms())),
      sender_(capacity) {}

std::size_t AgentRuntime::emit(AgentStreamEvent event) const { return sender_.send(std::move(event)); }

bool AgentRuntime::close_turn() const {
  std::unique_lock lock(status_->mu);
  const bool already = status_->status == kalvex::ConversationStatus::Finished;
  status_->status = kalvex::ConversationStatus::Finished;
  return !already;
}

void AgentRuntime::emit_finish(std::optional<std::string> session_id) const {
  if (!close_turn()) return;
  sender_.send(AgentStreamEvent::make<AgentStreamEventKind::Finish>(protocol::FinishEventData{std::move(session_id)}));
}

void AgentRuntime::emit_error_data(kalvex::api::AgentStreamErrorData data) const {
  if (!close_turn()) return;
  sender_.send(AgentStreamEvent::make<AgentStreamEventKind::Error>(std::move(data)));
}

std::optional<kalvex::ConversationStatus> AgentRuntime::status() const {
  std::shared_lock lock(status_->mu);
  return status_->status;
}

void AgentRuntime::set_status(std::optional<kalvex::ConversationStatus> status) const {
  std::unique_lock lock(status_->mu);
  status_->status = status;
}

void AgentRuntime::mark_turn_started() const {
  set_status(kalvex::ConversationStatus::Running);
  touch(kalvex::timestamp::now_ms());
}

}  // namespace kalvexcore_ai_agent
