// The HTTP/1.1 side of the server: listener, connections, request reading,
// response writing, streamed bodies and shutdown. One of the two units that
// include Beast (the other is websocket.cpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "beast_detail.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-http/server.hpp"

namespace kalvex::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using net::use_awaitable;
constexpr auto kTuple = net::as_tuple(use_awaitable);

namespace {

constexpr std::string_view kLogTarget = "kalvexcore::http::server";

// Asio's own conditions hand at most 64 KiB to each send, and every send's
// completion is a hand-over to another thread: a 1 MiB body took sixteen.
// This one offers the kernel everything left, which takes what fits in the
// socket's buffer at once.
struct WholeBufferWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{16} << 20;
  }
};

Endpoint to_endpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return Endpoint{addr.to_string(), ep.port()};
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view http_date() {
  thread_local std::time_t last = 0;
  thread_local char text[40] = {};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// A header that would break the framing (CR, LF or NUL inside it, or a bad
// name) is left out rather than written.
bool writable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || static_cast<unsigned char>(c) >= 127) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

enum class Framing { length, chunked, close_delimited, none };

std::string serialize_head(const Response& res, unsigned version, bool keep_alive, Framing framing,
                           std::size_t length) {
  std::string head;
  head.reserve(128 + res.headers.size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  head += reason.empty() || reason.front() == '<' ? std::string_view("Unknown") : std::string_view(reason);
  head += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (!writable_header(name, value)) {
      log::warn(kLogTarget, "response header dropped: invalid characters", {{"header", name}});
      continue;
    }
    has_date = has_date || iequals(name, "date");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_date) head.append("date: ").append(http_date()).append("\r\n");
  switch (framing) {
    case Framing::length: head.append("content-length: ").append(std::to_string(length)).append("\r\n"); break;
    case Framing::chunked: head.append("transfer-encoding: chunked\r\n"); break;
    case Framing::close_delimited:
    case Framing::none: break;
  }
  if (!keep_alive) {
    head.append("connection: close\r\n");
  } else if (version == 10) {
    head.append("connection: keep-alive\r\n");
  }
  head += "\r\n";
  return head;
}

