// The values derived from the configuration and the stored-secret key
// derivation.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore/config.hpp"

namespace kalvex::app {
namespace {

AppConfig config_for(std::string host, std::uint16_t port) {
  AppConfig c;
  c.host = std::move(host);
  c.port = port;
  c.data_dir = "/var/lib/kalvex";
  return c;
}

TEST(AppConfigValues, BaseUrlSocketAddressAndDatabasePath) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string base_url;
    std::string socket_addr;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 25808, "http://127.0.0.1:25808", "127.0.0.1:25808"},
      {"0.0.0.0", 3000, "http://127.0.0.1:3000", "0.0.0.0:3000"},
      {"::", 3000, "http://127.0.0.1:3000", ":::3000"},
      {"localhost", 25808, "http://localhost:25808", "localhost:25808"},
      // A URL cannot carry a bare IPv6 host: agents would be handed an
      // address no HTTP client can parse.
      {"::1", 3000, "http://[::1]:3000", "::1:3000"},
      {"fe80::1", 8080, "http://[fe80::1]:8080", "fe80::1:8080"},
      {"[::1]", 3000, "http://[::1]:3000", "[::1]:3000"},
      {"192.168.1.5", 0, "http://192.168.1.5:0", "192.168.1.5:0"},
  };
  for (const auto& c : cases) {
    const AppConfig config = config_for(c.host, c.port);
    EXPECT_EQ(config.local_base_url(), c.base_url) << c.host;
    EXPECT_EQ(config.socket_addr(), c.socket_addr) << c.host;
  }
  EXPECT_EQ(config_for("127.0.0.1", 1).database_path(), std::filesystem::path("/var/lib/kalvex/kalvex-backend.db"));
}

TEST(AppConfigValues, SocketAddressesSplitBackIntoHostAndPort) {
  struct Case {
    std::string text;
    std::optional<SocketAddrParts> parts;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:25808", SocketAddrParts{"127.0.0.1", 25808}},
      {"::1:25808", SocketAddrParts{"::1", 25808}},
      {":::0", SocketAddrParts{"::", 0}},
      {"[::1]:80", SocketAddrParts{"::1", 80}},
      {"fe80::1:65535", SocketAddrParts{"fe80::1", 65535}},
      {"localhost:3000", SocketAddrParts{"localhost", 3000}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:8 0", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = split_socket_addr(c.text);
    if (c.parts) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.parts) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
  // What socket_addr writes always reads back.
  for (const std::string host : {"127.0.0.1", "::1", "::", "fe80::1", "localhost"}) {
    const auto r = split_socket_addr(config_for(host, 25808).socket_addr());
    ASSERT_TRUE(r.has_value()) << host;
    EXPECT_EQ(r->host, host);
    EXPECT_EQ(r->port, 25808);
  }
  EXPECT_EQ(url_authority("::1", 9), "[::1]:9");
  EXPECT_EQ(url_authority("10.0.0.1", 9), "10.0.0.1:9");
}

config::EncryptionKey sha256_of(const std::string& text) {
  config::EncryptionKey out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

TEST(StoredSecretKey, DerivedBySha256OverTheLabelAndTheSecret) {
  const std::string label = config::encryption_key_label();
  ASSERT_EQ(label.size(), 26u);
  for (const char c : label) EXPECT_TRUE(c >= 0x20 && c < 0x7f);

  EXPECT_EQ(config::derive_encryption_key(""), sha256_of(label));
  const std::string secret = "c2VjcmV0LXZhbHVlLWZvci10ZXN0cw==";
  EXPECT_EQ(config::derive_encryption_key(secret), sha256_of(label + secret));
  EXPECT_EQ(config::derive_encryption_key(secret), config::derive_encryption_key(secret));
  // No trimming or decoding: a trailing blank is part of the secret.
  EXPECT_NE(config::derive_encryption_key(secret), config::derive_encryption_key(secret + " "));
  EXPECT_NE(config::derive_encryption_key("a"), config::derive_encryption_key("b"));
}

TEST(RouterBuildErrorTest, ShowsStageAndMessageAndKeepsTheSource) {
  const RouterBuildError plain = file_watch_build_error();
  EXPECT_EQ(plain.to_string(), "router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_EQ(plain.debug_string(),
            R"(RouterBuildError { stage: "router.file_watch", message: "failed to initialize file watch service", source: None })");

  const RouterBuildError wrapped = assistant_bootstrap_build_error().with_source(std::string("disk full"));
  EXPECT_EQ(wrapped.stage(), "router.assistant.bootstrap");
  EXPECT_EQ(wrapped.message(), "failed to bootstrap assistant storage");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->to_string(), "disk full");
  // A second source replaces the first.
  const RouterBuildError again = wrapped.with_source(std::string("inotify limit"));
  EXPECT_EQ(again.cause()->to_string(), "inotify limit");
  // The chain form used in failure lines and logs.
  EXPECT_EQ(ErrorChain(again).to_string(), "router.assistant.bootstrap: failed to bootstrap assistant storage: inotify limit");
}

}  // namespace
}  // namespace kalvex::app
