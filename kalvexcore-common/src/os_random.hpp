#pragma once
// The package's own spelling of the public random source.
#include "kalvexcore-common/os_random.hpp"

namespace kalvex::detail {
using kalvex::fill_os_random;
}  // namespace kalvex::detail
