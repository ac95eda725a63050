#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

KALVEX_RECORD_FIELDS(WebSocketMessage) {
  f.field(&R::name, "name");
  f.field(&R::data, "data");
}

WebSocketMessage WebSocketMessage::create(std::string_view name, json data) {
  return WebSocketMessage{std::string(name), std::move(data), {}};
}

WebSocketMessage WebSocketMessage::create_written(std::string_view name, std::string text) {
  return WebSocketMessage{std::string(name), json(), std::move(text)};
}

json WebSocketMessage::payload() const {
  if (!written()) return data;
  // Written by this process as compact JSON: it always reads back.
  return json::parse(data_text);
}

bool operator==(const WebSocketMessage& a, const WebSocketMessage& b) {
  if (a.name != b.name) return false;
  if (a.written() == b.written()) return a.data_text == b.data_text && a.data == b.data;
  return a.payload() == b.payload();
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

namespace kalvex::record {

bool Codec<realtime::WebSocketMessage>::read(const json& v, realtime::WebSocketMessage& out, ReadCtx& c) {
  return read_record(info_of<realtime::WebSocketMessage>(), v, &out, c);
}

void Codec<realtime::WebSocketMessage>::write(const realtime::WebSocketMessage& v, std::string& out) {
  if (!v.written()) {
    write_record(info_of<realtime::WebSocketMessage>(), &v, out);
    return;
  }
  out.reserve(out.size() + v.name.size() + v.data_text.size() + 20);
  out += "{\"name\":";
  write_string(v.name, out);
  out += ",\"data\":";
  out += v.data_text;
  out += '}';
}

void Codec<realtime::WebSocketMessage>::to_value(const realtime::WebSocketMessage& v, json& out) {
  record_to_value(info_of<realtime::WebSocketMessage>(), &v, out);
  if (v.written()) out["data"] = v.payload();
}

}  // namespace kalvex::record
