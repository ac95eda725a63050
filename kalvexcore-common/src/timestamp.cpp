#include "kalvexcore-common/timestamp.hpp"

#include <time.h>

namespace kalvex::timestamp {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace kalvex::timestamp
