#pragma once
// WebSocket endpoints. A GET handler checks the request (credentials, origin)
// like any other, then answers with WebSocketUpgrade::on_upgrade: the 101
// passes back through the layers, the server completes the handshake with
// the headers the layers added, and runs the session function on the
// connection's executor.
//
//   auto up = WebSocketUpgrade::from(req);
//   if (!up) co_return std::move(up.error());
//   up->protocols({"chat"});
//   co_return std::move(*up).on_upgrade([](WebSocket ws) -> awaitable<void> {
//     for (;;) {
//       auto msg = co_await ws.receive();
//       if (msg.kind != WsMessage::Kind::text) break;
//       co_await ws.send_text(msg.data);
//     }
//   });
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/response.hpp"

namespace kalvex::http {

namespace detail {
class WsSession;
}

struct WsMessage {
  enum class Kind {
    text,    // data holds the text
    binary,  // data holds the bytes
    close,   // the peer sent a close frame: close_code and data (the reason)
    error,   // the connection failed or ended without a close frame: data holds the cause
  };
  Kind kind = Kind::error;
  std::string data;
  std::uint16_t close_code = 0;
};

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
inline constexpr std::uint16_t try_again_later = 1013;
}  // namespace close_code

// One upgraded connection. Cheap to copy; every copy names the same
// connection. Every member may be called from any thread: writes (text,
// binary, ping, close) are serialised in the order they were called; only
// one receive may be pending at a time. When the session function returns,
// the connection is closed (with 1000 when nobody closed it yet).
// receive() and the writes decide when they are called, not when they are
// awaited, whether they run on the connection's strand directly: await them
// where they are called, on the thread that called them.
class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<detail::WsSession> impl) : impl_(std::move(impl)) {}

  // Next data message or the end of the connection. Pings and pongs are
  // answered and skipped by the connection itself.
  boost::asio::awaitable<WsMessage> receive();
  // False when the frame could not be written (the connection is closed or
  // failed).
  boost::asio::awaitable<bool> send_text(std::string text);
  // Text frames in order, each as send_text writes it, while `go_on()` holds
  // before each: false when one could not be written (those after it are
  // not). The texts must live until it is done. Frames handed over together
  // leave in as few TCP segments as their size allows: the socket is corked
  // while they are written and uncorked right after the last, which is in
  // hand already, so none waits for more.
  boost::asio::awaitable<bool> send_texts(std::span<const std::string> texts, std::function<bool()> go_on);
  boost::asio::awaitable<bool> send_binary(std::string data);
  boost::asio::awaitable<bool> ping(std::string payload = {});
  // Sends a close frame. The peer's answering close frame ends receive().
  boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason = {});
  // Sends a close frame without a status code (an empty payload; the peer
  // sees 1005).
  boost::asio::awaitable<bool> close_without_status();
  // Drops the connection without a closing handshake, for a peer that takes
  // nothing any more: pending and later writes and receives fail.
  void abort();

  // The connection's own executor (a strand): tasks started on it run in
  // order with the session, e.g. a send loop of its own (and on the
  // session's thread, see WebSocketUpgrade::own_thread).
  boost::asio::any_io_executor executor() const;
  const Endpoint& remote() const;
  // The subprotocol chosen at the handshake, empty when none.
  const std::string& protocol() const;
  // The server is shutting down (a close frame 1001 has been or is being sent).
  bool stopping() const;

 private:
  std::shared_ptr<detail::WsSession> impl_;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket)>;

class WebSocketUpgrade {
 public:
  // Checks that the request is a WebSocket upgrade: GET (405), "Upgrade:
  // websocket" and "Connection: upgrade" (400), version 13 (400) and a key
  // (400).
  static std::expected<WebSocketUpgrade, Response> from(const Request& req);

  // The entries of the client's Sec-WebSocket-Protocol header, trimmed.
  const std::vector<std::string>& requested_protocols() const { return requested_; }
  // The server's protocols in preference order; the first one the client
  // listed is selected and echoed in the 101.
  WebSocketUpgrade& protocols(std::vector<std::string> supported);
  const std::optional<std::string>& selected_protocol() const { return selected_; }
  // Largest message accepted (64 MiB by default); a larger one closes the
  // connection with 1009.
  WebSocketUpgrade& max_message_size(std::size_t bytes);
  // Runs the session on a thread and I/O context of its own instead of the
  // server's pool: the connection moves there at the upgrade (with any bytes
  // the client sent behind its request), and so does everything the session
  // starts on its executor (an outgoing connection, say). For a relay that
  // moves thousands of small messages a second: on the pool every hand-over
  // between its steps wakes another thread, which then takes the connection
  // over; on one thread none does. The thread ends with the session's last
  // task and is joined before the connection counts as closed, so a server
  // shutdown waits for it like for any session. A thread that cannot be
  // started leaves the session on the pool.
  WebSocketUpgrade& own_thread();
  // Bounds every write of the session (a data frame, a ping, a close frame with
  // its closing handshake): one that has not completed within `limit` (a peer
  // that stopped reading, its buffers full) drops the connection as abort()
  // does, so that write and every later one fail, and a pending receive() ends.
  // A zero or negative limit (the default) bounds nothing.
  WebSocketUpgrade& write_limit(std::chrono::milliseconds limit);

  // The 101 response that starts the session once it leaves the layers.
  Response on_upgrade(WebSocketHandler handler) &&;

 private:
  WebSocketUpgrade() = default;
  Endpoint remote_;
  std::vector<std::string> requested_;
  std::optional<std::string> selected_;
  std::size_t max_message_ = 64u * 1024 * 1024;
  bool own_thread_ = false;
  std::chrono::milliseconds write_limit_{0};
};

}  // namespace kalvex::http
