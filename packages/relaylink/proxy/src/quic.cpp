// QUIC on ngtcp2. An endpoint owns one UDP socket and a strand; the
// connections on it (one for a dialler, any number for a listener) live on
// that strand, so ngtcp2 is only ever called from there. Packets are sent
// with non-blocking sends (a full socket buffer drops the packet, which
// QUIC's loss recovery resends), and one timer per connection drives
// ngtcp2's expiry.
#include "relaylink/proxy/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "kalvexcore-common/serialized.hpp"
#include "strand_io.hpp"
#include "tls_verify.hpp"

namespace relaylink::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using detail::Strand;
using detail::WaitList;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSendBufferLimit = 4u << 20;  // queued, unacknowledged bytes before write() waits
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// The secret stateless-reset tokens are derived from; one per process.
const std::array<uint8_t, 32>& reset_secret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    gnutls_rnd(GNUTLS_RND_KEY, s.data(), s.size());
    return s;
  }();
  return secret;
}

class Endpoint;
class QuicConn;

// The one stream of a connection as a stream connection (`quicConn`).
class QuicStream final : public Conn {
 public:
  explicit QuicStream(std::shared_ptr<QuicConn> c) : c_(std::move(c)) {}
  awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  awaitable<Result<void>> write(std::span<const std::byte> bytes) override;
  void set_read_deadline(Deadline d) override;
  void set_write_deadline(Deadline d) override;
  void close() override;
  std::string network() const override { return "quic"; }
  std::string local_address() const override;
  std::string remote_address() const override;
  asio::any_io_executor get_executor() const override;

 private:
  std::shared_ptr<QuicConn> c_;
};

