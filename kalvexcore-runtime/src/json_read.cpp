#include "json_read.hpp"

#include <set>
#include <vector>

namespace kalvexcore_runtime::detail {

std::string json_error_text(const std::exception& e) {
  std::string m = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (const auto pos = m.find("] "); m.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
    m = m.substr(pos + 2);
  }
  return m;
}

std::expected<kalvex::json, std::string> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int /*depth*/, kalvex::json::parse_event_t ev, kalvex::json& parsed) {
    switch (ev) {
      case kalvex::json::parse_event_t::object_start: keys.emplace_back(); break;
      case kalvex::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case kalvex::json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    auto j = kalvex::json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

}  // namespace kalvexcore_runtime::detail
