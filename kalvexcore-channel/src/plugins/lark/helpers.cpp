#include "kalvexcore-channel/plugins/lark/helpers.hpp"

#include "../../utf8_prefix.hpp"

#include <charconv>

namespace kalvex::channel::lark {

std::int32_t extract_service_id(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  if (const auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (const auto eq = param.find('='); eq != std::string_view::npos && param.substr(0, eq) == "service_id") {
      std::string_view value = param.substr(eq + 1);
      // One optional sign; from_chars takes "-" but not "+".
      bool plus = !value.empty() && value.front() == '+';
      if (plus) value.remove_prefix(1);
      std::int32_t id = 0;
      if (!value.empty() && !(plus && value.front() == '-')) {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id, 10);
        if (ec == std::errc() && end == value.data() + value.size()) return id;
      }
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

std::string truncate_message(std::string_view text) {
  constexpr std::size_t kLimit = 4000;
  if (text.size() <= kLimit) return std::string(text);
  return utf8_prefix(text, kLimit - 3) + "...";
}

}  // namespace kalvex::channel::lark
