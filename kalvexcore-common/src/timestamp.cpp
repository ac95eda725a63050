#include "kalvexcore-common/timestamp.hpp"

#include <time.h>

#include <cstdint>

namespace kalvex::timestamp {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace kalvex::timestamp

namespace kalvex::timestamp {

std::int64_t elapsed_ms_since(std::int64_t start) {
  const std::int64_t now = now_ms();
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, start, &out)) return start < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace kalvex::timestamp
