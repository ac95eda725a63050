#pragma once
// Small text helpers shared by readers: UTF-8 validity and blank tests, where
// "white space" is the Unicode White_Space set, not just ASCII.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::text {

// Offset of the first byte of the first ill-formed UTF-8 sequence (overlong
// forms, surrogates and values above U+10FFFF are ill-formed), or nullopt.
std::optional<std::size_t> find_invalid_utf8(std::string_view s);

bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space characters. Bytes that are not
// well-formed UTF-8 count as non-space.
std::string_view trim(std::string_view s);

// `s` with each byte that starts no well-formed sequence replaced by U+FFFD,
// for showing paths and other bytes as text.
std::string lossy_utf8(std::string_view s);

inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace kalvex::text