class QuicConn final : public QuicConnection, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(std::shared_ptr<Endpoint> ep, bool client, const TlsConfig& tls);
  ~QuicConn() override;

  // Set up as dialler / as the listener's side of a client's first packet.
  Result<void> init_client(const udp::endpoint& local, const udp::endpoint& remote, std::chrono::milliseconds limit);
  Result<void> init_server(const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& hd);

  // On the strand.
  void on_packet(const uint8_t* data, std::size_t len, const udp::endpoint& from);
  void flush();
  void die(Error why);
  awaitable<Result<void>> wait_handshake(Context ctx);
  bool handshake_done() const { return handshake_done_; }
  const std::vector<std::string>& cids() const { return cids_; }

  // QuicConnection
  awaitable<Result<ConnPtr>> open_stream(Context ctx) override;
  awaitable<Result<ConnPtr>> accept_stream(std::chrono::milliseconds limit) override;
  void close(std::uint64_t code, std::string reason) override;
  bool is_closed() const override { return closed_flag_.load(); }
  std::string alpn() const override { return alpn_; }
  std::string local_address() const override { return local_text_; }
  std::string remote_address() const override { return remote_text_; }

  // The stream, for QuicStream (all on the strand).
  awaitable<Result<std::size_t>> stream_read(std::span<std::byte> buf);
  awaitable<Result<void>> stream_write(std::span<const std::byte> bytes);
  void stream_close_and_connection();
  detail::AtomicDeadline read_deadline, write_deadline;
  void wake() {
    readers_.notify_all();
    writers_.notify_all();
  }
  const Strand& strand() const;
  asio::any_io_executor executor() const;

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConn*>(ref->user_data)->conn_;
  }
  static QuicConn* self_of(void* user_data) { return static_cast<QuicConn*>(user_data); }

  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*) {
    auto* self = self_of(ud);
    if (self->stream_id_ < 0 && !self->client_ && ngtcp2_is_bidi_stream(id)) self->stream_id_ = id;
    if (id != self->stream_id_) {
      // Only the first stream is used; others get nothing and are given back their window.
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
      ngtcp2_conn_extend_max_offset(self->conn_, len);
      ngtcp2_conn_shutdown_stream(self->conn_, id, 0);
      return 0;
    }
    if (len > 0)
      self->recv_.push(std::vector<std::byte>(reinterpret_cast<const std::byte*>(data),
                                              reinterpret_cast<const std::byte*>(data) + len));
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->remote_fin_ = true;
    self->readers_.notify_all();
    self->accept_waiters_.notify_all();
    return 0;
  }
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    auto* self = self_of(ud);
    if (self->stream_id_ < 0 && !self->client_ && ngtcp2_is_bidi_stream(id)) self->stream_id_ = id;
    self->accept_waiters_.notify_all();
    return 0;
  }
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto* self = self_of(ud);
    if (id == self->stream_id_) self->ack(offset + len);
    return 0;
  }
  static int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* self = self_of(ud);
    if (id == self->stream_id_) {
      self->stream_closed_ = true;
      self->wake();
    }
    return 0;
  }
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    auto* self = self_of(ud);
    if (id == self->stream_id_) {
      self->stream_reset_ = true;
      self->wake();
    }
    return 0;
  }
  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    self_of(ud)->open_waiters_.notify_all();
    return 0;
  }
  static int on_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
    self_of(ud)->writers_.notify_all();
    return 0;
  }
  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    auto* self = self_of(ud);
    self->handshake_done_ = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) == 0)
      self->alpn_.assign(reinterpret_cast<char*>(proto.data), proto.size);
    self->handshake_waiters_.notify_all();
    return 0;
  }
  // The dialler counts the handshake done once the server confirmed it: in
  // TLS 1.3 the client finishes before the server has checked its certificate.
  static int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* self = self_of(ud);
    self->confirmed_ = true;
    self->handshake_waiters_.notify_all();
    return 0;
  }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

  void ack(uint64_t upto);
  void schedule_timer();
  Result<void> setup_tls(const TlsConfig& tls);
  Result<void> finish_init(const ngtcp2_cid& scid);
  ngtcp2_callbacks callbacks() const;
  void set_path(const udp::endpoint& local, const udp::endpoint& remote);
  void send(const uint8_t* data, std::size_t len);
  Error failure(int rv, const char* what);

  std::shared_ptr<Endpoint> ep_;
  const bool client_;
  std::shared_ptr<const TlsIdentity> identity_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  detail::PeerCheck check_;
  detail::SessionRef ref_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_path path_{};
  udp::endpoint remote_ep_;
  std::string local_text_, remote_text_, alpn_;
  std::vector<std::string> cids_;
  std::unique_ptr<asio::steady_timer> timer_;

  int64_t stream_id_ = -1;
  detail::RecvBuffer recv_;
  bool remote_fin_ = false, stream_closed_ = false, stream_reset_ = false;
  // Sent data stays in its chunk until acknowledged: ngtcp2 resends from it.
  struct Chunk {
    uint64_t offset;
    std::vector<std::byte> bytes;
  };
  std::deque<Chunk> chunks_;
  uint64_t queued_end_ = 0;   // stream offset after the last queued byte
  uint64_t sent_ = 0;         // passed to ngtcp2
  uint64_t acked_ = 0;
  bool fin_wanted_ = false, fin_sent_ = false;

  bool handshake_done_ = false;
  bool confirmed_ = false;
  bool handed_out_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  Error error_;
  WaitList handshake_waiters_, open_waiters_, accept_waiters_, readers_, writers_;
  friend class Endpoint;
};

