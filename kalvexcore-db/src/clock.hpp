#pragma once
// Private stand-in for the shared clock helper until the common package
// provides it: milliseconds since the Unix epoch.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kalvex::db::detail {

inline std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    std::fputs("system time before Unix epoch\n", stderr);
    std::abort();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace kalvex::db::detail
