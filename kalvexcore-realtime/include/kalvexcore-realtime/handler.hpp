#pragma once
// The `/ws` endpoint: the upgrade handler, one task per connection with its
// send task, the client messages the server answers itself, and the
// "realtime.error" event with which it refuses or corrects a client.
//
//   auto state = std::make_shared<WsHandlerState>(WsHandlerState{
//       manager, std::make_shared<NoopMessageRouter>(), extract_token, check_token});
//   group.get("/ws", with_state(state, ws_upgrade_handler));
//
// The token is checked when the upgrade request arrives. An admitted client
// is registered for the broadcasts before its 101 is written, so it misses
// nothing broadcast from then on; a refused one is upgraded all the same, gets
// the error event and a close frame 1008, and is never registered.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/response.hpp"
#include "kalvexcore-http/websocket.hpp"
#include "kalvexcore-realtime/manager.hpp"
#include "kalvexcore-realtime/message.hpp"

namespace kalvex::realtime {

// Client messages that the handler does not answer itself.
class MessageRouter {
 public:
  virtual ~MessageRouter() = default;
  // True when the message was handled.
  virtual bool route(ConnectionId id, std::string_view name, json payload) = 0;
};

// Handles nothing: every such message is answered "not supported".
class NoopMessageRouter final : public MessageRouter {
 public:
  bool route(ConnectionId id, std::string_view name, json payload) override;
};

struct WsHandlerState {
  std::shared_ptr<WebSocketManager> manager;
  std::shared_ptr<MessageRouter> router;
  // The token of an upgrade request, read before the upgrade.
  std::function<std::optional<std::string>(const http::Headers&)> extract_token;
  // Whether a token admits its connection.
  std::function<bool(std::string_view token)> check_token;
};

enum class RealtimeError : std::uint8_t {
  AuthMissing,
  AuthExpired,
  InvalidMessage,
  UnsupportedMessage,
  HeartbeatTimeout,
  Backpressure,
  SendFailed,
  InternalError,
};

std::string_view code(RealtimeError e);
std::string_view message(RealtimeError e);
bool recoverable(RealtimeError e);
json details(RealtimeError e);
// The "realtime.error" envelope: {"code", "details", "message", "recoverable"}.
WebSocketMessage into_event(RealtimeError e);

// GET /ws. Offers the client's whole Sec-WebSocket-Protocol value as the one
// subprotocol, so a single entry (the token) is echoed in the 101.
boost::asio::awaitable<http::Response> ws_upgrade_handler(WsHandlerState& state, http::Request& req);

// One client text frame of a registered connection; answers go through the
// client's queue.
void handle_text_message(ConnectionId id, std::string_view text, WsHandlerState& state);

}  // namespace kalvex::realtime
