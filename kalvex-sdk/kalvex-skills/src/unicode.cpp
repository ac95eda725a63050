#include "unicode.hpp"

#include <utf8proc.h>

namespace kalvex_skills::unicode {

Decoded decode_at(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

bool is_digit(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND; }

bool is_word(char32_t c) {
  if (c == U'_' || c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

int char_width(char32_t c) {
  if (c < 32 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0xA0) return 1;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

std::size_t text_width(std::string_view s) {
  // Sum per grapheme cluster: a cluster is as wide as its widest member, so
  // an emoji with a presentation selector or a joined emoji sequence counts
  // as the one glyph it is displayed as.
  std::size_t total = 0;
  std::size_t pos = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false;
  int cluster = 0;
  while (pos < s.size()) {
    const auto d = decode_at(s, pos);
    pos += d.len;
    if (have_prev && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                       static_cast<utf8proc_int32_t>(d.cp), &state)) {
      int w = char_width(d.cp);
      // A variation selector 16 asks for emoji presentation: two columns.
      if (d.cp == 0xFE0F) w = 2;
      if (w > cluster) cluster = w;
    } else {
      total += static_cast<std::size_t>(cluster);
      cluster = char_width(d.cp);
    }
    prev = d.cp;
    have_prev = true;
  }
  return total + static_cast<std::size_t>(cluster);
}

}  // namespace kalvex_skills::unicode
