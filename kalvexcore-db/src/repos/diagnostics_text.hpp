#pragma once
// Text pieces the two redaction modules of the diagnostics report share.
#include <string>
#include <string_view>

namespace kalvex::db::diagnostics_text {

// A to Z become a to z; every other byte (UTF-8 included) stays, so byte
// positions do not move.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Without '-' and '_'.
inline std::string compact_key(std::string_view lower) {
  std::string out;
  out.reserve(lower.size());
  for (char c : lower)
    if (c != '-' && c != '_') out += c;
  return out;
}

inline bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace kalvex::db::diagnostics_text
