#pragma once
// What the client and C-interface tests share: coroutines a test runs on its
// own context to speak on streams, a loopback echo target that answers a
// half-closed request and counts the connections it still holds, and a
// target that stays open and silent after a half-close.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Reads each connection to its end, then neither answers nor closes it. A
// close that follows a half-close sends nothing the target could see (its
// FIN came already), so closed() looks at the other end in the system's
// table: a connection counts as closed once no descriptor holds the other
// end any more (its entry is gone or has no inode). release() closes all.
class SilentTarget {
 public:
  explicit SilentTarget(asio::any_io_executor ex)
      : acceptor_(asio::make_strand(ex), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  }
  ~SilentTarget() { release(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int half_closed() const { return half_closed_.load(); }
  int closed() {
    std::vector<unsigned> ports;
    {
      std::lock_guard lock(mu_);
      for (const auto& p : peer_ports_) ports.push_back(p);
    }
    int n = 0;
    for (const auto port : ports) {
      char want[32];
      std::snprintf(want, sizeof want, "0100007F:%04X", port);
      bool owned = false;
      std::ifstream table("/proc/net/tcp");
      for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == want && inode != "0") owned = true;
      }
      if (!owned) ++n;
    }
    return n;
  }
  void release() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      std::lock_guard lock(mu_);
      for (auto& s : held_) s->close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
      auto [ec] = co_await acceptor_.async_accept(*s, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        held_.push_back(s);
        boost::system::error_code pec;
        peer_ports_.push_back(s->remote_endpoint(pec).port());
      }
      asio::co_spawn(acceptor_.get_executor(), read_to_eof(s), asio::detached);
    }
  }
  asio::awaitable<void> read_to_eof(std::shared_ptr<asio::ip::tcp::socket> s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) break;
      if (ec) co_return;
    }
    ++half_closed_;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::vector<unsigned> peer_ports_;
  std::atomic<int> half_closed_{0};
};

}  // namespace relaylink::testing
