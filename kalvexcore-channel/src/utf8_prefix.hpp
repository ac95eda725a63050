#pragma once
// Cuts of outside text (chat ids, message texts, bodies for a log excerpt)
// that must stay UTF-8: a log line is JSON, and a half character would come
// out as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace kalvex::channel {

// The first `n` bytes at most, cut back to the start of a character.
inline std::string utf8_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace kalvex::channel
