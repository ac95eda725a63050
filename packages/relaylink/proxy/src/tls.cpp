// TLS on TCP with GnuTLS driven from memory: GnuTLS reads the bytes this
// connection has received and writes into a buffer that the connection then
// sends, so every wait happens in a coroutine on the connection's strand and
// GnuTLS itself never blocks.
#include "relaylink/proxy/tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>

#include "kalvexcore-common/serialized.hpp"
#include "relaylink/proxy/tcp.hpp"
#include "strand_io.hpp"
#include "tls_verify.hpp"

namespace relaylink::proxy {

namespace asio = boost::asio;
using asio::awaitable;

// --- identity ------------------------------------------------------------

Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::load(std::string_view ca_pem, std::string_view cert_pem,
                                                             std::string_view key_pem) {
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) < 0) return fail(ErrorKind::Config, "failed to allocate credentials");
  id->credentials_ = cred;
  auto datum = [](std::string_view s) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
  };
  const auto ca = datum(ca_pem);
  if (ca_pem.empty() || gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM) <= 0)
    return fail(ErrorKind::Config, "failed to append root CA");
  const auto cert = datum(cert_pem), key = datum(key_pem);
  if (const int rc = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0)
    return fail(ErrorKind::Config, std::string("load client cert: ") + gnutls_strerror(rc));
  gnutls_certificate_set_verify_function(cred, detail::verify_peer);
  return std::shared_ptr<const TlsIdentity>(std::move(id));
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

namespace detail {

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->check) return GNUTLS_E_CERTIFICATE_ERROR;
  PeerCheck* check = ref->check;
  gnutls_typed_vdata_st data[2]{};
  unsigned n = 0;
  if (check->client) {
    // A name was dialled: it and the server purpose are demanded. An IP
    // literal is a peer presenting the shared client certificate: its chain
    // to the CA is the whole check.
    if (!check->server_name.empty()) {
      data[n].type = GNUTLS_DT_DNS_HOSTNAME;
      data[n++].data = reinterpret_cast<unsigned char*>(check->server_name.data());
      data[n].type = GNUTLS_DT_KEY_PURPOSE_OID;
      data[n++].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    }
  } else {
    data[n].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[n++].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  }
  unsigned status = 0;
  const int rc = gnutls_certificate_verify_peers(session, data, n, &status);
  if (rc < 0) {
    check->failure = std::string("certificate verification failed: ") + gnutls_strerror(rc);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (status != 0) {
    gnutls_datum_t text{};
    gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session), &text, 0);
    check->failure = "certificate verification failed: " + std::string(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

}  // namespace detail

// --- connection ------------------------------------------------------------

