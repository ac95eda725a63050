#pragma once
// Start-up milestones: each stage of the composition root logs its lines
// with `elapsed_ms`, the whole milliseconds since the stage itself began, so
// that a slow step shows in the log.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kalvexcore-common/log.hpp"

namespace kalvex::app {

inline constexpr std::string_view kRouterTarget = "kalvexcore::router";

class StartupClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit StartupClock(std::string_view target = kRouterTarget)
      : target_(target), start_(std::chrono::steady_clock::now()) {}

  Instant start() const { return start_; }
  std::uint64_t elapsed_ms() const { return elapsed_ms_since(start_); }
  static std::uint64_t elapsed_ms_since(Instant start);

  // INFO "<message>" with elapsed_ms.
  void milestone(std::string_view message) const;
  // INFO "<message>" with elapsed_ms and phase.
  void milestone(std::string_view message, std::string_view phase) const;

 private:
  std::string_view target_;
  Instant start_;
};

// Runs one module-state builder between "startup: module state phase
// started" and "startup: module state phase completed" (the second also when
// the builder's result is a failure) and returns what the builder returns.
template <class Builder>
auto build_module_state_phase(const StartupClock& clock, std::string_view phase, Builder&& builder) {
  clock.milestone("startup: module state phase started", phase);
  auto result = std::forward<Builder>(builder)();
  clock.milestone("startup: module state phase completed", phase);
  return result;
}

}  // namespace kalvex::app
