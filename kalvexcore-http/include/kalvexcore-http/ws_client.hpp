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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/channel.hpp"
#include "kalvexcore-http/websocket.hpp"

namespace kalvex::http {

struct WsHandshakeError {
  WsHandshakeError() = default;
  WsHandshakeError(bool timed_out_, std::string text_) : timed_out(timed_out_), text(std::move(text_)) {}
  bool timed_out = false;
  // The client's description of the failure ("Connection refused", ...);
  // empty on a time-out.
  std::string text;
  // The server answered the upgrade with an HTTP response of its own: its
  // status (0 when there was none), reason phrase and body as sent.
  unsigned status = 0;
  std::string reason;
  std::string body;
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

namespace detail {
class WsClientSession;
}

struct WsClientOptions {
  // Limit of the name lookup, connection and both handshakes together.
  std::chrono::milliseconds connect_limit{30000};
  // Application protocols offered at the TLS handshake ("http/1.1", ...).
  std::vector<std::string> alpn;
  // How long one write (a frame, the close frame) may wait for the peer to
  // take it; past it the connection is dropped, and that write and every later
  // one fail. A peer that stops reading fills the socket's buffers, and the
  // write would wait for room for ever. Zero: no limit.
  std::chrono::milliseconds write_limit{0};
  // Largest message taken; a larger one ends the connection with an error.
  std::size_t max_message_size = 64u * 1024 * 1024;
  // Added to the upgrade request in this order. A name that is no HTTP token or
  // a value with a control character other than tab fails the connect before
  // anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The client end of one WebSocket connection, shaped like the server's
// `WebSocket`: the same TLS checks as the handshake above (trusted roots of
// the system or SSL_CERT_FILE, the URL's host verified and sent as SNI).
// Cheap to copy; the last copy dropped drops the connection. Writes are
// serialised in call order; one receive may be pending at a time. A write
// made from the strand the connection was opened on goes to the socket
// there and then, so await it where it is called.
//
//   auto ws = co_await WsClientConnection::connect(url, {.alpn = {"http/1.1"}});
//   if (!ws) ...;                        // WsHandshakeError
//   co_await ws->send_binary(frame);
//   auto msg = co_await ws->receive();
//
// A reader task moves every message into a small queue. To race the
// connection against something else, race wait_ready() (it takes nothing)
// and then take with try_receive(): a receive() that completes just as the
// other side of a race wins is discarded, and its message with it.
class WsClientConnection {
 public:
  static boost::asio::awaitable<std::expected<WsClientConnection, WsHandshakeError>> connect(
      std::string url, WsClientOptions options = {});

  // The next data message or the end: `close` for the peer's close frame,
  // `error` for a failure, with an empty `data` when the stream just ended
  // (no close frame). Pings are answered and skipped by the connection. After
  // the end every receive gives the same end again.
  boost::asio::awaitable<WsMessage> receive();
  // Completes once receive() or try_receive() has something (success), or
  // with `closed` once the end has been taken; takes nothing, so it may lose a
  // race and be abandoned.
  boost::asio::awaitable<WaitResult> wait_ready();
  // What is already there, without waiting: nullopt when nothing is; the end
  // (as receive() gives it) once the connection has ended.
  std::optional<WsMessage> try_receive();
  // False when the frame could not be written.
  boost::asio::awaitable<bool> send_text(std::string text);
  boost::asio::awaitable<bool> send_binary(std::string data);
  boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason = {});
  // A close frame without a status code (an empty payload).
  boost::asio::awaitable<bool> close_without_status();
  // Drops the connection without a closing handshake.
  void abort();

 private:
  struct Handle;
  explicit WsClientConnection(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace kalvex::http
