#pragma once
// Time limits that the environment may change (test runs shorten them).
#include <chrono>
#include <string_view>

namespace kalvex::timestamp {

// A time limit set in milliseconds by the environment variable `name`: a
// positive whole number; unset gives `fallback`, anything else too, with a
// warning `message` under `log_target` (fields env_var, value, default).
std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback,
                                         std::string_view log_target, std::string_view message);

}  // namespace kalvex::timestamp
