#pragma once
// Collects the warnings the skill library logs while it lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalvexcore-common/log.hpp"

namespace kalvex_skills_test {

struct Event {
  kalvex::log::Level level;
  std::string message;
  kalvex::json fields;
};

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    auto st = state_;
    kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return true; });
    kalvex::log::set_sink([st](const kalvex::log::Record& r) {
      std::lock_guard lock(st->mu);
      st->events.push_back(Event{r.level, std::string(r.message), r.fields});
    });
  }
  ~LogCapture() { kalvex::log::set_sink([](const kalvex::log::Record&) {}); }
  std::vector<Event> warnings() const {
    std::lock_guard lock(state_->mu);
    std::vector<Event> out;
    for (const auto& e : state_->events) {
      if (e.level == kalvex::log::Level::warn) out.push_back(e);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kalvex_skills_test
