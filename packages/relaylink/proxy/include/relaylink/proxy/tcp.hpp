#pragma once
// Plain TCP as a stream connection (the socket under TLS, and the carrier the
// multiplexer's own tests and the benchmark use).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "relaylink/proxy/conn.hpp"
#include "relaylink/proxy/context.hpp"

namespace relaylink::proxy {

// Takes over a connected socket.
ConnPtr tcp_conn(boost::asio::ip::tcp::socket socket);

// Connects to host:port (names resolved), giving up after `limit` (none when
// zero or less) or when `ctx` is cancelled.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp(const Context& ctx, std::string address,
                                                                         std::chrono::milliseconds limit);

}  // namespace relaylink::proxy