// Splits a request target into path and query; an absolute-form target
// ("http://host/p?q") keeps only its path and query.
void split_target(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto authority = target.find("//") + 2;
    const auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  req.path = path.empty() ? std::string("/") : std::string(path);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
}

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::any_io_executor ex, Router r, ServerOptions o)
      : executor(ex), control(net::make_strand(ex)), router(std::move(r)), options(o), acceptor(control),
        drained(control) {
    auto [tx, rx] = OneShot<std::string>::make();
    failure_tx.emplace(std::move(tx));
    failure_rx.emplace(std::move(rx));
  }

  net::any_io_executor executor;
  detail::Strand control;  // acceptor, connection set and shutdown run here
  Router router;
  ServerOptions options;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> count{0};
  std::unordered_set<std::shared_ptr<Connection>> connections;  // on `control`
  net::steady_timer drained;  // cancelled when the last connection ends during shutdown
  bool started = false;
  // Accepting ended for good (the listening socket failed): the text of the
  // error, for whoever waits in serve_failure(). Kept for the life of the
  // server, so a receiver never sees it closed.
  std::optional<OneShotSender<std::string>> failure_tx;
  std::optional<OneShotReceiver<std::string>> failure_rx;

  net::awaitable<void> accept_loop();
  void accept_failed(std::string error);
  void start_connection(int fd);
  void connection_ended(const std::shared_ptr<Connection>& c);
  net::awaitable<void> shutdown_on_control();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, detail::Strand strand)
      : server_(std::move(server)), strand_(std::move(strand)), stream_(std::move(socket)), watch_ended_(strand_) {
    beast::error_code ec;
    if (auto ep = stream_.socket().remote_endpoint(ec); !ec) remote_ = to_endpoint(ep);
    if (auto ep = stream_.socket().local_endpoint(ec); !ec) local_ = to_endpoint(ep);
  }

  const detail::Strand& strand() const { return strand_; }
  net::cancellation_slot hard_slot() { return hard_cancel_.slot(); }
  net::awaitable<void> run();

  // Shutdown steps; both run on the connection's strand.
  void soft_stop() {
    switch (state_) {
      case State::idle: {
        // Cancelling reaches only a read the socket still waits on: one whose
        // bytes came just now has its completion queued already, and the
        // header read it belongs to would then read on. Shutting the receive
        // side ends that next read at once too.
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_receive, ec);
        stream_.cancel();
        break;
      }
      case State::busy: break;  // ends after this answer: keep-alive is off now
      case State::streaming: stream_cancel_.emit(net::cancellation_type::terminal); break;
      case State::websocket:
        if (ws_) detail::ws_soft_stop(*ws_);
        break;
      case State::done: break;
    }
  }
  void hard_stop() {
    stream_cancel_.emit(net::cancellation_type::terminal);
    if (ws_) detail::ws_hard_stop(*ws_);
    hard_cancel_.emit(net::cancellation_type::terminal);
    if (state_ != State::websocket) {
      beast::error_code ec;
      stream_.socket().close(ec);
    }
  }

 private:
  enum class State { idle, busy, streaming, websocket, done };

  class ChunkWriter final : public BodyWriter {
   public:
    ChunkWriter(Connection& c, bool chunked) : c_(c), chunked_(chunked) {}
    net::awaitable<bool> write(std::string_view data) override {
      if (failed_ || c_.peer_gone_ || c_.server_->stopping.load()) co_return false;
      if (data.empty()) co_return true;  // an empty chunk would end the body
      char size_line[24];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      std::array<net::const_buffer, 3> bufs{net::buffer(size_line, static_cast<std::size_t>(n)), net::buffer(data),
                                            net::buffer("\r\n", 2)};
      c_.stream_.expires_after(c_.server_->options.write_timeout);
      auto [ec, sent] = chunked_ ? co_await net::async_write(c_.stream_, bufs, WholeBufferWrites{}, kTuple)
                                 : co_await net::async_write(c_.stream_, net::buffer(data), WholeBufferWrites{}, kTuple);
      if (ec) failed_ = true;
      co_return !ec;
    }
    bool stopping() const override { return c_.server_->stopping.load(); }
    bool failed() const { return failed_; }

   private:
    Connection& c_;
    bool chunked_;
    bool failed_ = false;
  };

  net::awaitable<bool> write_simple(unsigned status);
  net::awaitable<void> linger_close();
  net::awaitable<bool> write_response(Request& req, Response& res, bool& keep_alive);
  void watch_peer();
  void peer_read(const beast::error_code& ec, std::size_t n);

  std::shared_ptr<Server::Impl> server_;
  detail::Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Endpoint remote_, local_;
  State state_ = State::idle;
  net::cancellation_signal hard_cancel_;
  net::cancellation_signal stream_cancel_;
  // The read that watches a streaming response's client (watch_peer).
  net::cancellation_signal watch_cancel_;
  net::steady_timer watch_ended_;  // cancelled when that read has ended
  bool watching_ = false;
  bool peer_gone_ = false;  // the client closed or reset while its body streamed
  std::shared_ptr<detail::WsSession> ws_;
};

// While a body streams, the socket is read as well. A client that leaves is
// then noticed when it leaves, not at the next write: a stream that writes
// only a keep-alive every 15 s kept its producer, and the work behind it (a
// login poll, say), running that long for nobody. Its end (a close or a
// reset) cancels the producer, as a shutdown does, and the connection closes.
// What the client sends meanwhile (a pipelined request) is kept for the next
// request's reader, up to kStreamReadAhead; past that the watch stops and a
// client that leaves is noticed at the next write, as before. The raw socket
// is read, not the timed stream: the stream's read timer must not run out on
// a client that just listens.
constexpr std::size_t kStreamReadAhead = 64 * 1024;

void Connection::watch_peer() {
  watching_ = false;
  if (state_ != State::streaming || buffer_.size() >= kStreamReadAhead) return;
  watching_ = true;
  const auto room = buffer_.prepare(std::min<std::size_t>(kStreamReadAhead - buffer_.size(), 16 * 1024));
  stream_.socket().async_read_some(
      room, net::bind_cancellation_slot(watch_cancel_.slot(),
                                        [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                                          self->peer_read(ec, n);
                                        }));
}

