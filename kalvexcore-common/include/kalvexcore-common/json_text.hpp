#pragma once
// JSON kept as text in the form the record writer makes, so that such text
// (stored JSON, for one) can be sent without being parsed and written again.
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

// Whether `text` is exactly what the record writer makes of the value it
// parses to: no white space, object keys in byte order, integers only and
// the writer's own escapes. Such text can be sent as it is instead of being
// parsed and written again. False says nothing about validity.
bool is_written_json(std::string_view text);

// A JSON value held as the text the record writer makes of it, and written
// as that text; `of` writes a value, and text that is_written_json() accepts
// may be moved in directly.
struct JsonText {
  std::string text = "null";
  static JsonText of(const json& value);
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

namespace record {

template <>
struct Codec<JsonText> {
  static bool read(const json& v, JsonText& out, ReadCtx& c);
  static void write(const JsonText& v, std::string& out);
  static void to_value(const JsonText& v, json& out);
};

}  // namespace record
}  // namespace kalvex