// One UDP socket and the connections on it.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor ex, udp::socket socket, bool server, TlsConfig tls)
      : ex_(ex), strand_(ex), socket_(std::move(socket)), server_(server), tls_(std::move(tls)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    local_ = socket_.local_endpoint(ec);
  }

  const Strand& strand() const { return strand_; }
  asio::any_io_executor executor() const { return ex_; }
  const udp::endpoint& local() const { return local_; }
  const TlsConfig& tls() const { return tls_; }

  void start() { asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached); }

  void send_to(const uint8_t* data, std::size_t len, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);  // a full buffer drops it: QUIC resends
  }

  void add(const std::string& cid, std::shared_ptr<QuicConn> c) { conns_[cid] = std::move(c); }
  void remove_cid(const std::string& cid) { conns_.erase(cid); }
  void forget(QuicConn* c) {
    std::erase_if(conns_, [&](const auto& kv) { return kv.second.get() == c; });
    if (!server_ || (closing_ && conns_.empty())) shut();
  }

  // --- listener side ---
  awaitable<Result<QuicConnectionPtr>> accept_impl() {
    for (;;) {
      if (!ready_.empty()) {
        auto c = std::move(ready_.front());
        ready_.pop_front();
        co_return QuicConnectionPtr(c);
      }
      if (closing_) co_return fail(ErrorKind::Closed, "quic: server closed");
      if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "quic: accept cancelled");
      co_await accept_waiters_.wait();
    }
  }
  void handshake_finished(std::shared_ptr<QuicConn> c) {
    ready_.push_back(std::move(c));
    accept_waiters_.notify_all();
  }
  void close_listener() {
    if (closing_) return;
    closing_ = true;
    for (auto& c : ready_) c->close(0, "");
    ready_.clear();
    accept_waiters_.notify_all();
    // Connections not yet handed out are dropped; handed-out ones keep the socket.
    std::vector<std::shared_ptr<QuicConn>> pending;
    for (auto& [k, c] : conns_)
      if (!c->handshake_done()) pending.push_back(c);
    for (auto& c : pending) c->die({ErrorKind::Closed, "quic: server closed"});
    if (conns_.empty()) shut();
  }

 private:
  void shut() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  static awaitable<void> receive_loop(std::shared_ptr<Endpoint> self) { co_await self->receive_impl(); }
  awaitable<void> receive_impl() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open()) break;
        continue;  // e.g. ICMP unreachable surfacing as a refused read
      }
      dispatch(buf.data(), n, from);
    }
    auto conns = std::move(conns_);
    for (auto& [k, c] : conns) c->die({ErrorKind::Closed, "quic: socket closed"});
  }

  void dispatch(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
    if (auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen)); it != conns_.end()) {
      auto c = it->second;
      c->on_packet(data, len, from);
      return;
    }
    if (!server_ || closing_) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto c = std::make_shared<QuicConn>(shared_from_this(), false, tls_);
    if (!c->init_server(local_, from, hd)) return;
    add(cid_key(hd.dcid.data, hd.dcid.datalen), c);
    for (const auto& cid : c->cids()) add(cid, c);
    c->on_packet(data, len, from);
  }

  asio::any_io_executor ex_;
  Strand strand_;
  udp::socket socket_;
  const bool server_;
  TlsConfig tls_;
  udp::endpoint local_;
  std::map<std::string, std::shared_ptr<QuicConn>> conns_;
  std::deque<std::shared_ptr<QuicConn>> ready_;
  bool closing_ = false;
  WaitList accept_waiters_;
};

// --- QuicConn ------------------------------------------------------------

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, bool client, const TlsConfig& tls)
    : ep_(std::move(ep)), client_(client), identity_(tls.identity) {
  check_.client = client;
  check_.server_name = client ? tls.server_name : std::string();
  ref_.conn_ref.get_conn = &QuicConn::get_conn;
  ref_.conn_ref.user_data = this;
  ref_.check = &check_;
  timer_ = std::make_unique<asio::steady_timer>(ep_->strand());
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

const Strand& QuicConn::strand() const { return ep_->strand(); }
asio::any_io_executor QuicConn::executor() const { return ep_->executor(); }

Result<void> QuicConn::setup_tls(const TlsConfig& tls) {
  const unsigned flags = (client_ ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (gnutls_init(&tls_, flags) < 0) return fail(ErrorKind::Tls, "quic: tls init failed");
  const int rc = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                         : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rc != 0) return fail(ErrorKind::Tls, "quic: tls configure failed");
  if (gnutls_priority_set_direct(tls_, kQuicPriority, nullptr) < 0) return fail(ErrorKind::Tls, "quic: tls priority");
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, identity_->credentials());
  gnutls_session_set_ptr(tls_, &ref_);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : tls.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!protos.empty())
    gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                              client_ ? 0 : GNUTLS_ALPN_MANDATORY);
  if (client_) {
    if (!tls.server_name.empty()) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
  } else {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  }
  return {};
}

ngtcp2_callbacks QuicConn::callbacks() const {
  ngtcp2_callbacks cb{};
  if (client_) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = &QuicConn::on_extend_streams;
    cb.handshake_confirmed = &QuicConn::on_handshake_confirmed;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.stream_open = &QuicConn::on_stream_open;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = &QuicConn::on_new_cid;
  cb.remove_connection_id = &QuicConn::on_remove_cid;
  cb.recv_stream_data = &QuicConn::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicConn::on_acked;
  cb.stream_close = &QuicConn::on_stream_close;
  cb.stream_reset = &QuicConn::on_stream_reset;
  cb.extend_max_stream_data = &QuicConn::on_extend_stream_data;
  cb.handshake_completed = &QuicConn::on_handshake_completed;
  return cb;
}

int QuicConn::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  auto* self = self_of(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret().data(), reset_secret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto key = cid_key(cid->data, cid->datalen);
  self->cids_.push_back(key);
  if (!self->client_ && self->conn_) self->ep_->add(key, self->shared_from_this());
  return 0;
}

