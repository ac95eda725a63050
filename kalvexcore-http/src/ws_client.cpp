// The WebSocket client handshake. Kept in a unit of its own: it is the only
// one that needs Beast's TLS stream.
#include "kalvexcore-http/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "continued_op.hpp"
#include "strand_lock.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using ClientStrand = net::strand<net::any_io_executor>;
// Over bare sockets: the time limit of the connect is the attempt's own timer,
// and an open connection has none, so the timed stream would only add its
// bookkeeping to every write.
using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<beast::ssl_stream<tcp::socket>>;

template <class Ws>
tcp::socket& socket_of(Ws& ws) {
  return beast::get_lowest_layer(ws);
}
using HandshakeResult = std::expected<void, WsHandshakeError>;
constexpr auto kClientTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kWsClientLog = "kalvexcore::http::ws_client";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// One client context for the process: the trusted roots are read once.
net::ssl::context& client_tls_context() {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    boost::system::error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(net::ssl::verify_peer);
    // Nothing older than TLS 1.2 is offered or taken.
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

// What the time limit must reach, shared with the timer's handler, which may
// run after the attempt's coroutine has returned.
template <class Ws>
struct Attempt {
  template <class... Args>
  explicit Attempt(const ClientStrand& strand, Args&&... args)
      : resolver(strand), timer(strand), ws(strand, std::forward<Args>(args)...) {}
  tcp::resolver resolver;
  net::steady_timer timer;
  Ws ws;
  bool timed_out = false;
};

HandshakeResult failed(const boost::system::error_code& ec) {
  return std::unexpected(WsHandshakeError{false, ec.message()});
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that may be written as it is: a token name, a value without
// control characters but tab (a line break would start a header of its own,
// and Beast writes values as given).
bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// Runs on the attempt's strand: the timer's handler and every step
// alternate there, so a step sees `timed_out` as the handler left it.
template <class Ws>
net::awaitable<HandshakeResult> handshake_steps(std::shared_ptr<Attempt<Ws>> a, WsUrl url,
                                                std::chrono::milliseconds limit,
                                                std::vector<std::string> alpn = {}, ExtraHeaders headers = {}) {
  a->timer.expires_after(limit);
  a->timer.async_wait([a](const boost::system::error_code& ec) {
    if (ec) return;  // the attempt ended first
    a->timed_out = true;
    a->resolver.cancel();
    boost::system::error_code ignored;
    socket_of(a->ws).close(ignored);
  });
  struct StopTimer {
    net::steady_timer& timer;
    ~StopTimer() { timer.cancel(); }
  } stop{a->timer};
  const auto outcome = [&](const boost::system::error_code& ec) -> HandshakeResult {
    if (a->timed_out) return std::unexpected(WsHandshakeError{true, {}});
    if (ec) return failed(ec);
    return {};
  };

  // An address needs no lookup (which would start the lookup thread of the
  // executor's context first).
  boost::system::error_code literal_ec;
  const auto literal = net::ip::make_address(url.host, literal_ec);
  boost::system::error_code connect_ec;
  if (!literal_ec) {
    auto [ec] = co_await socket_of(a->ws).async_connect(tcp::endpoint(literal, url.port), kClientTuple);
    connect_ec = ec;
  } else {
    auto [resolve_ec, endpoints] = co_await a->resolver.async_resolve(url.host, std::to_string(url.port), kClientTuple);
    if (resolve_ec || a->timed_out) co_return outcome(resolve_ec);
    auto [ec, endpoint] = co_await net::async_connect(socket_of(a->ws), endpoints, kClientTuple);
    (void)endpoint;
    connect_ec = ec;
  }
  if (connect_ec || a->timed_out) co_return outcome(connect_ec);
  // Every message is written whole and at once: a small one (a control
  // message after audio, a close) held back until the peer acknowledges the
  // last segment would wait for its delayed acknowledgement, some 40 ms.
  boost::system::error_code nodelay_ec;
  socket_of(a->ws).set_option(tcp::no_delay(true), nodelay_ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = a->ws.next_layer();
    // Name the server for virtual hosting, unless the URL gives an address.
    if (literal_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return failed(boost::system::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
    }
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    if (!alpn.empty()) {
      std::string wire;  // length-prefixed names
      for (const auto& name : alpn) {
        if (name.empty() || name.size() > 255) continue;
        wire += static_cast<char>(name.size());
        wire += name;
      }
      if (SSL_set_alpn_protos(tls.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        co_return std::unexpected(WsHandshakeError{false, "the TLS protocol list was refused"});
      }
    }
    auto [tls_ec] = co_await tls.async_handshake(net::ssl::stream_base::client, kClientTuple);
    if (tls_ec || a->timed_out) co_return outcome(tls_ec);
  }

  // Only the handshake's own headers and the caller's: no User-Agent of Beast's.
  a->ws.set_option(bws::stream_base::decorator([headers = std::move(headers)](bws::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  bws::response_type answer;
  auto [upgrade_ec] = co_await a->ws.async_handshake(answer, url.host_header, url.target, kClientTuple);
  if (upgrade_ec == bws::error::upgrade_declined && !a->timed_out) {
    // The server answered with a response of its own: keep it for the caller.
    WsHandshakeError declined{false, upgrade_ec.message()};
    declined.status = answer.result_int();
    declined.reason = std::string(answer.reason());
    declined.body = std::move(answer.body());
    co_return std::unexpected(std::move(declined));
  }
  co_return outcome(upgrade_ec);
}

template <class Ws, class... Args>
net::awaitable<HandshakeResult> run_attempt(WsUrl url, std::chrono::milliseconds limit, Args&&... args) {
  ClientStrand strand = net::make_strand(co_await net::this_coro::executor);
  auto attempt = std::make_shared<Attempt<Ws>>(strand, std::forward<Args>(args)...);
  co_return co_await await_on(strand, handshake_steps<Ws>(attempt, std::move(url), limit));
}

}  // namespace

namespace detail {

// What the handle shares with the connection's tasks: the messages read and
// how the connection ended.
class WsClientSession {
 public:
  WsClientSession() : WsClientSession(Mpsc<WsMessage>::make(16)) {}
  explicit WsClientSession(std::pair<MpscSender<WsMessage>, MpscReceiver<WsMessage>> queue)
      : inbox_tx(std::move(queue.first)), inbox(std::move(queue.second)) {}
  virtual ~WsClientSession() = default;
  virtual void abort() = 0;

  enum class Send { text, binary, close };
  // Writes one frame, after the writes asked for before it; false when it
  // could not be written. For a close, `data` is the reason. `keep` is held
  // until the write is done.
  virtual net::awaitable<bool> write(Send kind, std::string data, std::uint16_t code, std::shared_ptr<void> keep) = 0;

  void set_end(const WsMessage& m) {
    std::lock_guard lock(mu);
    if (!end) end = m;
  }
  WsMessage end_or_error() {
    std::lock_guard lock(mu);
    return end ? *end : WsMessage{WsMessage::Kind::error, "the connection was dropped", 0};
  }

  std::optional<MpscSender<WsMessage>> inbox_tx;  // the reader's, taken at its start
  MpscReceiver<WsMessage> inbox;
  std::mutex mu;
  std::optional<WsMessage> end;
};

}  // namespace detail

namespace {

bool stream_just_ended(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == beast::error::timeout ||
         ec == net::error::connection_reset;
}

template <class Ws>
class ClientSession final : public detail::WsClientSession, public std::enable_shared_from_this<ClientSession<Ws>> {
 public:
  ClientSession(ClientStrand strand, Ws ws, std::chrono::milliseconds write_limit)
      : strand_(std::move(strand)), ws_(std::move(ws)), write_limit_(write_limit), write_timer_(strand_) {}

  void start(std::size_t max_message) {
    ws_.read_message_max(max_message);
    auto self = this->shared_from_this();
    auto tx = std::move(*inbox_tx);
    inbox_tx.reset();
    net::co_spawn(strand_, read_loop(self, std::move(tx)), net::detached);
  }

  // A caller already on the connection's strand (one that connected from a
  // strand shares it) writes there and then: no task to hand the frame to and
  // be woken by, which for a relay of small frames cost more than the write.
  // (Decided as it is called: the caller awaits it there and then.)
  net::awaitable<bool> write(Send kind, std::string data, std::uint16_t code, std::shared_ptr<void> keep) override {
    auto steps = write_steps(this->shared_from_this(), kind, std::move(data), code, std::move(keep));
    if (strand_.running_in_this_thread()) return steps;
    return await_on(strand_, std::move(steps));
  }

  void abort() override {
    net::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      socket_of(self->ws_).close(ignored);
    });
  }

 private:
  // On the strand. Writes never overlap (the write lock), so one timer serves
  // them all; `write_round_` moves on as each write ends, so a timer that
  // fired just as its write completed drops nothing.
  void arm_write_limit() {
    if (write_limit_.count() <= 0) return;
    write_timer_.expires_after(write_limit_);
    write_timer_.async_wait([self = this->shared_from_this(), round = write_round_](const boost::system::error_code& ec) {
      if (ec || self->write_round_ != round) return;
      log::warn(kWsClientLog, "websocket client write limit reached: the peer takes nothing, connection dropped",
                {{"limit_ms", self->write_limit_.count()}});
      self->broken_ = true;
      boost::system::error_code ignored;
      socket_of(self->ws_).close(ignored);
    });
  }
  void disarm_write_limit() {
    ++write_round_;
    if (write_limit_.count() > 0) write_timer_.cancel();
  }

  static net::awaitable<void> read_loop(std::shared_ptr<ClientSession> self, MpscSender<WsMessage> tx) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await detail::continued<void(boost::system::error_code, std::size_t)>(
          [&](auto h) { self->ws_.async_read(buffer, std::move(h)); }, kClientTuple);
      (void)n;
      if (ec) {
        WsMessage end;
        if (ec == bws::error::closed) {
          end.kind = WsMessage::Kind::close;
          end.close_code = static_cast<std::uint16_t>(self->ws_.reason().code);
          end.data = std::string(self->ws_.reason().reason.c_str());
        } else {
          end.kind = WsMessage::Kind::error;
          if (!stream_just_ended(ec)) end.data = ec.message();
        }
        self->set_end(end);
        (void)co_await tx.async_send(std::move(end));
        co_return;
      }
      WsMessage m;
      m.kind = self->ws_.got_binary() ? WsMessage::Kind::binary : WsMessage::Kind::text;
      m.data = beast::buffers_to_string(buffer.data());
      auto sent = co_await tx.async_send(std::move(m));
      if (!sent) co_return;  // nobody reads any more
    }
  }

  // On the strand, under the write lock.
  static net::awaitable<bool> write_steps(std::shared_ptr<ClientSession> self, Send kind, std::string data,
                                          std::uint16_t code, std::shared_ptr<void> keep) {
    auto& ws_ = self->ws_;
    co_await self->write_lock_.acquire();
    if (self->broken_) {
      self->write_lock_.release(self->strand_);
      co_return false;
    }
    self->arm_write_limit();
    boost::system::error_code ec;
    switch (kind) {
      case Send::text:
      case Send::binary: {
        ws_.binary(kind == Send::binary);
        auto [write_ec, n] = co_await detail::continued<void(boost::system::error_code, std::size_t)>(
            [&](auto h) { ws_.async_write(net::buffer(data), std::move(h)); }, kClientTuple);
        (void)n;
        ec = write_ec;
        break;
      }
      case Send::close: {
        auto [close_ec] =
            co_await ws_.async_close(bws::close_reason(static_cast<bws::close_code>(code), data), kClientTuple);
        ec = close_ec;
        break;
      }
    }
    self->disarm_write_limit();
    if (ec) self->broken_ = true;
    self->write_lock_.release(self->strand_);
    co_return !ec;
  }

  ClientStrand strand_;
  Ws ws_;
  detail::StrandLock write_lock_;
  const std::chrono::milliseconds write_limit_;
  net::steady_timer write_timer_;
  std::uint64_t write_round_ = 0;
  bool broken_ = false;  // a write failed or was cut: later writes fail at once
};

// The connection's strand: the caller's own when it runs on one (its writes
// then need no hand-over), else a new one of its executor.
ClientStrand client_strand(const net::any_io_executor& caller) {
  if (const auto* strand = caller.target<ClientStrand>()) return *strand;
  return net::make_strand(caller);
}

template <class Ws, class... Args>
net::awaitable<std::expected<std::shared_ptr<detail::WsClientSession>, WsHandshakeError>> open_session(
    WsUrl url, WsClientOptions options, Args&&... args) {
  const net::any_io_executor caller = co_await net::this_coro::executor;
  ClientStrand strand = client_strand(caller);
  auto attempt = std::make_shared<Attempt<Ws>>(strand, std::forward<Args>(args)...);
  auto done = co_await await_on(strand, handshake_steps<Ws>(attempt, std::move(url), options.connect_limit,
                                                            std::move(options.alpn), std::move(options.headers)));
  if (!done) co_return std::unexpected(std::move(done.error()));
  auto session = std::make_shared<ClientSession<Ws>>(strand, std::move(attempt->ws), options.write_limit);
  session->start(options.max_message_size);
  co_return session;
}

}  // namespace

struct WsClientConnection::Handle {
  using Send = detail::WsClientSession::Send;
  std::shared_ptr<detail::WsClientSession> session;
  explicit Handle(std::shared_ptr<detail::WsClientSession> s) : session(std::move(s)) {}
  // The reader may be waiting for room in a full inbox (its owner stopped
  // taking messages) rather than on the socket, where the abort reaches it:
  // closing the inbox ends that wait too, or the reader would hold the session
  // and its executor's work for ever.
  ~Handle() {
    session->inbox.close();
    session->abort();
  }
  // The handle is held until the write has been done or refused.
  static net::awaitable<bool> push(const std::shared_ptr<Handle>& self, Send kind, std::string data,
                                   std::uint16_t code) {
    return self->session->write(kind, std::move(data), code, self);
  }
};

net::awaitable<std::expected<WsClientConnection, WsHandshakeError>> WsClientConnection::connect(
    std::string url, WsClientOptions options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(WsHandshakeError{false, std::move(parsed.error())});
  for (const auto& [name, value] : options.headers)
    if (!is_sendable_header(name, value))
      co_return std::unexpected(WsHandshakeError{false, "the header " + name + " cannot be sent as it is"});
  std::expected<std::shared_ptr<detail::WsClientSession>, WsHandshakeError> session;
  if (parsed->tls) {
    session = co_await open_session<TlsWs>(std::move(*parsed), std::move(options), client_tls_context());
  } else {
    session = co_await open_session<PlainWs>(std::move(*parsed), std::move(options));
  }
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return WsClientConnection(std::make_shared<Handle>(std::move(*session)));
}

net::awaitable<WsMessage> WsClientConnection::receive() {
  auto& session = *handle_->session;
  auto got = co_await session.inbox.async_recv();
  if (got) co_return std::move(*got);
  if (got.error().code == ChannelErrc::cancelled) co_return WsMessage{WsMessage::Kind::error, "cancelled", 0};
  co_return session.end_or_error();
}

net::awaitable<WaitResult> WsClientConnection::wait_ready() {
  auto handle = handle_;
  co_return co_await handle->session->inbox.async_wait_ready();
}

std::optional<WsMessage> WsClientConnection::try_receive() {
  auto& session = *handle_->session;
  auto got = session.inbox.try_recv();
  if (got) return std::move(*got);
  if (got.error().code == ChannelErrc::empty) return std::nullopt;
  return session.end_or_error();
}

net::awaitable<bool> WsClientConnection::send_text(std::string text) {
  return Handle::push(handle_, Handle::Send::text, std::move(text), 0);
}
net::awaitable<bool> WsClientConnection::send_binary(std::string data) {
  return Handle::push(handle_, Handle::Send::binary, std::move(data), 0);
}
net::awaitable<bool> WsClientConnection::close(std::uint16_t code, std::string reason) {
  return Handle::push(handle_, Handle::Send::close, std::move(reason), code);
}
net::awaitable<bool> WsClientConnection::close_without_status() {
  return Handle::push(handle_, Handle::Send::close, std::string(), 0);
}
void WsClientConnection::abort() { handle_->session->abort(); }

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("the URL is not a ws:// or wss:// URL"));
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("the URL's IPv6 address is not closed"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("the URL's authority is malformed"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("the URL has no host"));
  out.host = std::string(host);
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected(std::string("the URL's port is not a port number"));
    out.port = static_cast<std::uint16_t>(value);
  }

  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.empty() ? std::string("/") : std::string(tail);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

net::awaitable<std::expected<void, WsHandshakeError>> websocket_handshake_once(std::string url,
                                                                               std::chrono::milliseconds limit) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(WsHandshakeError{false, std::move(parsed.error())});
  if (parsed->tls) co_return co_await run_attempt<TlsWs>(std::move(*parsed), limit, client_tls_context());
  co_return co_await run_attempt<PlainWs>(std::move(*parsed), limit);
}

}  // namespace kalvex::http
