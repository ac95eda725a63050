#pragma once
// The client side of a WebSocket opening handshake, used to check that a
// remote endpoint answers: one TCP connection, TLS for "wss://" (the server
// certificate is verified against the system's trusted roots and the URL's
// host), one upgrade request without extra headers, subprotocol or
// credentials, and the check of the answer. Nothing is sent after the
// upgrade: on success the connection is dropped at once.
//
//   auto r = co_await kalvex::http::websocket_handshake_once(url, 10s);
//   if (!r && r.error().timed_out) ...   // no answer within the limit
//
// Everything runs asynchronously on a strand of the caller's executor; at
// the limit the name lookup is cancelled and the socket closed, so a silent
// peer holds no thread and nothing outlives the call's own clean-up.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kalvex::http {

struct WsHandshakeError {
  bool timed_out = false;
  // The client's description of the failure ("Connection refused", ...);
  // empty on a time-out.
  std::string text;
};

// The parts of a "ws://" or "wss://" URL the handshake needs.
struct WsUrl {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::uint16_t port = 0; // 80 or 443 unless given
  std::string host_header;  // host[:port] as written in the URL (userinfo dropped)
  std::string target;     // path and query, "/" when empty; the fragment is dropped
};

// The scheme is compared case-insensitively; the error is a short text.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

boost::asio::awaitable<std::expected<void, WsHandshakeError>> websocket_handshake_once(
    std::string url, std::chrono::milliseconds limit);

}  // namespace kalvex::http
