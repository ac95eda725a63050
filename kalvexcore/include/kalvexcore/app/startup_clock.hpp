#pragma once
// Start-up milestones. Each stage of the start path logs its lines through a
// clock of its own with
// - `elapsed_ms`: the whole milliseconds since the stage itself began;
// - `phase_ms`: what the step the line ends took (since the clock's previous
//   line, or its start), to a hundredth of a millisecond;
// - `startup_ms`: the time since the program began, on one clock for every
//   line of every stage, so that steps that run side by side still line up.
// A slow step shows in the log, and `bench/startup` prints the steps of a
// fresh and of an existing data directory from these fields.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kalvexcore-common/log.hpp"

namespace kalvex::app {

inline constexpr std::string_view kRouterTarget = "kalvexcore::router";

// One stage's clock; used by the coroutine that runs the stage.
class StartupClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit StartupClock(std::string_view target = kRouterTarget)
      : target_(target), start_(std::chrono::steady_clock::now()), last_(start_) {}

  Instant start() const { return start_; }
  std::uint64_t elapsed_ms() const { return elapsed_ms_since(start_); }
  static std::uint64_t elapsed_ms_since(Instant start);

  // When the program began: its first static initialisers, before main.
  static Instant program_start();
  // Milliseconds from `since` to now, to a hundredth.
  static double ms_since(Instant since);
  // Milliseconds as the lines write them, to a hundredth.
  static double hundredths(double ms);

  // INFO "<message>" with elapsed_ms, phase_ms and startup_ms.
  void milestone(std::string_view message) const;
  // The same with phase.
  void milestone(std::string_view message, std::string_view phase) const;
  // The same with fields of the step's own before the clock's.
  void milestone_with(std::string_view message, log::Fields fields) const;

 private:
  std::string_view target_;
  Instant start_;
  mutable Instant last_;
};

// INFO "<message>" for a start-up step that began at `since` and ends now:
// its fields, then phase_ms and startup_ms.
void log_startup_step(std::string_view target, std::string_view message, StartupClock::Instant since,
                      log::Fields fields = {});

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