// On the strand (the socket's executor).
void Connection::peer_read(const beast::error_code& ec, std::size_t n) {
  buffer_.commit(n);
  if (!ec) {
    watch_peer();
  } else {
    // Aborted: the stream ended and cancelled this read, or the socket was
    // closed under it (a hard stop, a write time-out), which ends the stream
    // by itself.
    if (ec != net::error::operation_aborted && state_ == State::streaming) {
      peer_gone_ = true;
      stream_cancel_.emit(net::cancellation_type::terminal);
    }
    watching_ = false;
  }
  if (!watching_) watch_ended_.cancel();
}

net::awaitable<bool> Connection::write_simple(unsigned status) {
  Response res = Response::empty(static_cast<std::uint16_t>(status));
  const std::string head = serialize_head(res, 11, false, Framing::length, 0);
  stream_.expires_after(server_->options.write_timeout);
  auto [ec, n] = co_await net::async_write(stream_, net::buffer(head), kTuple);
  co_return !ec;
}

// After answering a request whose body was left unread: send FIN, then read
// and drop what the client still sends for a short while, so that closing
// does not reset the connection before the client has read the answer.
net::awaitable<void> Connection::linger_close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < 64u * 1024 * 1024) {
    auto [rec, n] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

net::awaitable<bool> Connection::write_response(Request& req, Response& res, bool& keep_alive) {
  const auto& opts = server_->options;
  const bool head_only = req.is_head();
  const bool body_allowed = status_has_body(res.status);
  if (!res.is_streaming() || !body_allowed || head_only) {
    Framing framing = body_allowed ? Framing::length : Framing::none;
    if (res.is_streaming() && body_allowed) framing = req.version == 10 ? Framing::none : Framing::chunked;
    std::size_t length = res.body.size();
    if (!res.body_parts.empty()) {
      length = 0;
      for (const auto& part : res.body_parts) length += part.size();
    }
    const std::string head = serialize_head(res, req.version, keep_alive, framing, length);
    stream_.expires_after(opts.write_timeout);
    const bool with_body = body_allowed && !head_only && length > 0;
    if (with_body && !res.body_parts.empty()) {
      std::vector<net::const_buffer> bufs;
      bufs.reserve(res.body_parts.size() + 1);
      bufs.push_back(net::buffer(head));
      for (const auto& part : res.body_parts) bufs.push_back(net::buffer(part));
      auto [ec, n] = co_await net::async_write(stream_, bufs, WholeBufferWrites{}, kTuple);
      co_return !ec;
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(head), net::buffer(res.body)};
    auto [ec, n] = with_body ? co_await net::async_write(stream_, bufs, WholeBufferWrites{}, kTuple)
                             : co_await net::async_write(stream_, net::buffer(head), kTuple);
    co_return !ec;
  }

  // Streamed body: chunked on HTTP/1.1, delimited by the close on HTTP/1.0.
  const bool chunked = req.version != 10;
  if (!chunked) keep_alive = false;
  const std::string head =
      serialize_head(res, req.version, keep_alive, chunked ? Framing::chunked : Framing::close_delimited, 0);
  stream_.expires_after(opts.write_timeout);
  if (auto [ec, n] = co_await net::async_write(stream_, net::buffer(head), kTuple); ec) co_return false;

  state_ = State::streaming;
  ChunkWriter writer(*this, chunked);
  if (!server_->stopping.load()) {
    auto producer = std::move(res.stream);
    auto body = producer(writer);
    watch_peer();
    auto [eptr] =
        co_await net::co_spawn(strand_, std::move(body), net::bind_cancellation_slot(stream_cancel_.slot(), kTuple));
    state_ = State::busy;
    if (watching_) {
      // The next request's reader must not meet this read.
      watch_ended_.expires_at(net::steady_timer::time_point::max());
      watch_cancel_.emit(net::cancellation_type::terminal);
      co_await watch_ended_.async_wait(kTuple);
    }
    if (eptr) {
      try {
        std::rethrow_exception(eptr);
      } catch (const boost::system::system_error& e) {
        if (e.code() != net::error::operation_aborted)
          log::warn(kLogTarget, "response stream failed", {{"error", e.what()}});
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "response stream failed", {{"error", e.what()}});
      }
    }
  }
  state_ = State::busy;
  if (writer.failed() || peer_gone_) co_return false;
  if (server_->stopping.load()) keep_alive = false;
  if (chunked) {
    stream_.expires_after(opts.write_timeout);
    if (auto [ec, n] = co_await net::async_write(stream_, net::buffer("0\r\n\r\n", 5), kTuple); ec) co_return false;
  }
  co_return true;
}

