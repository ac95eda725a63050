#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

KALVEX_RECORD_FIELDS(WebSocketMessage) {
  f.field(&R::name, "name");
  f.field(&R::data, "data");
}

WebSocketMessage WebSocketMessage::create(std::string_view name, json data) {
  return WebSocketMessage{std::string(name), std::move(data)};
}

std::string write_envelope(const WebSocketMessage& message) { return to_json_text(message); }

std::expected<WebSocketMessage, std::string> read_envelope(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error().to_string());
  if (value->is_array()) {
    // The short form: [name, data].
    if (value->size() != 2) return std::unexpected("invalid length " + std::to_string(value->size()) + ", expected 2");
    if (!(*value)[0].is_string()) return std::unexpected("the name must be a string");
    WebSocketMessage out;
    out.name = std::move((*value)[0].get_ref<std::string&>());
    out.data = std::move((*value)[1]);
    return out;
  }
  auto message = from_json<WebSocketMessage>(std::move(*value));
  if (!message) return std::unexpected(message.error().to_string());
  return std::move(*message);
}

}  // namespace kalvex::realtime