int QuicConn::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = self_of(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  std::erase(self->cids_, key);
  if (!self->client_) self->ep_->remove_cid(key);
  return 0;
}

void QuicConn::set_path(const udp::endpoint& local, const udp::endpoint& remote) {
  std::memcpy(&local_sa_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = local_len_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = remote_len_;
  remote_ep_ = remote;
  local_text_ = join_host_port(local.address().to_string(), std::to_string(local.port()));
  remote_text_ = join_host_port(remote.address().to_string(), std::to_string(remote.port()));
}

namespace {
void base_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = 24u << 20;
  s.max_stream_window = 16u << 20;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 1u << 20;
  p.initial_max_stream_data_bidi_remote = 1u << 20;
  p.initial_max_data = 4u << 20;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(kQuicIdleTimeout.count()) * NGTCP2_SECONDS;
}
}  // namespace

Result<void> QuicConn::finish_init(const ngtcp2_cid& scid) {
  if (auto r = setup_tls(ep_->tls()); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(kQuicKeepAlive.count()) * NGTCP2_SECONDS);
  cids_.push_back(cid_key(scid.data, scid.datalen));
  return {};
}

Result<void> QuicConn::init_client(const udp::endpoint& local, const udp::endpoint& remote,
                                   std::chrono::milliseconds limit) {
  set_path(local, remote);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  base_settings(settings, params);
  if (limit.count() > 0) settings.handshake_timeout = static_cast<ngtcp2_duration>(limit.count()) * NGTCP2_MILLISECONDS;
  const auto cb = callbacks();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0)
    return fail(ErrorKind::Quic, std::string("quic: ") + ngtcp2_strerror(rv));
  return finish_init(scid);
}

Result<void> QuicConn::init_server(const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& hd) {
  set_path(local, remote);
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  base_settings(settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret().data(),
                                               reset_secret().size(), &scid);
  const auto cb = callbacks();
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0)
    return fail(ErrorKind::Quic, std::string("quic: ") + ngtcp2_strerror(rv));
  return finish_init(scid);
}

Error QuicConn::failure(int rv, const char* what) {
  if (!check_.failure.empty()) return {ErrorKind::Tls, "quic: tls handshake: " + check_.failure};
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::string text = "quic: tls handshake failed";
    if (const auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0)
      text += std::string(" (alert: ") + gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) + ")";
    return {ErrorKind::Tls, text};
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return {ErrorKind::Timeout, "quic: handshake timed out"};
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return {ErrorKind::Timeout, "quic: idle time-out"};
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      return {ErrorKind::Eof, "quic: closed by the peer (application code " + std::to_string(ccerr.error_code) + ")"};
    std::string text = "quic: closed by the peer (transport code " + std::to_string(ccerr.error_code) + ")";
    if (ccerr.error_code >= 0x100 && ccerr.error_code < 0x200)
      text += std::string(" (tls alert: ") +
              gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100)) + ")";
    // Refused before the handshake was confirmed: the peer did not accept us.
    return {(client_ ? confirmed_ : handshake_done_) ? ErrorKind::Eof : ErrorKind::Tls, text};
  }
  return {ErrorKind::Quic, std::string("quic: ") + what + ": " + ngtcp2_strerror(rv)};
}

void QuicConn::on_packet(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (closed_) return;
  ngtcp2_pkt_info pi{};
  pi.ecn = NGTCP2_ECN_NOT_ECT;  // ECN is never read
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, now_ts()); rv != 0) {
    const auto why = failure(rv, "read");
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING && !ngtcp2_conn_is_in_closing_period(conn_)) {
      // Tell the other side why (a TLS alert during the handshake, say).
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      std::array<uint8_t, kMaxPacket> buf{};
      ngtcp2_pkt_info out{};
      const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &out, buf.data(), buf.size(), &ccerr, now_ts());
      if (n > 0) send(buf.data(), static_cast<std::size_t>(n));
    }
    die(why);
    return;
  }
  if (!client_ && handshake_done_ && !handed_out_) {
    handed_out_ = true;
    ep_->handshake_finished(shared_from_this());
  }
  flush();
}

void QuicConn::send(const uint8_t* data, std::size_t len) { ep_->send_to(data, len, remote_ep_); }

