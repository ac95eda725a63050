#include "kalvex-types/message.hpp"

#include <fmt/format.h>

#include "kalvexcore-common/base64.hpp"

namespace kalvex_types {

namespace {

bool parse_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = duration_cast<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const auto nanos = (in_day - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (s.size() < 20 || !parse_digits(s, 0, 4, y) || s[4] != '-' || !parse_digits(s, 5, 2, mo) || s[7] != '-' ||
      !parse_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !parse_digits(s, 11, 2, h) ||
      s[13] != ':' || !parse_digits(s, 14, 2, mi) || s[16] != ':' || !parse_digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // A leap second (60) is folded into the following second, as most readers do.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits >= 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!parse_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parse_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // sys_time<nanoseconds> spans about 1677 to 2262.
  if (y < 1678 || y > 2261) return std::nullopt;
  const sys_days day_point{ymd};
  return Timestamp{day_point} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos} -
         minutes{offset_minutes};
}

std::string_view effort_to_string(Effort effort) { return kalvex::enum_text(effort); }

std::string ImageUrlError::message() const {
  switch (kind_) {
    case Kind::NotDataUri:
      return "image URL is not a data URI with base64 payload";
    case Kind::UnsupportedMediaType:
      return fmt::format("unsupported image media type: {}", media_type_);
    case Kind::InvalidBase64:
      return "image base64 payload is invalid";
  }
  return {};
}

std::expected<void, ImageUrlError> ImageUrl::validate() const {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64";
  const std::string_view u = url;
  if (!u.starts_with(kScheme)) return std::unexpected(ImageUrlError::not_data_uri());
  const auto comma = u.find(',');
  if (comma == std::string_view::npos) return std::unexpected(ImageUrlError::not_data_uri());
  const std::string_view header = u.substr(kScheme.size(), comma - kScheme.size());
  if (!header.ends_with(kBase64)) return std::unexpected(ImageUrlError::not_data_uri());
  const std::string_view media = header.substr(0, header.size() - kBase64.size());
  if (media != "image/png" && media != "image/gif" && media != "image/jpeg" && media != "image/webp") {
    return std::unexpected(ImageUrlError::unsupported_media_type(std::string(media)));
  }
  if (!kalvex::base64::decode(u.substr(comma + 1))) return std::unexpected(ImageUrlError::invalid_base64());
  return {};
}

std::expected<ImageUrl, ImageUrlError> ImageUrl::validate(std::string text) {
  ImageUrl out{std::move(text)};
  if (auto ok = out.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::optional<std::uint64_t> ImageUrl::decoded_byte_size() const {
  const std::string_view u = url;
  if (!u.starts_with("data:")) return std::nullopt;
  const auto comma = u.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::uint64_t n = u.size() - comma - 1;
  return (n + 3) / 4 * 3;
}

std::optional<std::string> extension_to_image_media_type(std::string_view extension) {
  while (extension.starts_with('.')) extension.remove_prefix(1);
  std::string lower(extension);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

Message Message::now(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content),
                 std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
}

std::string truncate_deferred_description(std::string_view description) {
  constexpr std::size_t kMaxBytes = 200;
  std::size_t end = description.find("\n\n");
  if (end == std::string_view::npos) end = description.size();
  end = std::min(end, kMaxBytes);
  if (end == description.size()) return std::string(description);
  // Keep a character that starts before the end whole: move forward past its
  // continuation bytes.
  while (end < description.size() && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) ++end;
  std::string out(description.substr(0, end));
  out += "\xE2\x80\xA6";
  return out;
}

KALVEX_RECORD_FIELDS(ImageUrl) { f.field(&R::url, "url"); }

KALVEX_RECORD_FIELDS(TextBlock) { f.field(&R::text, "text"); }

KALVEX_RECORD_FIELDS(ImageBlock) { f.field(&R::image_url, "image_url"); }

KALVEX_RECORD_FIELDS(ToolUseBlock) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::input, "input").defaulted();
  f.field(&R::extra, "extra");
}

KALVEX_RECORD_FIELDS(ToolResultBlock) {
  f.field(&R::tool_use_id, "tool_use_id");
  f.field(&R::content, "content");
  f.field(&R::is_error, "is_error").defaulted();
}

KALVEX_RECORD_FIELDS(ThinkingBlock) {
  f.field(&R::thinking, "thinking");
  f.field(&R::signature, "signature");
}

KALVEX_RECORD_FIELDS(ProviderItemBlock) {
  f.field(&R::provider, "provider");
  f.field(&R::item, "item");
}

KALVEX_RECORD_FIELDS(Message) {
  f.field(&R::role, "role");
  f.field(&R::content, "content");
  f.field(&R::timestamp, "timestamp");
}

KALVEX_RECORD_FIELDS(TokenUsage) {
  f.field(&R::input_tokens, "input_tokens");
  f.field(&R::output_tokens, "output_tokens");
  f.field(&R::cache_creation_tokens, "cache_creation_tokens").defaulted();
  f.field(&R::cache_read_tokens, "cache_read_tokens").defaulted();
}

}  // namespace kalvex_types

namespace kalvex::record {

bool Codec<kalvex_types::Timestamp>::read(const json& v, kalvex_types::Timestamp& out, ReadCtx& c) {
  if (!v.is_string()) return c.wrong_type(v, "an RFC 3339 date-time");
  const auto& text = v.get_ref<const std::string&>();
  auto t = kalvex_types::parse_timestamp(text);
  if (!t) return c.fail(JsonReadError::Kind::InvalidValue, fmt::format("invalid RFC 3339 date-time `{}`", text));
  out = *t;
  return true;
}

void Codec<kalvex_types::Timestamp>::write(const kalvex_types::Timestamp& v, std::string& out) {
  write_string(kalvex_types::format_timestamp(v), out);
}

void Codec<kalvex_types::Timestamp>::to_value(const kalvex_types::Timestamp& v, json& out) {
  out = kalvex_types::format_timestamp(v);
}

}  // namespace kalvex::record
