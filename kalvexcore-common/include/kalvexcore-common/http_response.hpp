#pragma once
// An HTTP answer as a plain value: status, headers and body text, plus the
// typed attachments that the request pipeline reads back (the access log looks
// for the ApiError that a response came from). The server core turns it into
// bytes on the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvex {

// The client text and code of the ApiError that a response was made from.
struct ApiErrorLogContext {
  std::string public_message;
  std::string code;
  friend bool operator==(const ApiErrorLogContext&, const ApiErrorLogContext&) = default;
};

struct HttpResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<ApiErrorLogContext> api_error;  // attachment: one value of this type at most

  // The first header with this name; names compare without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name with one holding `value`.
  void set_header(std::string_view name, std::string value);

  // A JSON answer: the body text with content-type application/json.
  static HttpResponse json_body(std::uint16_t status, std::string body);
};

}  // namespace kalvex
