#include "cert.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace relaylink {

namespace {

// Nothing resolves under .invalid: a deployment names its relays.
constexpr const char* kDefaultServers =
    "relay-a.relaylink.invalid:45626,relay-b.relaylink.invalid:45626,relay-c.relaylink.invalid:45626";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

proxy::Result<std::string> read_setting_file(const char* name) {
  const auto path = env(name);
  if (path.empty()) return proxy::fail(proxy::ErrorKind::Config, std::string("identity setting ") + name + " is not set");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return proxy::fail(proxy::ErrorKind::Config,
                       std::string("identity setting ") + name + ": cannot read " + path + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const auto v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < 0) return fallback;
  return std::chrono::milliseconds(n);
}

}  // namespace

proxy::Result<IdentityPem> read_identity() {
  IdentityPem out;
  auto ca = read_setting_file("RELAYLINK_CA_FILE");
  if (!ca) return std::unexpected(ca.error());
  auto cert = read_setting_file("RELAYLINK_CERT_FILE");
  if (!cert) return std::unexpected(cert.error());
  auto key = read_setting_file("RELAYLINK_KEY_FILE");
  if (!key) return std::unexpected(key.error());
  return IdentityPem{std::move(*ca), std::move(*cert), std::move(*key)};
}

Settings read_settings() {
  Settings s;
  auto list = env("RELAYLINK_SERVERS");
  if (list.empty()) list = kDefaultServers;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) {
    const auto b = item.find_first_not_of(" \t");
    const auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) s.servers.push_back(item.substr(b, e - b + 1));
  }
  s.options.reconnect_pause = env_ms("RELAYLINK_RECONNECT_PAUSE_MS", s.options.reconnect_pause);
  s.options.io_limit = env_ms("RELAYLINK_IO_LIMIT_MS", s.options.io_limit);
  s.options.reject_linger = env_ms("RELAYLINK_REJECT_LINGER_MS", s.options.reject_linger);
  s.target_dial_limit = env_ms("RELAYLINK_TARGET_DIAL_MS", s.target_dial_limit);
  return s;
}

}  // namespace relaylink