void QuicConn::flush() {
  if (closed_) return;
  std::array<uint8_t, kMaxPacket> buf{};
  bool skip_stream = false;
  for (int packets = 0; packets < 256; ++packets) {
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    uint64_t pos = sent_;
    const bool blocked_stream = skip_stream || stream_id_ < 0 || stream_closed_ || stream_reset_;
    if (!blocked_stream) {
      for (const auto& c : chunks_) {
        if (nvec == 16) break;
        const uint64_t end = c.offset + c.bytes.size();
        if (end <= pos) continue;
        const auto from = pos - c.offset;
        vec[nvec].base = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(c.bytes.data())) + from;
        vec[nvec].len = static_cast<size_t>(c.bytes.size() - from);
        pos = end;
        ++nvec;
      }
    }
    const bool fin = !blocked_stream && fin_wanted_ && !fin_sent_ && pos == queued_end_;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const int64_t sid = (!blocked_stream && (nvec > 0 || fin)) ? stream_id_ : -1;
    ngtcp2_ssize taken = -1;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf.data(), buf.size(), &taken, flags, sid,
                                             sid >= 0 ? vec : nullptr, sid >= 0 ? nvec : 0, now_ts());
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (taken > 0) sent_ += static_cast<uint64_t>(taken);
        if (fin && sent_ == queued_end_) fin_sent_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Nothing more of the stream fits now; send what else is due.
        skip_stream = true;
        continue;
      }
      die(failure(static_cast<int>(n), "write"));
      return;
    }
    if (taken > 0) sent_ += static_cast<uint64_t>(taken);
    if (fin && taken >= 0 && sent_ == queued_end_) fin_sent_ = true;
    if (n == 0) break;
    send(buf.data(), static_cast<std::size_t>(n));
  }
  writers_.notify_all();
  schedule_timer();
}

void QuicConn::schedule_timer() {
  if (closed_) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  const auto now = now_ts();
  const auto delay = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  timer_->expires_after(delay);
  timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    if (int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ts()); rv != 0) {
      self->die(self->failure(rv, "expiry"));
      return;
    }
    self->flush();
  });
}

void QuicConn::ack(uint64_t upto) {
  if (upto > acked_) acked_ = upto;
  while (!chunks_.empty() && chunks_.front().offset + chunks_.front().bytes.size() <= acked_) chunks_.pop_front();
  writers_.notify_all();
}

void QuicConn::die(Error why) {
  if (closed_) return;
  closed_ = true;
  closed_flag_ = true;
  error_ = std::move(why);
  timer_->cancel();
  handshake_waiters_.notify_all();
  open_waiters_.notify_all();
  accept_waiters_.notify_all();
  wake();
  ep_->forget(this);
}

void QuicConn::close(std::uint64_t code, std::string reason) {
  asio::post(ep_->strand(), [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->closed_) return;
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_application_error(&ccerr, code,
                                                        reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    std::array<uint8_t, kMaxPacket> buf{};
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(self->conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) self->send(buf.data(), static_cast<std::size_t>(n));
    self->die({ErrorKind::Closed, "quic: connection closed"});
  });
}

awaitable<Result<void>> QuicConn::wait_handshake(Context ctx) {
  auto cut = std::make_shared<bool>(false);
  auto reg = ctx.on_cancel([weak = weak_from_this(), cut] {
    if (auto self = weak.lock())
      asio::post(self->strand(), [self, cut] {
        *cut = true;
        self->handshake_waiters_.notify_all();
      });
  });
  while (!confirmed_ && !closed_ && !*cut) co_await handshake_waiters_.wait();
  if (*cut && !confirmed_) {
    close(0, "");
    co_return fail(ErrorKind::Cancelled, "quic dial: operation was canceled");
  }
  if (closed_) co_return std::unexpected(error_);
  co_return Result<void>{};
}

