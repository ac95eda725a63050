#include "kalvexcore-common/case_convert.hpp"

#include <algorithm>

namespace kalvex::case_convert {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return static_cast<char>(c - 'A' + 'a'); }

}  // namespace

// Working byte by byte gives the same result as working on scalar values:
// every byte of a multi-byte UTF-8 sequence is >= 0x80, so it is never taken
// for an ASCII capital, lowercase letter or digit on either side of one.
std::string camel_to_snake(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_upper(c)) {
      out.push_back(c);
      continue;
    }
    if (i > 0) {
      const char prev = text[i - 1];
      const bool next_lower = i + 1 < text.size() && is_lower(text[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) out.push_back('_');
    }
    out.push_back(lower(c));
  }
  return out;
}

void normalize_keys_to_snake_case(json& value) {
  if (value.is_array()) {
    for (auto& element : value) normalize_keys_to_snake_case(element);
    return;
  }
  if (!value.is_object()) return;
  // Keys without a capital are already snake case: the object stays as it
  // is (most payloads; rebuilding each would allocate every entry again).
  auto& object = value.get_ref<json::object_t&>();
  const bool converted = std::any_of(object.begin(), object.end(), [](const auto& entry) {
    return entry.first != "_meta" && std::any_of(entry.first.begin(), entry.first.end(), is_upper);
  });
  if (!converted) {
    for (auto& [key, child] : object) {
      if (key != "_meta") normalize_keys_to_snake_case(child);
    }
    return;
  }
  // The object keeps its keys in ascending order, so later assignments are
  // exactly the entries whose original keys sort later.
  json::object_t entries = std::move(value.get_ref<json::object_t&>());
  json rebuilt = json::object();
  for (auto& [key, child] : entries) {
    if (key == "_meta") {
      rebuilt[key] = std::move(child);
      continue;
    }
    normalize_keys_to_snake_case(child);
    rebuilt[camel_to_snake(key)] = std::move(child);
  }
  value = std::move(rebuilt);
}

}  // namespace kalvex::case_convert
