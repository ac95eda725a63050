#pragma once
// The yamux stream multiplexer, both roles, over any stream connection.
//
//   auto session = mux::Session::client(tls_conn);        // the side that dialled
//   auto stream = co_await session->open_stream();         // a Conn of its own
//   auto inbound = co_await session->accept_stream();      // the other side's
//
// Wire: a 12-byte big-endian header (version 0, type Data / WindowUpdate /
// Ping / GoAway, flags SYN ACK FIN RST, stream id, length); client ids odd,
// server ids even; session frames on id 0. Each stream has a 256 KiB receive
// window that the reader reopens with window updates, so a slow reader holds
// back its sender and no more than the window is ever buffered. Nothing is
// written to standard error.
//
// Any thread may call any member. A session lives until close(), a broken
// carrier, a protocol error or a failed keep-alive; its streams then fail.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "relaylink/proxy/conn.hpp"

namespace relaylink::proxy::mux {

struct Config {
  int accept_backlog = 256;  // inbound streams not yet accepted; also outbound ones not yet acknowledged
  bool keepalive = true;
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);  // a carrier write; a ping's wait
  std::uint32_t max_window = 256 * 1024;
  std::chrono::milliseconds open_timeout = std::chrono::seconds(75);   // unacknowledged open: session closed
  std::chrono::milliseconds close_timeout = std::chrono::seconds(300); // half-closed with no FIN back: reset
};

// GoAway codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

class Stream : public Conn {
 public:
  virtual std::uint32_t id() const = 0;
  // Sends RST: both sides' reads and writes fail at once.
  virtual void reset() = 0;
  // The most bytes the receive buffer has held (for tests of the window).
  virtual std::size_t peak_buffered() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  virtual ~Session() = default;

  static std::shared_ptr<Session> client(ConnPtr carrier, Config config = {});
  static std::shared_ptr<Session> server(ConnPtr carrier, Config config = {});

  virtual boost::asio::awaitable<Result<StreamPtr>> open_stream() = 0;
  virtual boost::asio::awaitable<Result<StreamPtr>> accept_stream() = 0;
  // Round trip of one ping; fails when none comes back within write_timeout.
  virtual boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping() = 0;
  // Tells the other side to open no more streams; inbound ones are refused from now on.
  virtual boost::asio::awaitable<Result<void>> go_away() = 0;

  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Why it closed (ErrorKind::Closed after close()); valid once is_closed().
  virtual Error close_reason() const = 0;
  virtual std::size_t num_streams() const = 0;
  // Opens waiting now for the other side to acknowledge earlier ones (the
  // backlog of unacknowledged opens is full).
  virtual std::size_t opens_waiting() const = 0;

  virtual std::string network() const = 0;  // the carrier's
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace relaylink::proxy::mux