awaitable<Result<ConnPtr>> QuicConn::open_stream(Context ctx) {
  co_return co_await kalvex::await_on(
      strand(), [](std::shared_ptr<QuicConn> self, Context ctx) -> awaitable<Result<ConnPtr>> {
        auto cut = std::make_shared<bool>(false);
        auto reg = ctx.on_cancel([weak = self->weak_from_this(), cut] {
          if (auto s = weak.lock())
            asio::post(s->strand(), [s, cut] {
              *cut = true;
              s->open_waiters_.notify_all();
            });
        });
        for (;;) {
          if (self->closed_) co_return std::unexpected(self->error_);
          if (*cut) co_return fail(ErrorKind::Cancelled, "quic: open stream: operation was canceled");
          if (self->stream_id_ >= 0) co_return fail(ErrorKind::Quic, "quic: the stream is already open");
          int64_t id = -1;
          const int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
          if (rv == 0) {
            self->stream_id_ = id;
            co_return ConnPtr(std::make_shared<QuicStream>(self));
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return fail(ErrorKind::Quic, std::string("quic: open stream: ") + ngtcp2_strerror(rv));
          co_await self->open_waiters_.wait();
        }
      }(shared_from_this(), std::move(ctx)));
}

awaitable<Result<ConnPtr>> QuicConn::accept_stream(std::chrono::milliseconds limit) {
  co_return co_await kalvex::await_on(
      strand(), [](std::shared_ptr<QuicConn> self, std::chrono::milliseconds limit) -> awaitable<Result<ConnPtr>> {
        const auto until = Clock::now() + limit;
        for (;;) {
          if (self->stream_id_ >= 0) co_return ConnPtr(std::make_shared<QuicStream>(self));
          if (self->closed_) co_return std::unexpected(self->error_);
          if (Clock::now() >= until) co_return fail(ErrorKind::Timeout, "quic: no stream opened in time");
          co_await self->accept_waiters_.wait(until);
        }
      }(shared_from_this(), limit));
}

awaitable<Result<std::size_t>> QuicConn::stream_read(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t(0);
  for (;;) {
    if (recv_.size() > 0) {
      const auto n = recv_.take(buf);
      if (!closed_) {
        // The window reopens as the reader takes bytes.
        ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        flush();
      }
      co_return n;
    }
    if (remote_fin_) co_return fail(ErrorKind::Eof, "EOF");
    if (stream_reset_) co_return fail(ErrorKind::Reset, "quic: stream reset by the peer");
    if (closed_) co_return fail(error_.kind == ErrorKind::Closed ? ErrorKind::Closed : ErrorKind::Eof, error_.text);
    if (read_deadline.passed()) co_return fail(ErrorKind::Timeout, "i/o timeout");
    if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "read cancelled");
    co_await readers_.wait(read_deadline.get());
  }
}

awaitable<Result<void>> QuicConn::stream_write(std::span<const std::byte> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (closed_) co_return fail(ErrorKind::Closed, error_.text.empty() ? "quic: connection closed" : error_.text);
    if (fin_wanted_ || stream_reset_ || stream_closed_) co_return fail(ErrorKind::Closed, "quic: stream closed");
    if (write_deadline.passed()) co_return fail(ErrorKind::Timeout, "i/o timeout");
    if (queued_end_ - acked_ >= kSendBufferLimit) {
      if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "write cancelled");
      co_await writers_.wait(write_deadline.get());
      continue;
    }
    const auto n = std::min({bytes.size() - off, kChunk, static_cast<std::size_t>(kSendBufferLimit - (queued_end_ - acked_))});
    chunks_.push_back({queued_end_, std::vector<std::byte>(bytes.begin() + off, bytes.begin() + off + n)});
    queued_end_ += n;
    off += n;
    flush();
  }
  co_return Result<void>{};
}

void QuicConn::stream_close_and_connection() {
  if (closed_) return;
  if (stream_id_ >= 0 && !fin_wanted_) {
    fin_wanted_ = true;
    flush();
  }
  close(0, "");
}

// --- QuicStream ------------------------------------------------------------

awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::byte> buf) {
  co_return co_await kalvex::await_on(c_->strand(), c_->stream_read(buf));
}
awaitable<Result<void>> QuicStream::write(std::span<const std::byte> bytes) {
  co_return co_await kalvex::await_on(c_->strand(), c_->stream_write(bytes));
}
void QuicStream::set_read_deadline(Deadline d) {
  c_->read_deadline.set(d);
  asio::post(c_->strand(), [c = c_] { c->wake(); });
}
void QuicStream::set_write_deadline(Deadline d) {
  c_->write_deadline.set(d);
  asio::post(c_->strand(), [c = c_] { c->wake(); });
}
void QuicStream::close() {
  asio::post(c_->strand(), [c = c_] { c->stream_close_and_connection(); });
}
std::string QuicStream::local_address() const { return c_->local_address(); }
std::string QuicStream::remote_address() const { return c_->remote_address(); }
asio::any_io_executor QuicStream::get_executor() const { return c_->executor(); }

