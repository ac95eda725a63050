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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>
#include <memory>

#include "kalvexcore-common/serialized.hpp"

namespace kalvex::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using ClientStrand = net::strand<net::any_io_executor>;
using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;
using HandshakeResult = std::expected<void, WsHandshakeError>;
constexpr auto kClientTuple = net::as_tuple(net::use_awaitable);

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

// Runs on the attempt's strand: the timer's handler and every step
// alternate there, so a step sees `timed_out` as the handler left it.
template <class Ws>
net::awaitable<HandshakeResult> handshake_steps(std::shared_ptr<Attempt<Ws>> a, WsUrl url,
                                                std::chrono::milliseconds limit) {
  a->timer.expires_after(limit);
  a->timer.async_wait([a](const boost::system::error_code& ec) {
    if (ec) return;  // the attempt ended first
    a->timed_out = true;
    a->resolver.cancel();
    beast::get_lowest_layer(a->ws).close();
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

  auto [resolve_ec, endpoints] = co_await a->resolver.async_resolve(url.host, std::to_string(url.port), kClientTuple);
  if (resolve_ec || a->timed_out) co_return outcome(resolve_ec);
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(a->ws).async_connect(endpoints, kClientTuple);
  (void)endpoint;
  if (connect_ec || a->timed_out) co_return outcome(connect_ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = a->ws.next_layer();
    boost::system::error_code address_ec;
    (void)net::ip::make_address(url.host, address_ec);
    // Name the server for virtual hosting, unless the URL gives an address.
    if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return failed(boost::system::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
    }
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    auto [tls_ec] = co_await tls.async_handshake(net::ssl::stream_base::client, kClientTuple);
    if (tls_ec || a->timed_out) co_return outcome(tls_ec);
  }

  auto [upgrade_ec] = co_await a->ws.async_handshake(url.host_header, url.target, kClientTuple);
  co_return outcome(upgrade_ec);
}

template <class Ws, class... Args>
net::awaitable<HandshakeResult> run_attempt(WsUrl url, std::chrono::milliseconds limit, Args&&... args) {
  ClientStrand strand = net::make_strand(co_await net::this_coro::executor);
  auto attempt = std::make_shared<Attempt<Ws>>(strand, std::forward<Args>(args)...);
  co_return co_await await_on(strand, handshake_steps<Ws>(attempt, std::move(url), limit));
}

}  // namespace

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
