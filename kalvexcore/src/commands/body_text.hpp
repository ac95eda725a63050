#pragma once
// The text of an HTTP body read by a command line client (team, diagnose):
// decoded by the character set its content type names.
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::app::body_text {

// The "charset" parameter of a content type, unquoted; none when absent.
std::optional<std::string> charset_of(std::optional<std::string_view> content_type);

// A body as text: UTF-8 unless the content type names another character
// set; bytes that do not decode become U+FFFD. A name the system does not
// know is read as UTF-8.
std::string decode(std::optional<std::string_view> content_type, std::string body);

}  // namespace kalvex::app::body_text
