#include "kalvexcore-common/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalvex::text {

Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // Bounds of the second byte; the later ones are always 80..BF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong below
    if (b0 == 0xed) hi = 0x9f;  // surrogates above
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong below
    if (b0 == 0xf4) hi = 0x8f;  // beyond U+10FFFF above
  } else {
    return {0xfffd, 1, false};  // a continuation byte, C0, C1, F5..FF
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0xfffd, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {0xfffd, k, false};
    cp = (cp << 6) | (b & 0x3f);
    lo = 0x80, hi = 0xbf;
  }
  return {cp, len, true};
}

std::size_t ascii_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Text is mostly ASCII: 64 bytes are checked with one test, and only a
  // block with a high bit is looked at 16 bytes at a time.
  while (s.size() - i >= 64) {
    const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                     _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (s.size() - i >= 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (s.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i = ascii_run_end(s, i);
    if (i >= s.size()) break;
    const Utf8Step step = decode_utf8(s, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return std::nullopt;
}

namespace {
// `bytes` with its ill-formed parts replaced; the first starts at `from`.
std::string with_replacements(std::string_view bytes, std::size_t from) {
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, from));
  std::size_t i = from;
  while (i < bytes.size()) {
    const Utf8Step step = decode_utf8(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  const auto bad = find_invalid_utf8(bytes);
  return bad ? with_replacements(bytes, *bad) : std::string(bytes);
}

std::string lossy_utf8(std::string&& bytes) {
  const auto bad = find_invalid_utf8(bytes);
  return bad ? with_replacements(bytes, *bad) : std::move(bytes);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim(std::string_view s) {
  // Most texts begin and end in ASCII: an ASCII byte is always a character of
  // its own, so the ends are found without decoding the middle.
  std::size_t first = 0;
  while (first < s.size() && is_ascii_space(static_cast<unsigned char>(s[first]))) ++first;
  if (first == s.size()) return s.substr(0, 0);
  std::size_t last = s.size();
  while (is_ascii_space(static_cast<unsigned char>(s[last - 1]))) --last;
  if (static_cast<unsigned char>(s[first]) < 0x80 && static_cast<unsigned char>(s[last - 1]) < 0x80) {
    return s.substr(first, last - first);
  }
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = decode_utf8(s, i);
    const std::size_t n = step.length;
    const bool space = step.valid && is_white_space(step.value);
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

}  // namespace kalvex::text