net::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const auto& opts = server_->options;
  const Router& router = server_->router;
  bool unread_body = false;

  for (;;) {
    state_ = State::idle;
    if (server_->stopping.load()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(boost::none);  // the route's limit is applied once the route is known
    stream_.expires_after(opts.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_simple(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_simple(400);
      }
      break;
    }
    state_ = State::busy;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    split_target(req.target, req);
    req.version = msg.version();
    for (const auto& field : msg) req.headers.append(std::string(field.name_string()), std::string(field.value()));
    req.remote = remote_;
    req.local = local_;
    const std::size_t limit = router.match(req);

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > limit) {
        req.body_too_large = true;
      } else {
        if (req.version == 11) {
          if (auto expect = req.headers.first("expect"); expect && iequals(*expect, "100-continue")) {
            stream_.expires_after(opts.write_timeout);
            auto [wec, wn] =
                co_await net::async_write(stream_, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTuple);
            if (wec) break;
          }
        }
        parser.body_limit(limit);
        stream_.expires_after(opts.read_timeout);
        auto [bec, bn] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
        if (bec == bhttp::error::body_limit) {
          req.body_too_large = true;
        } else if (bec) {
          if (bec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
              bec != bhttp::error::end_of_stream && bec != bhttp::error::partial_message)
            co_await write_simple(400);
          break;
        } else {
          req.body = std::move(msg.body());
        }
      }
    }
    unread_body = req.body_too_large;
    bool keep_alive = parser.keep_alive() && !unread_body;

    Response res;
    try {
      res = co_await router.handle(req);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request failed", {{"error", e.what()}});
      res = Response::empty(500);
    }

    if (res.status == 101 && res.upgrade && !unread_body) {
      state_ = State::websocket;
      ws_ = detail::make_ws_session(std::move(stream_), buffer_, strand_, remote_, *res.upgrade);
      // Shutdown began while this upgrade was being answered: the soft stop
      // found the connection busy and had nothing to tell it then.
      if (server_->stopping.load()) detail::ws_soft_stop(*ws_);
      co_await detail::run_ws_session(ws_, msg, res);
      state_ = State::done;
      co_return;
    }
    if (res.status == 101) res = Response::empty(500);  // an upgrade answer without a session behind it

    if (server_->stopping.load()) keep_alive = false;
    if (res.headers.has_token("connection", "close")) keep_alive = false;
    if (!co_await write_response(req, res, keep_alive)) break;
    if (!keep_alive) break;
  }

  state_ = State::done;
  if (unread_body) {
    co_await linger_close();
  } else {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  beast::error_code ec;
  stream_.socket().close(ec);
}

// --- Server ---------------------------------------------------------------

void Server::Impl::start_connection(int fd) {
  // A strand that still has handlers queued when it finishes a run schedules
  // itself again; as a fork that wakes another thread of the pool, which takes
  // the connection over, at every turn of a busy WebSocket. As a continuation
  // it stays on the thread that ran it, which goes back to the queue next.
  auto strand = net::make_strand(net::prefer(executor, net::execution::relationship.continuation));
  tcp::socket socket(strand);
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), strand);
  connections.insert(conn);
  count.fetch_add(1);
  net::co_spawn(conn->strand(), conn->run(),
                net::bind_cancellation_slot(conn->hard_slot(), [self = shared_from_this(), conn](std::exception_ptr e) {
                  if (e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const boost::system::system_error& err) {
                      if (err.code() != net::error::operation_aborted)
                        log::warn(kLogTarget, "connection ended with an error", {{"error", err.what()}});
                    } catch (const std::exception& err) {
                      log::warn(kLogTarget, "connection ended with an error", {{"error", err.what()}});
                    }
                  }
                  net::post(self->control, [self, conn] { self->connection_ended(conn); });
                }));
}

void Server::Impl::connection_ended(const std::shared_ptr<Connection>& c) {
  connections.erase(c);
  if (count.fetch_sub(1) == 1 && stopping.load()) drained.cancel();
}

