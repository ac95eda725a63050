#pragma once
// Unicode character classes and widths of the skill library (utf8proc).
#include <cstddef>
#include <string_view>

namespace kalvex_skills::unicode {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken; an ill-formed byte is taken alone as U+FFFD
};
Decoded decode_at(std::string_view s, std::size_t pos);

bool is_digit(char32_t c);  // Unicode decimal digit (Nd)
bool is_word(char32_t c);   // letters, marks, decimal digits, connector punctuation, joiners

// Columns of one character when text is cut character by character.
int char_width(char32_t c);
// Columns of a whole text (grapheme clusters; emoji sequences count once).
std::size_t text_width(std::string_view s);

}  // namespace kalvex_skills::unicode
