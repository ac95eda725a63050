#pragma once
// TLS 1.2 or 1.3 over TCP (GnuTLS), both directions, under the library's own
// CA and nothing else: the system's trust store is never consulted.
//
//   auto id = TlsIdentity::load(ca_pem, cert_pem, key_pem);   // once
//   TlsConfig tls{*id};                                         // copied per dial
//   auto conn = co_await dial_tcp(ctx, "relay.example:45626", 60s, tls);
//
// A client verifies the server's chain to the CA; when it dialled a host
// name it also demands that name (and the server-auth purpose) in the
// certificate. A server demands a client certificate from the CA.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relaylink/proxy/conn.hpp"
#include "relaylink/proxy/context.hpp"

namespace relaylink::proxy {

// The ALPN id offered and accepted on every TLS and QUIC connection.
inline constexpr std::string_view kAlpn = "morvel p2p peer";

// The trust anchor, the certificate and its RSA key (PKCS#1 or PKCS#8 PEM),
// loaded once and shared read-only by every connection.
class TlsIdentity {
 public:
  // "failed to append root CA" when the CA PEM holds no certificate,
  // "load client cert: <reason>" when the certificate or key cannot be used.
  static Result<std::shared_ptr<const TlsIdentity>> load(std::string_view ca_pem, std::string_view cert_pem,
                                                         std::string_view key_pem);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // The GnuTLS certificate credentials (gnutls_certificate_credentials_t).
  void* credentials() const { return credentials_; }

 private:
  TlsIdentity() = default;
  void* credentials_ = nullptr;
};

// TLS settings: built once, copied for every connection.
struct TlsConfig {
  TlsConfig() = default;
  explicit TlsConfig(std::shared_ptr<const TlsIdentity> id) : identity(std::move(id)) {}

  std::shared_ptr<const TlsIdentity> identity;
  std::vector<std::string> alpn{std::string(kAlpn)};
  // The name the server's certificate must carry; empty for a server dialled
  // by IP literal, which is then checked against the CA chain alone.
  std::string server_name;
};

class TlsConn : public Conn {
 public:
  virtual std::string alpn() const = 0;         // the negotiated protocol, "" when none
  virtual std::string tls_version() const = 0;  // "TLS1.2", "TLS1.3"
};
using TlsConnPtr = std::shared_ptr<TlsConn>;

// The client handshake on a connected socket. With a positive limit the
// handshake gets that long and then fails with Error::timeout_error(); the
// socket is closed on any failure. Cancelling `ctx` cuts it short.
boost::asio::awaitable<Result<TlsConnPtr>> handshake_tls(boost::asio::ip::tcp::socket socket, TlsConfig tls,
                                                         std::chrono::milliseconds limit, Context ctx = {});

// The server handshake: a certificate from the CA is required of the peer.
boost::asio::awaitable<Result<TlsConnPtr>> accept_tls(boost::asio::ip::tcp::socket socket, TlsConfig tls,
                                                      std::chrono::milliseconds limit);

// `dialTCP`: connect within `limit`, then the handshake within `limit`; a host
// name becomes the server name, an IP literal leaves it empty.
boost::asio::awaitable<Result<TlsConnPtr>> dial_tcp(Context ctx, std::string address, std::chrono::milliseconds limit,
                                                    TlsConfig tls);

}  // namespace relaylink::proxy
