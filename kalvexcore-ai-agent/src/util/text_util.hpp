#pragma once
// Text helpers private to this package.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_ai_agent::detail {

// The code point at `i` (advancing past it); a byte that does not start a
// well-formed sequence yields U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Words separated by runs of Unicode White_Space; empty words skipped.
std::vector<std::string_view> split_white_space(std::string_view s);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view s);

// The first `n` code points of `s` (all of it when shorter) and whether it
// was cut.
std::string_view take_code_points(std::string_view s, std::size_t n, bool& cut);

}  // namespace kalvexcore_ai_agent::detail

namespace kalvexcore_ai_agent::detail {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace kalvexcore_ai_agent::detail
