// WebSocket sessions: handshake on an upgraded connection, the session
// handle given to endpoint code, serialised writes and shutdown. One of the
// two units that include Beast (the other is server.cpp).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <netinet/tcp.h>
#include <unistd.h>

#include "beast_detail.hpp"
#include "continued_op.hpp"
#include "strand_lock.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"

// The closing handshake of a WebSocket over the read-buffered socket is the
// socket's own (found by argument-dependent lookup on the buffered stream).
namespace boost::beast {
template <class Protocol, class Executor, class Buffer>
void teardown(role_type role,
              buffered_read_stream<asio::basic_stream_socket<Protocol, Executor>, Buffer>& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}
template <class Protocol, class Executor, class Buffer, class TeardownHandler>
void async_teardown(role_type role,
                    buffered_read_stream<asio::basic_stream_socket<Protocol, Executor>, Buffer>& stream,
                    TeardownHandler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
}  // namespace boost::beast

namespace kalvex::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using net::use_awaitable;

namespace detail {

namespace {

constexpr auto kWsTuple = net::as_tuple(use_awaitable);
constexpr std::string_view kWsLogTarget = "kalvexcore::http::websocket";

// Beast reads a frame's header into a buffer of 1,536 bytes and the rest of
// the payload in a read of its own: two socket reads per frame of a few KiB,
// each completing through the executor, often on another thread. Beneath the
// WebSocket the socket is read up to this much at a time; the reads Beast makes
// are then mostly served from that buffer, on the session's strand.
constexpr std::size_t kWsReadChunk = 64 * 1024;

using BufferedSocket = beast::buffered_read_stream<net::ip::tcp::socket, beast::flat_buffer>;

}  // namespace

// The threads of sessions that run on their own (WebSocketUpgrade::own_thread),
// one I/O context of one thread each, kept by the server's context. A thread
// runs its context until the session's last task has ended. The server's
// connection joins it then; whatever is left when the server's context shuts
// down (it was stopped without a server shutdown) is stopped and joined here,
// before any of the server's handlers are destroyed.
class WsSessionThreads final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit WsSessionThreads(net::execution_context& owner) : net::execution_context::service(owner) {}
  ~WsSessionThreads() override { stop_all(); }

  struct Started {
    std::uint64_t id = 0;
    std::shared_ptr<net::io_context> context;
    net::executor_work_guard<net::io_context::executor_type> work;
  };

  // A new context and its thread, held running by `work` until the session
  // is under way; `ended` is sent once the thread has no more work. Throws
  // std::system_error when no thread can be started.
  Started start(OneShotSender<bool> ended) {
    auto context = std::make_shared<net::io_context>(1);
    auto work = net::make_work_guard(*context);
    std::lock_guard lock(mu_);
    const std::uint64_t key = next_++;
    auto& entry = entries_[key];
    entry.context = context;
    try {
      entry.thread = std::thread([raw = context.get(), tx = std::move(ended)]() mutable {
        run_until_out_of_work(*raw);
        (void)tx.send(true);
      });
    } catch (...) {
      entries_.erase(key);
      work.reset();
      throw;
    }
    return Started{key, std::move(context), std::move(work)};
  }

  // Joins the thread; with `stop`, its context is stopped first (what is left
  // of the session is destroyed with the context).
  void end(std::uint64_t key, bool stop) {
    Entry entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    finish(entry, stop);
  }

 private:
  struct Entry {
    std::shared_ptr<net::io_context> context;
    std::thread thread;
  };

  static void run_until_out_of_work(net::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        log::error(kWsLogTarget, "a WebSocket session's handler threw", {{"error", e.what()}});
      }
    }
  }

  static void finish(Entry& entry, bool stop) {
    if (stop) entry.context->stop();
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      // Only reached if the thread itself dropped the last hold on its
      // session; it is ending anyway and cannot join itself.
      entry.thread.detach();
      return;
    }
    if (entry.thread.joinable()) entry.thread.join();
  }

  void shutdown() override { stop_all(); }

  void stop_all() {
    std::map<std::uint64_t, Entry> left;
    {
      std::lock_guard lock(mu_);
      left.swap(entries_);
    }
    for (auto& [key, entry] : left) entry.context->stop();
    for (auto& [key, entry] : left) finish(entry, false);
  }

  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

