#pragma once
// The certificate check both TLS transports install on the shared
// credentials. GnuTLS's session pointer holds a SessionRef: ngtcp2's crypto
// layer reads its first member (so it must stay first, in a standard-layout
// struct), the check reads the second.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string>

namespace relaylink::proxy::detail {

struct PeerCheck {
  bool client = true;
  std::string server_name;  // empty: the CA chain alone
  std::string failure;      // why the check refused, for the handshake's error
};

struct SessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  PeerCheck* check = nullptr;
};
static_assert(std::is_standard_layout_v<SessionRef>);

int verify_peer(gnutls_session_t session);

}  // namespace relaylink::proxy::detail
