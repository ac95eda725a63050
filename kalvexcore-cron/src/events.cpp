#include "kalvexcore-cron/events.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_cron {

namespace {
template <class T>
void publish(kalvex::realtime::EventBroadcaster* bus, std::string_view name, const T& payload) {
  if (!bus) return;
  kalvex::json data;
  try {
    data = kalvex::to_json_value(payload);
  } catch (const std::exception& e) {
    kalvex::log::error("kalvexcore_cron::events", "Failed to serialize event payload",
                       {{"event_name", name}, {"error", e.what()}});
    return;
  }
  bus->broadcast(kalvex::realtime::WebSocketMessage::create(name, std::move(data)));
}
}  // namespace

void CronEventEmitter::broadcast(std::string_view event_name, const kalvex::api::CronJobResponse& job) const {
  publish(broadcaster_.get(), event_name, job);
}

void CronEventEmitter::emit_job_removed(std::string job_id) const {
  publish(broadcaster_.get(), "cron.job-removed", kalvex::api::CronJobRemovedPayload{std::move(job_id)});
}

void CronEventEmitter::emit_job_executed(std::string job_id, std::string status,
                                         std::optional<std::string> error) const {
  publish(broadcaster_.get(), "cron.job-executed",
          kalvex::api::CronJobExecutedEvent{std::move(job_id), std::move(status), std::move(error)});
}

void CronEventEmitter::emit_conversation_tips(std::string conversation_id, std::string content,
                                              std::string tip_type) const {
  if (!broadcaster_) return;
  kalvex::json data = kalvex::json::object();
  data["conversation_id"] = std::move(conversation_id);
  data["msg_id"] = kalvexcore_conversation::ConversationService::mint_msg_id();
  data["type"] = "tips";
  kalvex::json inner = kalvex::json::object();
  inner["content"] = std::move(content);
  inner["type"] = std::move(tip_type);
  data["data"] = std::move(inner);
  data["hidden"] = false;
  broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create("message.stream", std::move(data)));
}

}  // namespace kalvexcore_cron