// The session's hold on its own thread, from the upgrade until the session
// has ended: keeps the context running until the session is under way, then
// joins the thread (stopping it first if the session is given up on).
struct WsOwnThread {
  WsOwnThread(WsSessionThreads& t, WsSessionThreads::Started started, OneShotReceiver<bool> e)
      : threads(t), id(started.id), context(std::move(started.context)), work(std::move(started.work)),
        ended(std::move(e)) {}
  ~WsOwnThread() {
    work.reset();
    if (!joined) threads.end(id, true);
  }
  WsOwnThread(const WsOwnThread&) = delete;
  WsOwnThread& operator=(const WsOwnThread&) = delete;

  WsSessionThreads& threads;
  std::uint64_t id;
  std::shared_ptr<net::io_context> context;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  OneShotReceiver<bool> ended;
  bool joined = false;
};

// Starts the session's thread and moves the socket onto its context, which
// `strand` then names. nullptr (the socket and strand as they were) when
// either fails.
static std::unique_ptr<WsOwnThread> move_ws_to_own_thread(net::ip::tcp::socket& socket, Strand& strand) {
  auto& threads = net::use_service<WsSessionThreads>(net::query(strand, net::execution::context));
  auto [ended_tx, ended_rx] = OneShot<bool>::make();
  std::unique_ptr<WsOwnThread> own;
  try {
    own = std::make_unique<WsOwnThread>(threads, threads.start(std::move(ended_tx)), std::move(ended_rx));
  } catch (const std::system_error& e) {
    log::warn(kWsLogTarget, "no thread for a WebSocket session; it runs on the server's pool", {{"error", e.what()}});
    return nullptr;
  }
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  Strand session_strand = net::make_strand(net::any_io_executor(own->context->get_executor()));
  net::ip::tcp::socket moved(session_strand);
  // The descriptor leaves the server's reactor and joins the session's; what
  // the kernel has buffered for it comes along.
  const int fd = socket.release(ec);
  if (ec) return nullptr;
  moved.assign(protocol, fd, ec);
  if (ec) {
    beast::error_code back;
    socket.assign(protocol, fd, back);
    if (back) ::close(fd);
    return nullptr;
  }
  socket = std::move(moved);
  strand = std::move(session_strand);
  return own;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(net::ip::tcp::socket&& socket, Strand strand, Endpoint remote, std::unique_ptr<WsOwnThread> own_thread,
            std::chrono::milliseconds limit)
      : own_context(own_thread ? own_thread->context : nullptr), own(std::move(own_thread)), ws(std::move(socket)),
        strand(std::move(strand)), remote(std::move(remote)), write_limit(limit), write_timer(this->strand) {
    // The buffer is sized up front: Beast sizes each read by the room the
    // buffer already has, 512 bytes at the least.
    ws.next_layer().capacity(kWsReadChunk);
    ws.next_layer().buffer().reserve(kWsReadChunk);
  }

  // The context the socket and strand belong to when the session runs on a
  // thread of its own: it must outlive them, so it is declared first.
  std::shared_ptr<net::io_context> own_context;
  // That thread, until run_ws_session takes it over.
  std::unique_ptr<WsOwnThread> own;
  // Over the bare socket: the WebSocket layer keeps its own timers, and the
  // plain socket costs far less to compile than the timed stream.
  bws::stream<BufferedSocket> ws;
  Strand strand;
  Endpoint remote;
  std::string protocol;
  std::atomic<bool> stopping{false};
  StrandLock write_lock;
  bool close_sent = false;
  bool broken = false;  // a write failed: later writes fail at once
  net::cancellation_signal handler_cancel;
  // WebSocketUpgrade::write_limit. Writes never overlap (the write lock), so
  // one timer serves them all; `write_round` moves on as each write ends, so
  // a timer that fired just as its write completed drops nothing.
  const std::chrono::milliseconds write_limit;
  net::steady_timer write_timer;
  std::uint64_t write_round = 0;

  // Drops the connection without a closing handshake: what is pending on the
  // socket fails, and so does every later write. On the strand.
  void drop() {
    broken = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // A peer that takes nothing fills the socket's buffers, and the write
  // waits for room for ever: past the limit the connection is dropped.
  void arm_write_limit() {
    if (write_limit.count() <= 0) return;
    write_timer.expires_after(write_limit);
    write_timer.async_wait([self = shared_from_this(), round = write_round](beast::error_code ec) {
      if (ec || self->write_round != round) return;
      log::warn(kWsLogTarget, "websocket write limit reached: the peer takes nothing, connection dropped",
                {{"limit_ms", self->write_limit.count()}});
      self->drop();
    });
  }
  void disarm_write_limit() {
    ++write_round;
    if (write_limit.count() > 0) write_timer.cancel();
  }

  enum class Op { text, binary, ping, close };

  // Awaits op on the session's strand: directly when already there, else as
  // a task spawned there. (The operation is passed as a named awaitable: g++ 12
  // destroys closure temporaries inside a co_await expression twice.)
  template <class T>
  net::awaitable<T> on_strand(net::awaitable<T> op) {
    if (strand.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await kalvex::await_on(strand, std::move(op));
  }

  // `keep` holds the session for as long as the read takes.
  net::awaitable<WsMessage> do_receive(std::shared_ptr<WsSession> keep) {
    WsMessage msg;
    // Read straight into the message: no copy of each payload.
    auto into = net::dynamic_buffer(msg.data);
    auto [ec, n] = co_await continued<void(beast::error_code, std::size_t)>(
        [this, &into](auto h) { ws.async_read(into, std::move(h)); }, kWsTuple);
    if (ec == bws::error::closed) {
      msg.kind = WsMessage::Kind::close;
      msg.close_code = static_cast<std::uint16_t>(ws.reason().code);
      msg.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    } else if (ec == net::error::operation_aborted && close_sent && !broken) {
      // We sent a close frame: the closing handshake took the read over and
      // finishes under the write lock. Once it is done, report the peer's
      // answering close frame, or the failure when none came.
      co_await write_lock.acquire();
      write_lock.release(strand);
      if (ws.reason().code != bws::close_code::none) {
        msg.kind = WsMessage::Kind::close;
        msg.close_code = static_cast<std::uint16_t>(ws.reason().code);
        msg.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      } else {
        msg.kind = WsMessage::Kind::error;
        msg.data = "closed without the peer's close frame";
      }
    } else if (ec) {
      msg.kind = WsMessage::Kind::error;
      msg.data = ec.message();
    } else {
      msg.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
    }
    co_return msg;
  }

  net::awaitable<bool> do_write(Op op, std::string payload, std::uint16_t code) {
    auto self = shared_from_this();
    co_await write_lock.acquire();
    bool ok = false;
    if (!broken && !close_sent && ws.is_open()) {
      beast::error_code ec;
      arm_write_limit();
      switch (op) {
        case Op::text:
        case Op::binary: {
          ws.text(op == Op::text);
          auto [wec, n] = co_await continued<void(beast::error_code, std::size_t)>(
              [&](auto h) { ws.async_write(net::buffer(payload), std::move(h)); }, kWsTuple);
          ec = wec;
          break;
        }
        case Op::ping: {
          bws::ping_data data;
          data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
          auto [pec] = co_await ws.async_ping(data, kWsTuple);
          ec = pec;
          break;
        }
        case Op::close: {
          close_sent = true;
          bws::close_reason reason(code);
          reason.reason = payload.substr(0, 123);  // a control frame holds 125 bytes, 2 of them the code
          auto [cec] = co_await ws.async_close(reason, kWsTuple);
          ec = cec;
          break;
        }
      }
      disarm_write_limit();
      if (ec) broken = true;
      ok = !ec;
    }
    write_lock.release(strand);
    co_return ok;
  }

  // Data frames back to back under one hold of the write lock. Corked only
  // when there are several: a lone frame goes out as before.
  net::awaitable<bool> do_write_texts(std::span<const std::string> texts, std::function<bool()> go_on) {
    auto self = shared_from_this();
    co_await write_lock.acquire();
    bool ok = !broken && !close_sent && ws.is_open();
    const bool cork = ok && texts.size() > 1;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws);
    using Cork = net::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
    if (cork) socket.set_option(Cork(true), ignored);
    ws.text(true);
    for (const std::string& payload : texts) {
      if (!ok || (go_on && !go_on())) break;
      arm_write_limit();
      auto [ec, n] = co_await continued<void(beast::error_code, std::size_t)>(
          [&](auto h) { ws.async_write(net::buffer(payload), std::move(h)); }, kWsTuple);
      disarm_write_limit();
      if (ec) broken = true;
      ok = !ec;
    }
    if (cork && !broken) socket.set_option(Cork(false), ignored);
    write_lock.release(strand);
    co_return ok;
  }

  net::awaitable<bool> write(Op op, std::string payload, std::uint16_t code = 0) {
    auto self = shared_from_this();
    auto task = do_write(op, std::move(payload), code);
    co_return co_await on_strand(std::move(task));
  }
};

std::shared_ptr<WsSession> make_ws_session(beast::tcp_stream&& stream, beast::flat_buffer& leftover, Strand strand,
                                           Endpoint remote, const Upgrade& upgrade) {
  stream.expires_never();
  net::ip::tcp::socket socket = stream.release_socket();
  std::unique_ptr<WsOwnThread> own;
  if (upgrade.own_thread) own = move_ws_to_own_thread(socket, strand);
  auto s = std::make_shared<WsSession>(std::move(socket), std::move(strand), std::move(remote), std::move(own),
                                       upgrade.write_limit);
  // A client need not wait for the 101 before its first frames: what the
  // request's reader took past the request is read first.
  if (leftover.size() > 0) {
    auto& buffered = s->ws.next_layer().buffer();
    buffered.commit(net::buffer_copy(buffered.prepare(leftover.size()), leftover.data()));
    leftover.consume(leftover.size());
  }
  return s;
}

namespace {

net::awaitable<void> ws_session_steps(std::shared_ptr<WsSession> s, const BeastRequest& req, const Response& res) {
  // No idle time-out or pings of our own: endpoints decide their liveness.
  // The handshake and the closing handshake are bounded.
  bws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = bws::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  s->ws.set_option(bws::stream_base::decorator([&res](bws::response_type& out) {
    for (const auto& [name, value] : res.headers) {
      if (iequals(name, "connection") || iequals(name, "upgrade") || iequals(name, "sec-websocket-accept") ||
          iequals(name, "content-length") || iequals(name, "transfer-encoding"))
        continue;
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      out.insert(name, value);
    }
  }));
  s->ws.auto_fragment(false);
  s->ws.read_message_max(res.upgrade->max_message);
  if (auto p = res.headers.first("sec-websocket-protocol")) s->protocol = std::string(*p);

  auto [ec] = co_await s->ws.async_accept(req, kWsTuple);
  if (ec) {
    beast::error_code ignored;
    beast::get_lowest_layer(s->ws).close(ignored);
    co_return;
  }

  if (s->stopping.load()) {
    // Shutdown began during the upgrade. Its close could not be sent on a
    // stream that was not open yet, so it is sent now, and the session
    // itself never starts.
    co_await s->do_write(WsSession::Op::close, "server shutting down", close_code::going_away);
  } else {
    WebSocket socket(s);
    auto session = res.upgrade->handler(socket);
    auto [eptr] = co_await net::co_spawn(s->strand, std::move(session),
                                         net::bind_cancellation_slot(s->handler_cancel.slot(), kWsTuple));
    if (eptr) {
      try {
        std::rethrow_exception(eptr);
      } catch (const boost::system::system_error& e) {
        if (e.code() != net::error::operation_aborted)
          log::warn(kWsLogTarget, "websocket session failed", {{"error", e.what()}});
      } catch (const std::exception& e) {
        log::warn(kWsLogTarget, "websocket session failed", {{"error", e.what()}});
      }
    }
  }
  // Nobody closed it: say goodbye properly before dropping the socket.
  if (!s->close_sent && !s->broken && s->ws.is_open()) co_await s->do_write(WsSession::Op::close, std::string(), close_code::normal);
  beast::error_code ignored;
  beast::get_lowest_layer(s->ws).shutdown(net::socket_base::shutdown_send, ignored);
  beast::get_lowest_layer(s->ws).close(ignored);
}

}  // namespace

net::awaitable<void> run_ws_session(std::shared_ptr<WsSession> s, const BeastRequest& req, const Response& res) {
  if (!s->own) {
    co_await ws_session_steps(s, req, res);
    co_return;
  }
  // On the session's thread; then, once its last task has ended, the thread
  // is joined. Given up on (the connection cancelled at a hard stop, or an
  // exception), the context is stopped and the thread joined all the same.
  std::unique_ptr<WsOwnThread> own = std::move(s->own);
  auto steps = ws_session_steps(s, req, res);
  co_await kalvex::await_on(s->strand, std::move(steps));
  own->work.reset();
  auto ended = co_await own->ended.async_recv();
  if (ended) {
    own->threads.end(own->id, false);
    own->joined = true;
  }
}

void ws_soft_stop(WsSession& session) {
  if (session.stopping.exchange(true)) return;
  // The queued close must keep the session alive: the peer's own close may end
  // the session before this runs on the strand.
  auto send_close = [](std::shared_ptr<WsSession> s) -> net::awaitable<void> {
    co_await s->do_write(WsSession::Op::close, "server shutting down", close_code::going_away);
  };
  net::co_spawn(session.strand, send_close(session.shared_from_this()), net::detached);
}

void ws_hard_stop(WsSession& session) {
  session.stopping.store(true);
  net::dispatch(session.strand, [s = session.shared_from_this()] {
    s->handler_cancel.emit(net::cancellation_type::terminal);
    beast::error_code ignored;
    beast::get_lowest_layer(s->ws).close(ignored);
  });
}

}  // namespace detail

