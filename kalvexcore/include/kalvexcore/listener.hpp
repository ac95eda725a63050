#pragma once
// Binding the server's socket before anything slow happens, so that the
// desktop application learns the address at once. Routes arrive later: the
// bound server starts with a placeholder router and accepts nothing until
// the run hands over the real one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kalvexcore-http/server.hpp"
#include "kalvexcore/environment.hpp"
#include "kalvexcore/failure.hpp"

namespace kalvex::app {

struct BoundListener {
  std::unique_ptr<http::Server> server;  // listening (close-on-exec), not accepting yet
  boost::asio::ip::tcp::endpoint local;
};

// The addresses of a host for binding: a literal (brackets allowed around an
// IPv6 address) or a name looked up with the resolver. Blocking.
std::expected<std::vector<boost::asio::ip::address>, std::string> resolve_bind_host(const std::string& host);

// Binds one listener on one address; the error text is the system's.
using BindAttempt =
    std::function<std::expected<BoundListener, std::string>(const boost::asio::ip::address&, std::uint16_t port)>;

// A real listener through the HTTP server on the given executor.
BindAttempt http_bind_attempt(boost::asio::any_io_executor executor, http::ServerOptions options = {});

// Port policy, then up to 50 attempts for port 0 (a system-chosen port on
// the forbidden list is given back) or one for a configured port. On success
// config.port holds the bound port.
boost::asio::awaitable<std::expected<BoundListener, BootstrapError>> bind_http_listener(AppConfig& config,
                                                                                        BindAttempt attempt);

}  // namespace kalvex::app
