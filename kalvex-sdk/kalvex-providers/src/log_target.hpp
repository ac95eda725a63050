#pragma once
#include <string_view>

namespace kalvex_providers {
// The log target of provider events.
inline constexpr std::string_view kTarget = "kalvex_providers";
}  // namespace kalvex_providers
