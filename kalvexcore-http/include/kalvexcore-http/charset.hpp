#pragma once
// Text sent with a content type (an HTTP body, a form field): decoded by the
// character set the type names, so that every reader of such text (the
// multipart reader, the command line clients) decodes it one way.
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::http {

// The "charset" parameter of a content type, unquoted; none when absent.
std::optional<std::string> charset_of(std::optional<std::string_view> content_type);

// Bytes as UTF-8 text: UTF-8 unless the content type names another character
// set; bytes that do not decode become U+FFFD. A name the system does not
// know is read as UTF-8.
std::string decode_text(std::optional<std::string_view> content_type, std::string bytes);

}  // namespace kalvex::http