// --- WebSocket handle ------------------------------------------------------

net::awaitable<WsMessage> WebSocket::receive() {
  // The read itself when the caller runs on the strand (it awaits it there and
  // then): for a relay reading a message every few microseconds, every frame
  // of coroutine between it and the socket counts.
  auto task = impl_->do_receive(impl_);
  if (impl_->strand.running_in_this_thread()) return task;
  return kalvex::await_on(impl_->strand, std::move(task));
}

net::awaitable<bool> WebSocket::send_text(std::string text) {
  return impl_->write(detail::WsSession::Op::text, std::move(text));
}
net::awaitable<bool> WebSocket::send_texts(std::span<const std::string> texts, std::function<bool()> go_on) {
  auto task = impl_->do_write_texts(texts, std::move(go_on));
  return impl_->on_strand(std::move(task));
}
net::awaitable<bool> WebSocket::send_binary(std::string data) {
  return impl_->write(detail::WsSession::Op::binary, std::move(data));
}
net::awaitable<bool> WebSocket::ping(std::string payload) {
  return impl_->write(detail::WsSession::Op::ping, std::move(payload));
}
net::awaitable<bool> WebSocket::close(std::uint16_t code, std::string reason) {
  return impl_->write(detail::WsSession::Op::close, std::move(reason), code);
}

