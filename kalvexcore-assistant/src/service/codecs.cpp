#include "kalvexcore-assistant/service/codecs.hpp"

#include "kalvexcore-common/record.hpp"

namespace kalvexcore_assistant {

namespace {

// Stored text is read as the JSON library reads it (a key given twice keeps
// its last value), then as T.
template <class T>
std::expected<T, AssistantError> decode_column(std::string_view text, std::string_view what) {
  if (text.empty()) return T{};
  auto value = kalvex::from_json_text<kalvex::json>(text);
  if (!value) return std::unexpected(AssistantError::internal(std::string(what) + value.error().to_string()));
  auto decoded = kalvex::from_json<T>(std::move(*value));
  if (!decoded) return std::unexpected(AssistantError::internal(std::string(what) + decoded.error().to_string()));
  return std::move(*decoded);
}

template <class T>
std::optional<std::string> encode_column(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return kalvex::to_json_text(*value);
}

}  // namespace

// Most stored lists and maps are empty: their text needs no parse.
std::expected<StrList, AssistantError> decode_str_list(const std::optional<std::string>& text) {
  if (!text || *text == "[]") return StrList{};
  return decode_column<StrList>(*text, "decode list: ");
}

std::expected<StrMap, AssistantError> decode_str_map(std::string_view text) {
  if (text == "{}") return StrMap{};
  return decode_column<StrMap>(text, "decode map: ");
}

std::expected<ListMap, AssistantError> decode_list_map(std::string_view text) {
  if (text == "{}") return ListMap{};
  return decode_column<ListMap>(text, "decode map: ");
}

std::optional<std::string> encode_str_list(const std::optional<StrList>& list) { return encode_column(list); }
std::optional<std::string> encode_str_map(const std::optional<StrMap>& map) { return encode_column(map); }
std::optional<std::string> encode_list_map(const std::optional<ListMap>& map) { return encode_column(map); }

std::expected<std::string, AssistantError> normalize_json_array_string(const std::optional<std::string>& text,
                                                                       std::string_view field) {
  auto list = decode_str_list(text);
  if (!list) return std::unexpected(std::move(list.error()));
  return kalvex::to_json_text(*list);
}

}  // namespace kalvexcore_assistant
