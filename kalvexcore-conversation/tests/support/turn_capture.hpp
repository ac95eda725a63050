#pragma once
// What the turn tests read back: every realtime message published, in order.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_conversation::testing {

class CapturingBroadcaster final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<kalvex::realtime::WebSocketMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The payload of every message with that name, whether it was published
  // as a value or already written as text.
  std::vector<kalvex::json> named(std::string_view name) const {
    std::vector<kalvex::json> out;
    for (const auto& m : messages()) {
      if (m.name == name) out.push_back(m.payload());
    }
    return out;
  }
  std::vector<kalvex::json> streams() const { return named("message.stream"); }
  // "type" of every "message.stream"; a final text override reads "content/replace".
  std::vector<std::string> stream_types() const {
    std::vector<std::string> out;
    for (const auto& s : streams()) {
      out.push_back(s.value("type", std::string("?")) + (s.contains("replace") ? "/replace" : ""));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  // What was published so far, leaving none: one step, so that a message
  // published meanwhile from another thread is neither lost nor read twice.
  std::vector<kalvex::realtime::WebSocketMessage> take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<kalvex::realtime::WebSocketMessage> messages_;
};

}  // namespace kalvexcore_conversation::testing