net::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  net::steady_timer backoff(control);
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (stopping.load()) break;
    if (ec) {
      accept_failed(ec.message());
      co_return;
    }
    for (;;) {
      // accept4 makes the descriptor close-on-exec atomically: a child spawned
      // by another thread at this moment must not inherit the connection.
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        start_connection(fd);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // The listening socket itself is gone or no longer listening: retrying
      // cannot help, and a server that silently stopped accepting would
      // leave its clients hanging.
      if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT) {
        accept_failed(std::strerror(err));
        co_return;
      }
      log::warn(kLogTarget, "accept failed", {{"error", std::strerror(err)}});
      // Out of descriptors or memory: wait before trying again instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kTuple);
      break;
    }
  }
}

void Server::Impl::accept_failed(std::string error) {
  log::error(kLogTarget, "accepting connections failed; the server no longer accepts", {{"error", error}});
  if (failure_tx) (void)failure_tx->send(std::move(error));
}

net::awaitable<void> Server::Impl::shutdown_on_control() {
  auto self = shared_from_this();
  stopping.store(true);
  beast::error_code ec;
  acceptor.close(ec);
  auto wait_drained = [&](std::optional<std::chrono::milliseconds> limit) -> net::awaitable<void> {
    if (count.load() == 0) co_return;
    if (limit) {
      drained.expires_after(*limit);
    } else {
      drained.expires_at(net::steady_timer::time_point::max());
    }
    co_await drained.async_wait(kTuple);
  };
  for (const auto& c : connections) net::post(c->strand(), [c] { c->soft_stop(); });
  co_await wait_drained(options.drain_timeout);
  if (count.load() != 0) {
    log::info(kLogTarget, "closing connections still open after the drain time",
              {{"connections", static_cast<std::uint64_t>(count.load())}});
    for (const auto& c : connections) net::post(c->strand(), [c] { c->hard_stop(); });
    co_await wait_drained(std::nullopt);
  }
}

std::expected<std::string, std::string> parse_bind_host(std::string_view host) {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (iequals(h, "localhost")) return std::string("127.0.0.1");
  beast::error_code ec;
  const auto addr = net::ip::make_address(std::string(h), ec);
  if (ec) return std::unexpected("invalid bind address: " + std::string(host));
  return addr.to_string();
}

std::string host_port(std::string_view address, std::uint16_t port) {
  std::string out;
  if (address.find(':') != std::string_view::npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

Server::Server(net::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), options)) {}

Server::~Server() {
  // Without a shutdown the connections live on until the context stops; at
  // least stop accepting. The acceptor belongs to the control strand.
  net::post(impl_->control, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
}

std::expected<Endpoint, std::string> Server::listen(std::string_view host, std::uint16_t port) {
  auto address = parse_bind_host(host);
  if (!address) return std::unexpected(address.error());
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(*address, ec), port);
  const auto where = host_port(*address, port);
  impl_->protocol = endpoint.protocol();
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("failed to bind " + where + ": " + std::strerror(errno));
  auto& acc = impl_->acceptor;
  acc.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected("failed to bind " + where + ": " + ec.message());
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acc.native_non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return std::unexpected("failed to bind " + where + ": " + ec.message());
  }
  const auto bound = acc.local_endpoint(ec);
  return to_endpoint(bound);
}

void Server::set_router(Router router) {
  // No connection exists before start(), so nothing reads the router yet.
  impl_->router = std::move(router);
}

void Server::start() {
  net::post(impl_->control, [impl = impl_] {
    if (impl->started || !impl->acceptor.is_open()) return;
    impl->started = true;
    net::co_spawn(impl->control, impl->accept_loop(), [](std::exception_ptr) {});
  });
}

net::awaitable<std::string> Server::serve_failure() {
  auto impl = impl_;
  if (!impl->failure_rx) co_return std::string();
  auto received = co_await impl->failure_rx->async_recv();
  co_return received ? std::move(*received) : std::string();
}

net::awaitable<void> Server::shutdown() {
  auto steps = impl_->shutdown_on_control();
  co_await kalvex::await_on(impl_->control, std::move(steps));
}

std::size_t Server::connection_count() const { return impl_->count.load(); }

}  // namespace kalvex::http
