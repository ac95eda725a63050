#pragma once
// Unicode case mapping of whole texts (beside text.hpp, which most units
// include and which stays free of it).
#include <string>
#include <string_view>

namespace kalvex::text {

// Each code point mapped by its simple Unicode lower-case mapping; bytes that
// are not well-formed UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace kalvex::text
