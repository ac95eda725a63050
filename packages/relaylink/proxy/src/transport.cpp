#include "relaylink/proxy/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <regex>

#include "relaylink/proxy/log.hpp"
#include "relaylink/proxy/quic.hpp"
#include "strand_io.hpp"

namespace relaylink::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

awaitable<Result<mux::SessionPtr>> dial_session(Context ctx, RawAddr address, std::chrono::milliseconds limit,
                                                TlsConfig tls) {
  if (address.network == "tcp") {
    auto conn = co_await dial_tcp(ctx, address.address, limit, std::move(tls));
    if (!conn) co_return std::unexpected(conn.error());
    (*conn)->set_deadline(std::nullopt);
    co_return mux::Session::client(*conn);
  }
  if (address.network == "udp") {
    auto quic = co_await dial_quic(ctx, address.address, limit, std::move(tls));
    if (!quic) co_return std::unexpected(quic.error());
    auto stream = co_await (*quic)->open_stream(ctx);
    if (!stream) {
      (*quic)->close(0, "");
      co_return std::unexpected(stream.error());
    }
    (*stream)->set_deadline(std::nullopt);
    co_return mux::Session::client(*stream);
  }
  co_return fail(ErrorKind::Config, "unknown network " + address.network);
}

namespace {

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::any_io_executor ex, tcp::acceptor acceptor, QuicListenerPtr quic, TlsConfig tls,
               ConnHandler handler, ListenerOptions options)
      : ex_(ex),
        strand_(ex),
        acceptor_(std::move(acceptor)),
        quic_(std::move(quic)),
        tls_(std::move(tls)),
        handler_(std::move(handler)),
        options_(std::move(options)) {
    boost::system::error_code ec;
    const auto ep = acceptor_.local_endpoint(ec);
    port_ = ep.port();
    address_ = join_host_port(ep.address().to_string(), std::to_string(port_));
  }

  void start() {
    asio::co_spawn(strand_, accept_tcp(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, accept_quic(shared_from_this()), asio::detached);
  }

  std::string addr() const override { return address_; }
  std::uint16_t port() const override { return port_; }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    quic_->close();
  }

 private:
  static awaitable<void> accept_tcp(std::shared_ptr<ListenerImpl> self) {
    for (;;) {
      log::debug("for loop begin");
      tcp::socket socket(self->ex_);
      auto [ec] = co_await self->acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->closed_ || !self->acceptor_.is_open()) {
          log::debug("listener closed error", {{"err", ec.message()}});
          co_return;
        }
        log::error("accept connection error", {{"err", ec.message()}});
        // Out of descriptors, say: do not spin while it lasts.
        asio::steady_timer pause(self->strand_, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(self->ex_, serve_tcp(self, std::move(socket)), asio::detached);
    }
  }

  static awaitable<void> serve_tcp(std::shared_ptr<ListenerImpl> self, tcp::socket socket) {
    // A peer without a certificate from the CA fails here and gets no session.
    auto conn = co_await accept_tls(std::move(socket), self->tls_, self->options_.handshake_limit);
    if (!conn) co_return;
    co_await self->handler_("tcp", *conn);
  }

  static awaitable<void> accept_quic(std::shared_ptr<ListenerImpl> self) {
    for (;;) {
      log::debug("for loop begin");
      auto conn = co_await self->quic_->accept();
      if (!conn) {
        if (conn.error().kind == ErrorKind::Closed) {
          log::debug("listener closed error", {{"err", conn.error().text}});
          co_return;
        }
        log::error("accept connection error", {{"err", conn.error().text}});
        continue;
      }
      asio::co_spawn(self->ex_, serve_quic(self, std::move(*conn)), asio::detached);
    }
  }

  static awaitable<void> serve_quic(std::shared_ptr<ListenerImpl> self, QuicConnectionPtr conn) {
    auto stream = co_await conn->accept_stream(self->options_.first_stream_limit);
    if (!stream) {
      conn->close(0, "");
      log::error("accept stream error", {{"err", stream.error().text}});
      co_return;
    }
    co_await self->handler_("quic", *stream);
  }

  asio::any_io_executor ex_;
  detail::Strand strand_;
  tcp::acceptor acceptor_;
  QuicListenerPtr quic_;
  TlsConfig tls_;
  ConnHandler handler_;
  ListenerOptions options_;
  std::uint16_t port_ = 0;
  std::string address_;
  bool closed_ = false;
};

// TCP on every interface (dual-stack where IPv6 exists) at `port`.
Result<tcp::acceptor> listen_tcp(asio::any_io_executor ex, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  for (bool v6 : {true, false}) {
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port);
    } else {
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(ErrorKind::Config, "listen tcp: not an IP address: " + host);
      ep = tcp::endpoint(addr, port);
    }
    tcp::acceptor a(ex);
    a.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return a;
    if (!host.empty() || !v6) break;
  }
  return fail(ErrorKind::Io, "listen tcp :" + std::to_string(port) + ": " + ec.message());
}

}  // namespace

Result<ListenerPtr> new_listener(asio::any_io_executor ex, const std::string& address, TlsConfig tls,
                                 ConnHandler handler, ListenerOptions options) {
  auto hp = split_host_port(address);
  if (!hp) return std::unexpected(hp.error());
  const bool system_chosen = std::regex_match(hp->second, std::regex("^$|^0*$"));
  unsigned long wanted = 0;
  if (!system_chosen) {
    try {
      wanted = std::stoul(hp->second);
    } catch (...) {
      wanted = 65536;
    }
    if (wanted > 65535) return fail(ErrorKind::Config, "listen: bad port " + hp->second);
  }
  tls.server_name.clear();
  for (int retries = 0;; ++retries) {
    auto acceptor = listen_tcp(ex, hp->first, static_cast<std::uint16_t>(wanted));
    if (!acceptor) {
      log::error("create listener error", {{"err", acceptor.error().text}});
      return std::unexpected(acceptor.error());
    }
    boost::system::error_code ec;
    const auto port = acceptor->local_endpoint(ec).port();
    if (options.before_quic_listen) options.before_quic_listen(port);
    auto quic = QuicListener::listen(ex, join_host_port(hp->first, std::to_string(port)), tls);
    if (!quic) {
      log::error("create listener error", {{"err", quic.error().text}});
      acceptor->close(ec);
      if (system_chosen && retries < 20) continue;
      return std::unexpected(quic.error());
    }
    auto l = std::make_shared<ListenerImpl>(ex, std::move(*acceptor), std::move(*quic), tls, std::move(handler),
                                            std::move(options));
    l->start();
    return ListenerPtr(l);
  }
}

}  // namespace relaylink::proxy
