#pragma once
// Blank tests and trimming across the system use the Unicode White_Space set,
// not the C locale's isspace, so that a no-break or ideographic space counts
// as blank exactly like an ASCII one.
#include <string_view>

namespace kalvex::text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The UTF-8 text with White_Space code points removed from both ends. Bytes
// that are not valid UTF-8 are never treated as white space.
std::string_view trim_white_space(std::string_view text);

// Whether nothing remains after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace kalvex::text
