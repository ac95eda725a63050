#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-common/env_limit.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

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

std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback,
                                         std::string_view log_target, std::string_view message) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::string_view text = text::trim(value);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0) return std::chrono::milliseconds(ms);
  log::warn(log_target, message,
            {{"env_var", std::string(name)}, {"value", std::string(value)}, {"default", fallback.count()}});
  return fallback;
}

}  // namespace kalvex::timestamp
