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

  // Copies the name and takes the payload over; every publisher builds its
  // envelope this way.
  static WebSocketMessage create(std::string_view name, json data);

  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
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
