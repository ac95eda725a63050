#pragma once
// Status and last error of a plugin, shared with its background tasks: a
// receive loop that gives up for good reports it here instead of leaving the
// plugin "running".
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "kalvexcore-channel/types.hpp"

namespace kalvex::channel {

struct PluginLiveState {
  std::atomic<PluginStatus> status{PluginStatus::Created};
  void set_error(std::string text) {
    std::lock_guard lock(mu);
    last_error = std::move(text);
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mu);
    return last_error;
  }

 private:
  mutable std::mutex mu;
  std::optional<std::string> last_error;
};

}  // namespace kalvex::channel
