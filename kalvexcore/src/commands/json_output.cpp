#include "kalvexcore/json_output.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app {

bool print_json(const json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const json::exception&) {
    return false;
  }
  std::lock_guard lock(stdout_mutex());
  if (!write_all(STDOUT_FILENO, text)) return false;
  return write_all(STDOUT_FILENO, "\n");
}

}  // namespace kalvex::app