// --- listener ----------------------------------------------------------------

class QuicListenerImpl final : public QuicListener {
 public:
  explicit QuicListenerImpl(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~QuicListenerImpl() override { close(); }
  awaitable<Result<QuicConnectionPtr>> accept() override {
    co_return co_await kalvex::await_on(ep_->strand(), ep_->accept_impl());
  }
  void close() override {
    asio::post(ep_->strand(), [ep = ep_] { ep->close_listener(); });
  }
  std::uint16_t port() const override { return ep_->local().port(); }

 private:
  std::shared_ptr<Endpoint> ep_;
};

Result<udp::endpoint> resolve_numeric(const std::string& host, const std::string& port, bool wildcard_v6) {
  boost::system::error_code ec;
  unsigned long p = 0;
  try {
    p = port.empty() ? 0 : std::stoul(port);
  } catch (...) {
    return fail(ErrorKind::Config, "quic: bad port " + port);
  }
  if (p > 65535) return fail(ErrorKind::Config, "quic: bad port " + port);
  if (host.empty()) return udp::endpoint(wildcard_v6 ? udp::v6() : udp::v4(), static_cast<unsigned short>(p));
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(ErrorKind::Config, "quic: not an IP address: " + host);
  return udp::endpoint(addr, static_cast<unsigned short>(p));
}

}  // namespace

Result<std::shared_ptr<QuicListener>> QuicListener::listen(asio::any_io_executor ex, const std::string& address,
                                                           TlsConfig tls) {
  if (!tls.identity) return fail(ErrorKind::Config, "quic: no identity");
  auto hp = split_host_port(address);
  if (!hp) return std::unexpected(hp.error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  // Every interface: a dual-stack socket where IPv6 exists, else IPv4.
  for (bool v6 : {true, false}) {
    auto ep = resolve_numeric(hp->first, hp->second, v6);
    if (!ep) return std::unexpected(ep.error());
    socket.open(ep->protocol(), ec);
    if (ec) continue;
    if (v6 && hp->first.empty()) socket.set_option(asio::ip::v6_only(false), ec);
    socket.bind(*ep, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    socket.close(ignored);
    if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available) break;
    if (!hp->first.empty()) break;
  }
  if (ec) return fail(ErrorKind::Io, "listen udp " + address + ": " + ec.message());
  tls.server_name.clear();
  auto endpoint = std::make_shared<Endpoint>(ex, std::move(socket), true, std::move(tls));
  endpoint->start();
  return std::shared_ptr<QuicListener>(std::make_shared<QuicListenerImpl>(std::move(endpoint)));
}

awaitable<Result<QuicConnectionPtr>> dial_quic(Context ctx, std::string address, std::chrono::milliseconds limit,
                                               TlsConfig tls) {
  if (!tls.identity) co_return fail(ErrorKind::Config, "quic: no identity");
  auto hp = split_host_port(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto ex = co_await asio::this_coro::executor;
  tls.server_name = is_ip_literal(hp->first) ? std::string() : hp->first;
  // Names resolve first; the first address is dialled.
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return fail(ErrorKind::Io, "dial quic " + address + ": " + rec.message());
  const udp::endpoint remote = results.begin()->endpoint();
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return fail(ErrorKind::Io, "dial quic " + address + ": " + ec.message());
  const auto local = socket.local_endpoint(ec);
  try {
    auto endpoint = std::make_shared<Endpoint>(ex, std::move(socket), false, tls);
    auto conn = std::make_shared<QuicConn>(endpoint, true, tls);
    auto started = co_await kalvex::await_on(
        endpoint->strand(),
        [](std::shared_ptr<Endpoint> ep, std::shared_ptr<QuicConn> c, udp::endpoint local, udp::endpoint remote,
           std::chrono::milliseconds limit, Context ctx) -> awaitable<Result<void>> {
          if (auto r = c->init_client(local, remote, limit); !r) {
            ep->forget(c.get());
            co_return r;
          }
          for (const auto& cid : c->cids()) ep->add(cid, c);
          ep->start();
          c->flush();
          co_return co_await c->wait_handshake(std::move(ctx));
        }(endpoint, conn, local, remote, limit, ctx));
    if (!started) co_return std::unexpected(started.error());
    co_return QuicConnectionPtr(conn);
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Quic, std::string("quic dial: unexpected failure: ") + e.what());
  }
}

}  // namespace relaylink::proxy
