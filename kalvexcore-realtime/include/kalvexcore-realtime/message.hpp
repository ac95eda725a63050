#pragma once
// The realtime envelope {"name", "data"}: the one form in which every event
// reaches the `/ws` clients, and in which clients write to the server.
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::realtime {

struct WebSocketMessage {
  std::string name;
  json data;  // null, a boolean, number, string, array or object
  // The payload already written as text by its publisher, in place of `data`
  // (which is then null): exactly the text write_envelope gives for the same
  // value. Publishers of a stream's many small events use it: one string
  // instead of a tree of a dozen allocations per event, which the bus's
  // reader frees on another thread.
  std::string data_text;

  // Copies the name and takes the payload over; every publisher builds its
  // envelope this way or with create_written.
  static WebSocketMessage create(std::string_view name, json data);
  // `text` must be one compact JSON value as write_envelope writes it (the
  // members of every object in ascending byte order of their keys).
  static WebSocketMessage create_written(std::string_view name, std::string text);

  bool written() const { return !data_text.empty(); }
  // The payload as a value, whichever way it is held (written text is read
  // back: for readers other than the bus's forwarder, such as tests).
  json payload() const;

  // Equal names and equal payloads, whichever way each is held.
  friend bool operator==(const WebSocketMessage& a, const WebSocketMessage& b);
};
KALVEX_RECORD(WebSocketMessage);

// Compact JSON text: "name" first, then "data" with the members of every
// object inside it in ascending byte order of their keys. Cannot fail.
std::string write_envelope(const WebSocketMessage& message);

// One client frame: an object with a string "name" and a "data" member (null
// allowed) in any order, other members ignored, none given twice; or a
// two-element array [name, data]. The error says what was wrong.
std::expected<WebSocketMessage, std::string> read_envelope(std::string_view text);

}  // namespace kalvex::realtime

namespace kalvex::record {

// The declared record reads an envelope; writing splices a written payload in.
template <>
struct Codec<realtime::WebSocketMessage> {
  static bool read(const json& v, realtime::WebSocketMessage& out, ReadCtx& c);
  static void write(const realtime::WebSocketMessage& v, std::string& out);
  static void to_value(const realtime::WebSocketMessage& v, json& out);
};

}  // namespace kalvex::record
