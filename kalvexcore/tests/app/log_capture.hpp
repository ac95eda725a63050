#pragma once
// Captures the events written through the kalvex::log facade while alive.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::app::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  json fields;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::debug; });
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      events_.push_back({r.level, std::string(r.target), std::string(r.message), r.fields});
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_filter({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Messages in order, only those that begin with `prefix`.
  std::vector<std::string> messages(std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.message.starts_with(prefix)) out.push_back(e.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace kalvex::app::testing
