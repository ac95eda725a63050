#include "util/text_util.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::detail {

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = kalvex::text::next_code_point(s, i);
    if (kalvex::text::is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view take_code_points(std::string_view s, std::size_t n, bool& cut) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    kalvex::text::next_code_point(s, i);
    ++count;
  }
  cut = i < s.size();
  return s.substr(0, i);
}

}  // namespace kalvexcore_ai_agent::detail
