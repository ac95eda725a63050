#pragma once
// What the client and C-interface tests share: coroutines a test runs on its
// own context to speak on streams, and a loopback echo target that answers
// a half-closed request and counts the connections it still holds.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "relaylink/proxy/mux.hpp"
#include "relaylink/proxy/pack.hpp"
#include "relaylink/proxy/tcp.hpp"

namespace relaylink::testing {

namespace asio = boost::asio;

// Polls `pred` until it holds or `limit` passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Opens a stream on `session` and writes `message` as its first frame.
inline asio::awaitable<proxy::Result<proxy::mux::StreamPtr>> open_with(proxy::mux::SessionPtr session,
                                                                      proxy::Message message) {
  auto stream = co_await session->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await proxy::write_msg(**stream, message, std::chrono::seconds(10)); !w)
    co_return std::unexpected(w.error());
  co_return *stream;
}

inline asio::awaitable<proxy::Result<void>> send_text(proxy::ConnPtr conn, std::string text) {
  co_return co_await conn->write(std::as_bytes(std::span(text)));
}

// Everything up to the end of the stream (or `limit` bytes, or an error:
// what came before it, and the error's kind in `ended`).
inline asio::awaitable<std::string> read_to_end(proxy::ConnPtr conn, std::size_t limit = 1 << 30,
                                                proxy::ErrorKind* ended = nullptr) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  conn->set_read_deadline(proxy::Clock::now() + std::chrono::seconds(20));
  while (out.size() < limit) {
    auto n = co_await conn->read_some(std::span(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n) {
      if (ended) *ended = n.error().kind;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Exactly `n` bytes, or what came before the stream ended.
inline asio::awaitable<std::string> read_exactly(proxy::ConnPtr conn, std::size_t n) {
  co_return co_await read_to_end(std::move(conn), n);
}

// Echoes every byte back; at the end of a connection's input it shuts down
// its own sending side (a request-then-answer peer over a half-close).
class EchoTarget {
 public:
  explicit EchoTarget(asio::any_io_executor ex) : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }
  void close() {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      asio::ip::tcp::socket s(acceptor_.get_executor());
      auto [ec] = co_await acceptor_.async_accept(s, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      ++open_;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Wait for the other side to close before letting go of the socket.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)ec, (void)n;
    s.close(ignored);
    --open_;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> open_{0}, accepted_{0};
};

}  // namespace relaylink::testing
