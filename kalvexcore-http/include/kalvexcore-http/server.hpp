#pragma once
// The HTTP/1.1 and WebSocket server: binds, accepts, reads requests, runs
// them through a Router and writes the answers; keeps connections alive,
// and shuts down gracefully. Runs on the executor it is given; the caller
// decides how many threads run it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::http {

struct ServerOptions {
  std::size_t header_limit = 64 * 1024;               // a longer request head gets 431
  std::chrono::milliseconds idle_timeout{60'000};     // waiting for the next request head
  std::chrono::milliseconds read_timeout{60'000};     // reading one request body
  std::chrono::milliseconds write_timeout{60'000};    // writing one response or chunk
  std::chrono::milliseconds drain_timeout{5'000};     // shutdown: time given to requests in progress
};

// Parses a bind host: an IPv4 or IPv6 literal, with or without brackets
// ("::1", "[::1]"), or "localhost" (127.0.0.1). Returns the bare address.
std::expected<std::string, std::string> parse_bind_host(std::string_view host);

// "host:port" for URLs: IPv6 addresses in brackets.
std::string host_port(std::string_view address, std::uint16_t port);

class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (SO_REUSEADDR, close-on-exec) without accepting yet.
  // Port 0 lets the system choose; the endpoint returned has the bound port.
  std::expected<Endpoint, std::string> listen(std::string_view host, std::uint16_t port);
  // Replaces the router. Only before start(): a program that must bind (and
  // announce its address) before its routes exist builds the server with a
  // placeholder router and hands over the real one here.
  void set_router(Router router);
  // Starts accepting on the bound socket.
  void start();
  // Stops accepting, closes idle connections, asks WebSocket sessions (close
  // 1001) and streamed responses to end, lets requests in progress finish
  // within the drain timeout, then cancels and closes what is left. Returns
  // when every connection task has ended. May be called once.
  boost::asio::awaitable<void> shutdown();
  // Completes with the error's text when accepting has ended for good because
  // the listening socket failed (transient errors such as running out of
  // descriptors are retried, and shutdown() is not a failure). Otherwise it
  // waits until its caller cancels it, then gives an empty text.
  boost::asio::awaitable<std::string> serve_failure();

  std::size_t connection_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kalvex::http