net::awaitable<bool> WebSocket::close_without_status() {
  return impl_->write(detail::WsSession::Op::close, std::string(), 0);
}

void WebSocket::abort() {
  net::post(impl_->strand, [s = impl_] { s->drop(); });
}

net::any_io_executor WebSocket::executor() const { return impl_->strand; }
const Endpoint& WebSocket::remote() const { return impl_->remote; }
const std::string& WebSocket::protocol() const { return impl_->protocol; }
bool WebSocket::stopping() const { return impl_->stopping.load(); }

// --- Upgrade ---------------------------------------------------------------

std::expected<WebSocketUpgrade, Response> WebSocketUpgrade::from(const Request& req) {
  if (req.method != "GET") return std::unexpected(Response::text(405, "Request method must be `GET`"));
  if (!req.headers.has_token("connection", "upgrade"))
    return std::unexpected(Response::text(400, "Connection header did not include 'upgrade'"));
  if (!req.headers.has_token("upgrade", "websocket"))
    return std::unexpected(Response::text(400, "`Upgrade` header did not include 'websocket'"));
  if (req.headers.first("sec-websocket-version") != std::optional<std::string_view>("13"))
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Version` header did not include '13'"));
  if (!req.headers.first("sec-websocket-key"))
    return std::unexpected(Response::text(400, "`Sec-WebSocket-Key` header missing"));

  WebSocketUpgrade up;
  up.remote_ = req.remote;
  for (std::string_view value : req.headers.all("sec-websocket-protocol"))
    for (std::string_view item : split_list(value)) up.requested_.emplace_back(item);
  return up;
}

WebSocketUpgrade& WebSocketUpgrade::protocols(std::vector<std::string> supported) {
  selected_.reset();
  for (auto& p : supported) {
    for (const auto& r : requested_) {
      if (p == r) {
        selected_ = std::move(p);
        return *this;
      }
    }
  }
  return *this;
}

WebSocketUpgrade& WebSocketUpgrade::max_message_size(std::size_t bytes) {
  max_message_ = bytes;
  return *this;
}

WebSocketUpgrade& WebSocketUpgrade::own_thread() {
  own_thread_ = true;
  return *this;
}

WebSocketUpgrade& WebSocketUpgrade::write_limit(std::chrono::milliseconds limit) {
  write_limit_ = limit;
  return *this;
}

Response WebSocketUpgrade::on_upgrade(WebSocketHandler handler) && {
  Response res = Response::empty(101);
  if (selected_) res.headers.append("sec-websocket-protocol", *selected_);
  auto up = std::make_shared<detail::Upgrade>();
  up->handler = std::move(handler);
  up->max_message = max_message_;
  up->own_thread = own_thread_;
  up->write_limit = write_limit_;
  res.upgrade = std::move(up);
  return res;
}

}  // namespace kalvex::http
