#pragma once
// The server configuration and what is derived from it: the bind address
// text, the database file, the base URL that local clients and agent
// processes use, and the key under which stored secrets are encrypted.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalvex::app {

// The server configuration taken from the command line. After binding, port
// holds the port actually bound.
struct AppConfig {
  std::string host;
  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path work_dir;
  // Where the log files are written (--log-dir, else <data-dir>/logs).
  std::filesystem::path log_dir;
  std::string app_version;
  bool local = false;
  // Local mode admits the opaque Origin "null" (KALVEX_LOCAL_ALLOW_NULL_ORIGIN
  // is "1" or "true"), for a desktop shell that can send nothing else.
  bool allow_null_origin = false;
  bool dump_prompts = false;
  bool recover_corrupted_database = false;

  // "host:port" exactly as configured, without brackets around an IPv6 host
  // ("127.0.0.1:25808", "::1:25808"); read it back with split_socket_addr.
  std::string socket_addr() const;
  // data_dir / "kalvex-backend.db"
  std::filesystem::path database_path() const;
  // "http://host:port" for clients on this machine. The unspecified hosts
  // ("0.0.0.0", "::") become 127.0.0.1; an IPv6 host is put in brackets
  // ("http://[::1]:3000"), since a URL cannot carry it bare.
  std::string local_base_url() const;
};

struct SocketAddrParts {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddrParts&, const SocketAddrParts&) = default;
};

// Splits a bind address text at the colon before the port. Takes the bare
// form socket_addr writes ("::1:25808": the port follows the last colon),
// the bracketed form ("[::1]:25808"), IPv4 and names ("localhost:80").
std::expected<SocketAddrParts, std::string> split_socket_addr(std::string_view text);

// "host:port" for URLs and log lines: an IPv6 host in brackets.
std::string url_authority(std::string_view host, std::uint16_t port);

namespace config {

inline constexpr std::size_t kEncryptionKeyLength = 32;
using EncryptionKey = std::array<std::uint8_t, kEncryptionKeyLength>;

// The label hashed in front of the secret; 26 ASCII bytes.
std::string encryption_key_label();

// SHA-256 over the label followed by the secret's bytes as given. The same
// secret always gives the same key.
EncryptionKey derive_encryption_key(std::string_view secret);

}  // namespace config

}  // namespace kalvex::app
