#pragma once
// A stream connection with deadlines: what framed messages, the multiplexer
// and the proxied pipes run on. Implemented by TCP (plain and TLS), by a QUIC
// connection with one stream (`quicConn`) and by a multiplexed stream.
//
//   co_await conn->write(bytes);                 // all of it, or an error
//   auto n = co_await conn->read_some(buffer);   // >= 1 byte, Eof at the end
//   conn->set_read_deadline(Clock::now() + 60s); // stays set until changed
//
// Any thread may call any member; reads and writes may run at the same time
// (one reader and one writer at a time). A deadline is absolute and applies to
// operations already waiting as well as later ones; a passed deadline makes
// them fail with ErrorKind::Timeout until it is moved or cleared.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "relaylink/proxy/error.hpp"

namespace relaylink::proxy {

using Clock = std::chrono::steady_clock;
// No value: no deadline.
using Deadline = std::optional<Clock::time_point>;

class Conn {
 public:
  virtual ~Conn() = default;

  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buffer) = 0;
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::byte> bytes) = 0;

  virtual void set_read_deadline(Deadline when) = 0;
  virtual void set_write_deadline(Deadline when) = 0;
  void set_deadline(Deadline when) {
    set_read_deadline(when);
    set_write_deadline(when);
  }

  // Ends the connection; waiting and later operations fail. Never blocks.
  virtual void close() = 0;
  // Ends only this side's writing: the other side reads to its end while
  // this side goes on reading. A multiplexed stream's close() is already
  // that (FIN); a connection that cannot half-close closes.
  virtual void close_write() { close(); }

  // "tcp", "quic" or "yamux".
  virtual std::string network() const = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
  // The executor of the context that runs the connection (not a strand).
  virtual boost::asio::any_io_executor get_executor() const = 0;
  // The strand the connection's state lives on, when it has one: a layer
  // above (the multiplexer) that runs there too calls it without a hop.
  virtual const boost::asio::strand<boost::asio::any_io_executor>* strand() const { return nullptr; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buffer.size() bytes (a stream that ends early is an error:
// Eof before the first byte, Io with "unexpected EOF" after it).
boost::asio::awaitable<Result<void>> read_full(Conn& conn, std::span<std::byte> buffer);

// host:port, or [host]:port when the host holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);
// Splits host:port or [host]:port; an address without a port fails.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);
// True when `host` is an IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host);

}  // namespace relaylink::proxy
