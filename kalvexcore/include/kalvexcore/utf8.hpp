#pragma once
#include <cstddef>
#include <string_view>

namespace kalvex::app {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_utf8(std::string_view s);

}  // namespace kalvex::app
