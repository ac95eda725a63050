#pragma once
#include <string_view>

namespace kalvex {
// The version of this build, from the project's CMake version.
constexpr std::string_view kVersion = KALVEX_VERSION;
}
