#pragma once
// The built-in engine's conversation: typed messages made of content blocks.
// Their JSON form is the engine's session file format, so it is declared once
// with the record layer and read back strictly.
//
//   Message m = Message::now(Role::User, {TextBlock{"hello"}});
//   std::string text = kalvex::to_json_text(m);   // {"role":"user","content":[...],"timestamp":"...Z"}
//   auto back = kalvex::from_json_text<Message>(text);
//
// Also here: the data-URI rules for images (`ImageUrl::validate`), the image
// media type of a file extension, reasoning efforts, token usage and the
// one-line description of a deferred tool. Pure code: any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_types {

using kalvex::json;

// A UTC instant with nanosecond precision; written as RFC 3339 ending in "Z"
// with 0, 3, 6 or 9 fraction digits, whichever is the shortest exact form.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_timestamp(Timestamp t);
// Accepts RFC 3339 with "Z" or a numeric offset and 0 to 9 fraction digits.
std::optional<Timestamp> parse_timestamp(std::string_view text);

enum class Role { User, Assistant, System, Tool };
KALVEX_ENUM(Role, "user", "assistant", "system", "tool");

// Whether a model accepts image input; read from provider settings and catalogs.
enum class ImageInputCapability { Supported, Unsupported, Unknown };
KALVEX_ENUM(ImageInputCapability, "supported", "unsupported", "unknown");

// The reasoning effort a skill may ask for.
enum class Effort { Low, Medium, High, Max };
KALVEX_ENUM(Effort, "low", "medium", "high", "max");

std::string_view effort_to_string(Effort effort);

class ImageUrlError {
 public:
  enum class Kind { NotDataUri, UnsupportedMediaType, InvalidBase64 };

  static ImageUrlError not_data_uri() { return ImageUrlError(Kind::NotDataUri, {}); }
  static ImageUrlError unsupported_media_type(std::string media_type) {
    return ImageUrlError(Kind::UnsupportedMediaType, std::move(media_type));
  }
  static ImageUrlError invalid_base64() { return ImageUrlError(Kind::InvalidBase64, {}); }

  Kind kind() const { return kind_; }
  // The refused media type (UnsupportedMediaType only).
  const std::string& media_type() const { return media_type_; }
  // "image URL is not a data URI with base64 payload", "unsupported image media type: image/svg+xml", ...
  std::string message() const;

  friend bool operator==(const ImageUrlError&, const ImageUrlError&) = default;

 private:
  ImageUrlError(Kind kind, std::string media_type) : kind_(kind), media_type_(std::move(media_type)) {}
  Kind kind_;
  std::string media_type_;
};

// {"url": "data:image/png;base64,..."}
struct ImageUrl {
  std::string url;

  // A "data:" URL whose header ends in ";base64" with media type image/png,
  // image/jpeg, image/gif or image/webp and whose payload is standard padded
  // Base64; the first rule broken is reported.
  std::expected<void, ImageUrlError> validate() const;
  static std::expected<ImageUrl, ImageUrlError> validate(std::string url);

  // ceil(n / 4) * 3 for the n bytes after the first comma of a "data:" URL
  // (padding not subtracted); none for any other URL.
  std::optional<std::uint64_t> decoded_byte_size() const;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};
KALVEX_RECORD(ImageUrl);

// "png" -> "image/png"; leading dots and letter case ignored; none for other extensions.
std::optional<std::string> extension_to_image_media_type(std::string_view extension);

// Content blocks, written as one object tagged by "type".
struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
KALVEX_RECORD(TextBlock);

struct ImageBlock {
  ImageUrl image_url;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
KALVEX_RECORD(ImageBlock);

struct ToolUseBlock {
  std::string id;
  std::string name;
  json input = json::object();
  std::optional<json> extra;  // provider-specific data carried along; written only when present
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
KALVEX_RECORD(ToolUseBlock);

struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};
KALVEX_RECORD(ToolResultBlock);

struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
KALVEX_RECORD(ThinkingBlock);

// An item of a provider's own wire format kept verbatim for replay.
struct ProviderItemBlock {
  std::string provider;
  json item;
  friend bool operator==(const ProviderItemBlock&, const ProviderItemBlock&) = default;
};
KALVEX_RECORD(ProviderItemBlock);

using ContentBlock =
    std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock, ProviderItemBlock>;
KALVEX_UNION(ContentBlock, "type", "text", "image_url", "tool_use", "tool_result", "thinking", "provider_item");

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  std::optional<Timestamp> timestamp;

  // A message stamped with the current UTC time.
  static Message now(Role role, std::vector<ContentBlock> content);

  friend bool operator==(const Message&, const Message&) = default;
};
KALVEX_RECORD(Message);

// Token counts of one model response; the two cache counts read as 0 when absent.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
KALVEX_RECORD(TokenUsage);

// The one-line form of a deferred tool's description: cut at the first blank
// line or after 200 bytes (whole characters), with "…" appended when cut.
std::string truncate_deferred_description(std::string_view description);

}  // namespace kalvex_types

namespace kalvex::record {

template <>
struct Codec<kalvex_types::Timestamp> {
  static bool read(const json& v, kalvex_types::Timestamp& out, ReadCtx& c);
  static void write(const kalvex_types::Timestamp& v, std::string& out);
  static void to_value(const kalvex_types::Timestamp& v, json& out);
};

}  // namespace kalvex::record
