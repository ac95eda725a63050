#pragma once
// Finding the bytes of a text that a JSON string cannot hold as they are: a
// quote, a backslash, a control character or a byte of a multi-byte
// character. Writing and recognising written strings pass the rest a block at
// a time, since plain text is most of what they see.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalvex::plain_bytes {

// Whether any of the 8 bytes in `v` is such a byte.
inline bool has_special_byte(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\')) | ((v - ones * 0x20) & ~v & highs)) != 0) ||
         (v & highs) != 0;
}

// The first such byte from `i` on, or a byte of the last few before the end
// (16 bytes are passed at a time where SSE2 is there, else 8): the caller
// looks at the bytes from there one by one.
inline std::size_t skip_plain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (s.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare: bytes from 0x80 up are negative, so below a space too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (s.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (has_special_byte(word)) break;
    i += 8;
  }
  return i;
}

}  // namespace kalvex::plain_bytes
