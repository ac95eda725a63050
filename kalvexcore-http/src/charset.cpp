#include "kalvexcore-http/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/headers.hpp"

namespace kalvex::http {

std::optional<std::string> charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  std::string_view rest = *content_type;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    const auto equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    if (!iequals(text::trim(param.substr(0, equals)), "charset")) continue;
    std::string_view value = text::trim(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

namespace {

// The size of one code unit: a bad one is skipped whole, so what follows
// stays aligned.
std::size_t code_unit_of(std::string_view charset) {
  const auto starts = [&](std::string_view prefix) {
    return charset.size() >= prefix.size() && iequals(charset.substr(0, prefix.size()), prefix);
  };
  if (starts("utf-16") || starts("utf16") || starts("ucs-2") || starts("ucs2")) return 2;
  if (starts("utf-32") || starts("utf32") || starts("ucs-4") || starts("ucs4")) return 4;
  return 1;
}

}  // namespace

std::string decode_text(std::optional<std::string_view> content_type, std::string body) {
  const auto charset = charset_of(content_type);
  if (!charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8")) {
    return text::lossy_utf8(std::move(body));
  }
  const iconv_t decoder = ::iconv_open("UTF-8", charset->c_str());
  if (decoder == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(std::move(body));
  const std::size_t unit = code_unit_of(*charset);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char* in = body.data();
  std::size_t left = body.size();
  char chunk[4096];
  while (left > 0) {
    char* at = chunk;
    std::size_t room = sizeof chunk;
    const std::size_t converted = ::iconv(decoder, &in, &left, &at, &room);
    out.append(chunk, static_cast<std::size_t>(at - chunk));
    if (converted != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // A unit that starts no character (or an incomplete one at the end).
    out += "\xEF\xBF\xBD";
    const std::size_t skip = std::min(unit, left);
    in += skip;
    left -= skip;
    // A wide set keeps its state: it holds the byte order a BOM gave.
    if (unit == 1) (void)::iconv(decoder, nullptr, nullptr, nullptr, nullptr);
  }
  char* at = chunk;
  std::size_t room = sizeof chunk;
  (void)::iconv(decoder, nullptr, nullptr, &at, &room);
  out.append(chunk, static_cast<std::size_t>(at - chunk));
  ::iconv_close(decoder);
  return out;
}

}  // namespace kalvex::http
