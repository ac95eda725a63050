#pragma once
// The deployment's settings, read from the environment by relaylink_init:
// the TLS identity (three PEM files; no key material is built in), the relay
// list and the limits. See the package README for the names.
#include <string>
#include <vector>

#include "relaylink/proxy/error.hpp"
#include "relaylink/proxy/proxy_client.hpp"

namespace relaylink {

struct IdentityPem {
  std::string ca, cert, key;
};

// The three PEM texts; a setting that is unset or unreadable fails with a
// text that names it.
proxy::Result<IdentityPem> read_identity();

struct Settings {
  std::vector<std::string> servers;
  proxy::ClientOptions options;
  std::chrono::milliseconds target_dial_limit{std::chrono::seconds(60)};
};
// Unset or unusable values take the defaults.
Settings read_settings();

}  // namespace relaylink