namespace {

constexpr std::size_t kRawRead = 64 * 1024;
constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kFlushAt = 256 * 1024;

class TlsConnImpl final : public TlsConn, public std::enable_shared_from_this<TlsConnImpl> {
 public:
  TlsConnImpl(asio::ip::tcp::socket&& socket, const TlsConfig& tls, bool client)
      : io_(detail::Strand(socket.get_executor()), std::move(socket)), identity_(tls.identity) {
    check_.client = client;
    check_.server_name = tls.server_name;
    boost::system::error_code ec;
    local_ = detail::endpoint_text(io_.socket().local_endpoint(ec));
    remote_ = detail::endpoint_text(io_.socket().remote_endpoint(ec));
    io_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    gnutls_init(&session_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NONBLOCK);
    gnutls_handshake_set_timeout(session_, 0);
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, identity_->credentials());
    ref_.check = &check_;
    gnutls_session_set_ptr(session_, &ref_);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsConnImpl::push);
    gnutls_transport_set_pull_function(session_, &TlsConnImpl::pull);
    gnutls_transport_set_pull_timeout_function(session_, &TlsConnImpl::pull_timeout);
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : tls.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if (!protos.empty()) gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (client) {
      if (!tls.server_name.empty())
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    } else {
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    }
  }
  ~TlsConnImpl() override { gnutls_deinit(session_); }

  // Runs the handshake on the strand; `limit` bounds it, `ctx` cuts it.
  awaitable<Result<void>> handshake(std::chrono::milliseconds limit, Context ctx) {
    co_return co_await kalvex::await_on(io_.strand(), handshake_impl(limit, std::move(ctx)));
  }

  awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (io_.strand().running_in_this_thread()) co_return co_await read_impl(buf);
    co_return co_await kalvex::await_on(io_.strand(), read_impl(buf));
  }
  awaitable<Result<void>> write(std::span<const std::byte> bytes) override {
    if (io_.strand().running_in_this_thread()) co_return co_await write_impl(bytes);
    co_return co_await kalvex::await_on(io_.strand(), write_impl(bytes));
  }
  const detail::Strand* strand() const override { return &io_.strand(); }
  void set_read_deadline(Deadline d) override { io_.set_read_deadline(shared_from_this(), d); }
  void set_write_deadline(Deadline d) override { io_.set_write_deadline(shared_from_this(), d); }
  void close() override {
    asio::post(io_.strand(), [self = shared_from_this()] { self->close_on_strand(); });
  }
  std::string network() const override { return "tcp"; }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  asio::any_io_executor get_executor() const override { return io_.strand().get_inner_executor(); }
  std::string alpn() const override { return alpn_; }
  std::string tls_version() const override { return version_; }

 private:
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* self = static_cast<TlsConnImpl*>(p);
    const auto* b = static_cast<const std::byte*>(data);
    self->out_.insert(self->out_.end(), b, b + len);
    return static_cast<ssize_t>(len);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* self = static_cast<TlsConnImpl*>(p);
    if (self->in_pos_ == self->in_end_) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    const auto n = std::min(len, self->in_end_ - self->in_pos_);
    std::memcpy(data, self->in_.data() + self->in_pos_, n);
    self->in_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* self = static_cast<TlsConnImpl*>(p);
    if (self->in_pos_ < self->in_end_) return 1;
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }

  // More raw bytes for GnuTLS.
  awaitable<Result<void>> fill() {
    if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
    if (in_end_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_, in_pos_ = 0;
    }
    auto n = co_await io_.read_some(std::span(in_).subspan(in_end_));
    if (!n) co_return std::unexpected(n.error());
    in_end_ += *n;
    co_return Result<void>{};
  }

  // Sends what GnuTLS has written; one flusher at a time, and a caller that
  // waited for another finds its bytes sent by it.
  awaitable<Result<void>> flush() {
    while (flushing_) co_await flush_waiters_.wait();
    if (write_error_) co_return std::unexpected(*write_error_);
    flushing_ = true;
    Result<void> r;
    while (!out_.empty() && r) {
      std::vector<std::byte> chunk;
      chunk.swap(out_);
      r = co_await io_.write_all(chunk);
    }
    if (!r) write_error_ = r.error();
    flushing_ = false;
    flush_waiters_.notify_all();
    co_return r;
  }
  void flush_later() {
    if (out_.empty() || flushing_) return;
    asio::co_spawn(io_.strand(), [](std::shared_ptr<TlsConnImpl> self) -> awaitable<void> { co_await self->flush(); }(shared_from_this()),
                   asio::detached);
  }

  awaitable<Result<void>> handshake_impl(std::chrono::milliseconds limit, Context ctx) {
    if (limit.count() > 0) {
      io_.set_read_deadline(shared_from_this(), Clock::now() + limit);
      io_.set_write_deadline(shared_from_this(), Clock::now() + limit);
    }
    auto cut = std::make_shared<bool>(false);
    auto reg = ctx.on_cancel([weak = weak_from_this(), cut] {
      if (auto self = weak.lock())
        asio::post(self->io_.strand(), [self, cut] {
          *cut = true;
          self->io_.close();
        });
    });
    auto r = co_await run_handshake();
    reg = {};
    if (!r) {
      io_.close();
      if (*cut || ctx.cancelled()) co_return fail(ErrorKind::Cancelled, "tls handshake: operation was canceled");
      if (r.error().kind == ErrorKind::Timeout) co_return fail(Error::timeout_error());
      co_return r;
    }
    if (limit.count() > 0) {
      io_.set_read_deadline(shared_from_this(), std::nullopt);
      io_.set_write_deadline(shared_from_this(), std::nullopt);
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0)
      alpn_.assign(reinterpret_cast<char*>(proto.data), proto.size);
    if (const char* v = gnutls_protocol_get_name(gnutls_protocol_get_version(session_))) version_ = v;
    co_return Result<void>{};
  }

  awaitable<Result<void>> run_handshake() {
    for (;;) {
      const int rc = gnutls_handshake(session_);
      if (!out_.empty()) {
        if (auto f = co_await flush(); !f) co_return f;
      }
      if (rc == 0) co_return Result<void>{};
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        if (auto r = co_await fill(); !r) {
          if (r.error().kind == ErrorKind::Eof) co_return fail(ErrorKind::Tls, "tls handshake: the peer closed the connection");
          co_return r;
        }
        continue;
      }
      if (gnutls_error_is_fatal(rc) == 0) continue;  // a warning alert
      std::string text = std::string("tls handshake: ") + gnutls_strerror(rc);
      if (!check_.failure.empty()) text += " (" + check_.failure + ")";
      if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
        text += std::string(" (alert: ") + gnutls_alert_get_name(gnutls_alert_get(session_)) + ")";
      co_return fail(ErrorKind::Tls, std::move(text));
    }
  }

  awaitable<Result<std::size_t>> read_impl(std::span<std::byte> buf) {
    if (buf.empty()) co_return std::size_t(0);
    for (;;) {
      if (closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
      std::size_t got = 0;
      ssize_t rc = 0;
      // Several records at once while whole ones are at hand.
      while (got < buf.size()) {
        rc = gnutls_record_recv(session_, buf.data() + got, buf.size() - got);
        if (rc <= 0) break;
        got += static_cast<std::size_t>(rc);
        if (gnutls_record_check_pending(session_) == 0 && in_pos_ == in_end_) break;
      }
      flush_later();
      if (got > 0) co_return got;
      if (rc == 0 || rc == GNUTLS_E_PREMATURE_TERMINATION) co_return fail(ErrorKind::Eof, "EOF");
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_REHANDSHAKE ||
          gnutls_error_is_fatal(static_cast<int>(rc)) == 0) {
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
          if (auto r = co_await fill(); !r) {
            if (closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
            co_return std::unexpected(r.error());
          }
        }
        continue;
      }
      co_return fail(ErrorKind::Tls, std::string("tls: ") + gnutls_strerror(static_cast<int>(rc)));
    }
  }

  awaitable<Result<void>> write_impl(std::span<const std::byte> bytes) {
    if (closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
    if (io_.write_deadline() && *io_.write_deadline() <= Clock::now()) co_return fail(ErrorKind::Timeout, "i/o timeout");
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t rc = gnutls_record_send(session_, bytes.data() + off, std::min(bytes.size() - off, kRecord));
      if (rc < 0) {
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
        co_return fail(ErrorKind::Tls, std::string("tls: ") + gnutls_strerror(static_cast<int>(rc)));
      }
      off += static_cast<std::size_t>(rc);
      if (out_.size() >= kFlushAt) {
        if (auto f = co_await flush(); !f) co_return f;
      }
    }
    auto f = co_await flush();
    if (!f && closed_) co_return fail(ErrorKind::Closed, "use of closed network connection");
    co_return f;
  }

  // Sends close_notify when it can within a second, then closes the socket;
  // waiting operations fail at once.
  void close_on_strand() {
    if (closed_) return;
    closed_ = true;
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    if (out_.empty() || flushing_) {
      io_.close();
      return;
    }
    io_.set_write_deadline(shared_from_this(), Clock::now() + std::chrono::seconds(1));
    io_.cancel_read();
    asio::co_spawn(
        io_.strand(),
        [](std::shared_ptr<TlsConnImpl> self) -> awaitable<void> {
          co_await self->flush();
          self->io_.close();
        }(shared_from_this()),
        asio::detached);
  }

  detail::SocketIo io_;
  std::shared_ptr<const TlsIdentity> identity_;
  gnutls_session_t session_ = nullptr;
  detail::PeerCheck check_;
  detail::SessionRef ref_;
  std::vector<std::byte> in_ = std::vector<std::byte>(kRawRead);
  std::size_t in_pos_ = 0, in_end_ = 0;
  std::vector<std::byte> out_;
  bool flushing_ = false;
  std::optional<Error> write_error_;
  detail::WaitList flush_waiters_;
  bool closed_ = false;
  std::string local_, remote_, alpn_, version_;
};

}  // namespace

