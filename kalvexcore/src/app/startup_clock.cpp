#include "kalvexcore/app/startup_clock.hpp"

#include <cmath>

namespace kalvex::app {
namespace {

// Set while the program's static objects are built, before main runs.
const StartupClock::Instant g_program_start = std::chrono::steady_clock::now();

}  // namespace

std::uint64_t StartupClock::elapsed_ms_since(Instant start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

StartupClock::Instant StartupClock::program_start() { return g_program_start; }

double StartupClock::hundredths(double ms) { return std::round(ms * 100.0) / 100.0; }

double StartupClock::ms_since(Instant since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void StartupClock::milestone(std::string_view message) const { milestone_with(message, {}); }

void StartupClock::milestone(std::string_view message, std::string_view phase) const {
  milestone_with(message, {{"phase", phase}});
}

void StartupClock::milestone_with(std::string_view message, log::Fields fields) const {
  const auto now = std::chrono::steady_clock::now();
  const double took = std::chrono::duration<double, std::milli>(now - last_).count();
  last_ = now;
  json all = json::object();
  for (const auto& [key, value] : fields) all[std::string(key)] = value;
  all["elapsed_ms"] = elapsed_ms();
  all["phase_ms"] = StartupClock::hundredths(took);
  all["startup_ms"] = StartupClock::hundredths(ms_since(g_program_start));
  log::write_object(log::Level::info, target_, message, std::move(all));
}

void log_startup_step(std::string_view target, std::string_view message, StartupClock::Instant since,
                      log::Fields fields) {
  json all = json::object();
  for (const auto& [key, value] : fields) all[std::string(key)] = value;
  all["phase_ms"] = StartupClock::hundredths(StartupClock::ms_since(since));
  all["startup_ms"] = StartupClock::hundredths(StartupClock::ms_since(g_program_start));
  log::write_object(log::Level::info, target, message, std::move(all));
}

}  // namespace kalvex::app
