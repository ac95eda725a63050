#pragma once
// Machinery the connections share, all of it used on one strand per
// connection (the package's own header, not part of its interface).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "relaylink/proxy/conn.hpp"

namespace relaylink::proxy::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using asio::awaitable;

// A deadline kept in an atomic so any thread may set it and the strand reads it.
class AtomicDeadline {
 public:
  void set(Deadline d) { ns_.store(d ? d->time_since_epoch().count() : kNone, std::memory_order_release); }
  Deadline get() const {
    const auto v = ns_.load(std::memory_order_acquire);
    if (v == kNone) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }
  bool passed() const {
    const auto d = get();
    return d && *d <= Clock::now();
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> ns_{kNone};
};

// Coroutines on one strand waiting for something to change: each waiter has
// a timer of its own (a shared timer would cancel one waiter by arming the
// next), notify_all() wakes them all and they look again.
class WaitList {
 public:
  // Returns when notified, at `until`, or when the caller is cancelled.
  awaitable<void> wait(Deadline until = std::nullopt) {
    asio::steady_timer t(co_await asio::this_coro::executor, until.value_or(Clock::time_point::max()));
    waiters_.push_back(&t);
    struct Remove {
      std::vector<asio::steady_timer*>& list;
      asio::steady_timer* t;
      ~Remove() { list.erase(std::remove(list.begin(), list.end(), t), list.end()); }
    } remove{waiters_, &t};
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify_all() {
    for (auto* t : waiters_) t->cancel();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Received bytes waiting for their reader, kept in the chunks they came in.
class RecvBuffer {
 public:
  void push(std::vector<std::byte> chunk) {
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  // Moves up to out.size() bytes out; returns how many.
  std::size_t take(std::span<std::byte> out) {
    std::size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      auto& front = chunks_.front();
      const auto k = std::min(out.size() - n, front.size() - offset_);
      std::memcpy(out.data() + n, front.data() + offset_, k);
      n += k, offset_ += k;
      if (offset_ == front.size()) chunks_.pop_front(), offset_ = 0;
    }
    size_ -= n;
    return n;
  }
  std::size_t size() const { return size_; }

 private:
  std::deque<std::vector<std::byte>> chunks_;
  std::size_t offset_ = 0, size_ = 0;
};

// True when the running coroutine was asked to stop.
inline awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

inline std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}

inline Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return {ErrorKind::Eof, "EOF"};
  return {ErrorKind::Io, ec.message()};
}

// Reads and writes of one TCP socket under the connection's deadlines. Lives
// inside a connection object owned by a shared_ptr (`owner` keeps it alive
// for the timers); everything but the deadline setters runs on the strand.
class SocketIo {
 public:
  SocketIo(Strand strand, asio::ip::tcp::socket&& socket)
      : strand_(std::move(strand)), socket_(std::move(socket)), read_(strand_), write_(strand_) {}

  asio::ip::tcp::socket& socket() { return socket_; }
  const Strand& strand() const { return strand_; }
  bool closed() const { return closed_; }

  void set_read_deadline(std::shared_ptr<void> owner, Deadline d) { set(std::move(owner), read_, d); }
  void set_write_deadline(std::shared_ptr<void> owner, Deadline d) { set(std::move(owner), write_, d); }
  Deadline read_deadline() const { return read_.deadline.get(); }
  Deadline write_deadline() const { return write_.deadline.get(); }

  awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) {
    if (closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
    if (read_.deadline.passed()) co_return fail(ErrorKind::Timeout, "i/o timeout");
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(read_.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (!ec) co_return n;
    co_return std::unexpected(failure(ec, read_));
  }

  awaitable<Result<void>> write_all(std::span<const std::byte> bytes) {
    if (closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
    if (write_.deadline.passed()) co_return fail(ErrorKind::Timeout, "i/o timeout");
    auto [ec, n] = co_await asio::async_write(
        socket_, asio::buffer(bytes.data(), bytes.size()),
        asio::bind_cancellation_slot(write_.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (!ec) co_return Result<void>{};
    co_return std::unexpected(failure(ec, write_));
  }

  // Cuts the read that is waiting now (the caller has marked itself closed).
  void cancel_read() { read_.cancel.emit(asio::cancellation_type::terminal); }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    read_.timer.cancel();
    write_.timer.cancel();
  }

 private:
  struct Direction {
    explicit Direction(const Strand& s) : timer(s) {}
    AtomicDeadline deadline;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::uint64_t generation = 0;
  };

  Error failure(const boost::system::error_code& ec, Direction& d) const {
    if (closed_) return {ErrorKind::Closed, "use of closed network connection"};
    if (ec == asio::error::operation_aborted && d.deadline.passed()) return {ErrorKind::Timeout, "i/o timeout"};
    return io_error(ec);
  }

  // Arms the direction's timer for its new deadline; when it fires it cuts
  // the operation that is waiting then.
  void set(std::shared_ptr<void> owner, Direction& d, Deadline when) {
    d.deadline.set(when);
    asio::post(strand_, [this, owner = std::move(owner), &d] {
      if (closed_) return;
      const auto gen = ++d.generation;
      const auto when = d.deadline.get();
      if (!when) {
        d.timer.cancel();
        return;
      }
      d.timer.expires_at(*when);
      d.timer.async_wait([this, owner, &d, gen](boost::system::error_code ec) {
        if (ec || gen != d.generation || closed_) return;
        d.cancel.emit(asio::cancellation_type::terminal);
      });
    });
  }

  Strand strand_;
  asio::ip::tcp::socket socket_;
  Direction read_;
  Direction write_;
  bool closed_ = false;
};

}  // namespace relaylink::proxy::detail