awaitable<Result<TlsConnPtr>> handshake_tls(asio::ip::tcp::socket socket, TlsConfig tls, std::chrono::milliseconds limit,
                                            Context ctx) {
  if (!tls.identity) co_return fail(ErrorKind::Config, "tls: no identity");
  auto conn = std::make_shared<TlsConnImpl>(std::move(socket), tls, true);
  if (auto r = co_await conn->handshake(limit, std::move(ctx)); !r) co_return std::unexpected(r.error());
  co_return TlsConnPtr(conn);
}

awaitable<Result<TlsConnPtr>> accept_tls(asio::ip::tcp::socket socket, TlsConfig tls, std::chrono::milliseconds limit) {
  if (!tls.identity) co_return fail(ErrorKind::Config, "tls: no identity");
  tls.server_name.clear();
  auto conn = std::make_shared<TlsConnImpl>(std::move(socket), tls, false);
  if (auto r = co_await conn->handshake(limit, Context{}); !r) co_return std::unexpected(r.error());
  co_return TlsConnPtr(conn);
}

awaitable<Result<TlsConnPtr>> dial_tcp(Context ctx, std::string address, std::chrono::milliseconds limit, TlsConfig tls) {
  auto hp = split_host_port(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto socket = co_await connect_tcp(ctx, address, limit);
  if (!socket) co_return std::unexpected(socket.error());
  tls.server_name = is_ip_literal(hp->first) ? std::string() : hp->first;
  co_return co_await handshake_tls(std::move(*socket), std::move(tls), limit, std::move(ctx));
}

}  // namespace relaylink::proxy
