#include "kalvexcore/json_output.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app {

PrintOutcome print_json_outcome(const json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const json::exception&) {
    return PrintOutcome::render_failed;
  }
  std::lock_guard lock(stdout_mutex());
  if (!write_all(STDOUT_FILENO, text) || !write_all(STDOUT_FILENO, "\n")) return PrintOutcome::write_failed;
  return PrintOutcome::printed;
}

bool print_json(const json& value) { return print_json_outcome(value) == PrintOutcome::printed; }

}  // namespace kalvex::app
