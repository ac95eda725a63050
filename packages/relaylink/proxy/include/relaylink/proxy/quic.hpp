#pragma once
// QUIC (ngtcp2 0.12 with its GnuTLS crypto, TLS 1.3 inside) carrying one
// bidirectional stream per connection, which the tunnel wraps as a stream
// connection (`quicConn`).
//
//   auto c = co_await dial_quic(ctx, "127.0.0.1:45626", 60s, tls);   // handshake done
//   auto conn = co_await (*c)->open_stream(ctx);                      // a quicConn
//   conn->close();   // the stream, then the connection with application code 0
//
// Both sides: idle time-out 30 s, keep-alive every 15 s; the dialler's
// handshake gets the dial's limit. ECN is neither marked nor read: packets
// go out and are taken in as not ECN-capable, with no process-wide switch.
// Any thread may call any member.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "relaylink/proxy/conn.hpp"
#include "relaylink/proxy/context.hpp"
#include "relaylink/proxy/tls.hpp"

namespace relaylink::proxy {

inline constexpr std::chrono::seconds kQuicIdleTimeout{30};
inline constexpr std::chrono::seconds kQuicKeepAlive{15};

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  // The dialler's one stream, opened once the peer allows a stream; `ctx`
  // bounds the wait. Returned as a quicConn.
  virtual boost::asio::awaitable<Result<ConnPtr>> open_stream(Context ctx) = 0;
  // The peer's first stream, waited for up to `limit`. Returned as a quicConn.
  virtual boost::asio::awaitable<Result<ConnPtr>> accept_stream(std::chrono::milliseconds limit) = 0;
  // Closes the connection with an application error code and reason.
  virtual void close(std::uint64_t code, std::string reason) = 0;
  virtual bool is_closed() const = 0;
  virtual std::string alpn() const = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
};
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

// Dials with the handshake idle time-out = `limit` (none when <= 0);
// `ctx` cancels it. The server name follows dial_tcp's rule.
boost::asio::awaitable<Result<QuicConnectionPtr>> dial_quic(Context ctx, std::string address,
                                                            std::chrono::milliseconds limit, TlsConfig tls);

class QuicListener {
 public:
  virtual ~QuicListener() = default;
  // Listens on UDP `address` (host:port; an empty host is every interface),
  // demanding a client certificate from the CA.
  static Result<std::shared_ptr<QuicListener>> listen(boost::asio::any_io_executor ex, const std::string& address,
                                                      TlsConfig tls);
  // The next connection whose handshake completed; fails once closed.
  virtual boost::asio::awaitable<Result<QuicConnectionPtr>> accept() = 0;
  // Ends accepting; connections already accepted stay open.
  virtual void close() = 0;
  virtual std::uint16_t port() const = 0;
};
using QuicListenerPtr = std::shared_ptr<QuicListener>;

}  // namespace relaylink::proxy
