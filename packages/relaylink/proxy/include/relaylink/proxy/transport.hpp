#pragma once
// Tunnel sessions and the peer listener: a yamux session over TLS on TCP or
// over one QUIC stream, and TCP+TLS and QUIC accepted on one port.
//
//   auto s = co_await dial_session(ctx, {"udp", "relay.example:45626"}, 60s, tls);
//   auto l = new_listener(ex, ":0", tls, [](std::string net, ConnPtr c) -> awaitable<void> {...});
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relaylink/proxy/context.hpp"
#include "relaylink/proxy/mux.hpp"
#include "relaylink/proxy/tls.hpp"

namespace relaylink::proxy {

// "tcp" (TLS over TCP) or "udp" (QUIC), and host:port.
struct RawAddr {
  std::string network;
  std::string address;
  const std::string& to_string() const { return address; }
};

// `DialSession`: a multiplexed session in the client role.
boost::asio::awaitable<Result<mux::SessionPtr>> dial_session(Context ctx, RawAddr address,
                                                             std::chrono::milliseconds limit, TlsConfig tls);

// Called with "tcp" or "quic" and the connection, on a task of its own.
using ConnHandler = std::function<boost::asio::awaitable<void>(std::string network, ConnPtr conn)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The TCP listener's address ("[::]:50123"); its network text is "network".
  virtual std::string addr() const = 0;
  virtual std::string addr_network() const { return "network"; }
  virtual std::uint16_t port() const = 0;
  // Ends both accept tasks; connections already handed over stay open.
  virtual void close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct ListenerOptions {
  // How long an inbound TLS handshake may take.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(60);
  // How long an inbound QUIC connection may take to open its stream.
  std::chrono::milliseconds first_stream_limit = std::chrono::seconds(60);
  // Runs before each QUIC listen with the port the TCP side got (tests).
  std::function<void(std::uint16_t)> before_quic_listen;
};

// `NewListener`: TCP with TLS and QUIC on one port of every interface. A
// requested port that is empty or all zeros lets the system choose, and a
// port whose UDP side is taken is then given back and another one chosen, at
// most 20 times more; a fixed port fails at once with the QUIC error.
Result<ListenerPtr> new_listener(boost::asio::any_io_executor ex, const std::string& address, TlsConfig tls,
                                 ConnHandler handler, ListenerOptions options = {});

}  // namespace relaylink::proxy
