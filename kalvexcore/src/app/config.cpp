#include "kalvexcore/config.hpp"

#include <openssl/evp.h>

#include <charconv>

namespace kalvex::app {
namespace {

bool is_ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

bool is_unspecified_host(std::string_view host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

}  // namespace

std::string AppConfig::socket_addr() const { return host + ":" + std::to_string(port); }

std::filesystem::path AppConfig::database_path() const { return data_dir / "kalvex-backend.db"; }

std::string AppConfig::local_base_url() const {
  if (is_unspecified_host(host)) return "http://" + url_authority("127.0.0.1", port);
  return "http://" + url_authority(host, port);
}

std::string url_authority(std::string_view host, std::uint16_t port) {
  std::string out;
  const bool bracket = is_ipv6_literal(host) && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::expected<SocketAddrParts, std::string> split_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected("invalid socket address: " + std::string(text));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The port follows the last colon, so a bare IPv6 host ("::1:25808")
    // keeps all of its own colons.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address: " + std::string(text));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (host.empty() || port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      value > 65535)
    return std::unexpected("invalid socket address: " + std::string(text));
  return SocketAddrParts{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace config {

std::string encryption_key_label() {
  // Fixed for the life of every data directory: secrets stored under one
  // label cannot be read under another.
  std::string label = "kalvexcore";
  label += ":secret-store";
  label += ":v1";
  return label;
}

EncryptionKey derive_encryption_key(std::string_view secret) {
  EncryptionKey key{};
  const std::string label = encryption_key_label();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, label.data(), label.size()) == 1 &&
                  EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, key.data(), &len) == 1 && len == key.size();
  EVP_MD_CTX_free(ctx);
  // SHA-256 on memory has no failure mode short of the library being
  // unusable; carrying on with a zero key would encrypt under a known key.
  if (!ok) std::abort();
  return key;
}

}  // namespace config

}  // namespace kalvex::app
