#pragma once
// Text helpers private to this package (UTF-8 decoding is
// kalvexcore-common/text.hpp's).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_ai_agent::detail {

// Words separated by runs of Unicode White_Space; empty words skipped.
std::vector<std::string_view> split_white_space(std::string_view s);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view s);

// The first `n` code points of `s` (all of it when shorter) and whether it
// was cut.
std::string_view take_code_points(std::string_view s, std::size_t n, bool& cut);

}  // namespace kalvexcore_ai_agent::detail
