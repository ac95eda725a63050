#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {

std::uint64_t StartupClock::elapsed_ms_since(Instant start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void StartupClock::milestone(std::string_view message) const {
  log::info(target_, message, {{"elapsed_ms", elapsed_ms()}});
}

void StartupClock::milestone(std::string_view message, std::string_view phase) const {
  log::info(target_, message, {{"elapsed_ms", elapsed_ms()}, {"phase", phase}});
}

}  // namespace kalvex::app
