#pragma once
// Text helpers shared by every package: the one UTF-8 check, the one lossy
// UTF-8 decoder, and blank tests where "white space" is the Unicode
// White_Space set, not just ASCII.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::text {

// One step of decoding UTF-8 at s[i] (i < s.size()). A well-formed sequence
// gives its scalar value. Anything else gives U+FFFD and the length of the
// maximal subpart there: the longest start of a well-formed sequence, or one
// byte when none starts there. Overlong forms, surrogates (ED A0..BF) and
// values above U+10FFFF are ill-formed.
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8(std::string_view s, std::size_t i);

// The character at s[i] as `decode_utf8` reads it; `i` moves past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Step step = decode_utf8(s, i);
  i += step.length;
  return step.value;
}

// The end of the run of ASCII bytes that starts at s[i] (s.size() when the
// rest is ASCII); plain text is passed a block at a time.
std::size_t ascii_run_end(std::string_view s, std::size_t i);

// The UTF-8 check: offset of the first byte of the first ill-formed
// sequence, or nullopt when all of `s` is well-formed.
std::optional<std::size_t> find_invalid_utf8(std::string_view s);
inline bool is_utf8(std::string_view s) { return !find_invalid_utf8(s).has_value(); }

// `bytes` read as UTF-8 with each maximal subpart of an ill-formed sequence
// replaced by one U+FFFD (the Unicode Standard's "substitution of maximal
// subparts", which the WHATWG decoder follows too): E2 82 41 gives U+FFFD
// "A", ED A0 80 three U+FFFD. Every package decodes outside bytes (process
// output, paths, file names, bodies) through this, so one input always gives
// one text. Well-formed input comes back unchanged; the overload taking a
// string hands it back without a copy.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::string&& bytes);
inline std::string lossy_utf8(const char* bytes) { return lossy_utf8(std::string_view(bytes)); }

bool is_white_space(char32_t c);
// The White_Space characters of ASCII: space and tab to carriage return.
inline bool is_ascii_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0d); }

// `s` without leading and trailing White_Space characters. Bytes that are not
// well-formed UTF-8 count as non-space.
std::string_view trim(std::string_view s);

inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace kalvex::text
