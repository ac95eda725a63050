#pragma once
// The scheduled-job realtime events ("cron.job-created", "cron.job-updated",
// "cron.job-removed", "cron.job-executed") and conversation tips
// ("message.stream" of type "tips"). Publishing never fails and never waits.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/cron.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_cron {

class CronEventEmitter {
 public:
  explicit CronEventEmitter(std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}

  void broadcast(std::string_view event_name, const kalvex::api::CronJobResponse& job) const;
  void emit_job_updated(const kalvex::api::CronJobResponse& job) const { broadcast("cron.job-updated", job); }
  void emit_job_removed(std::string job_id) const;
  void emit_job_executed(std::string job_id, std::string status, std::optional<std::string> error) const;
  // {"conversation_id", "msg_id" (fresh), "type": "tips", "data": {"content",
  // "type"}, "hidden": false}; no turn id.
  void emit_conversation_tips(std::string conversation_id, std::string content, std::string tip_type) const;

 private:
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
};

}  // namespace kalvexcore_cron
