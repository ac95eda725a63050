// The remote-agent service's pure parts (enum texts, create checks, masks,
// the device key pair) and its operations on a real SQLite file.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "kalvexcore-ai-agent/services/remote.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/repos/sqlite_remote_agents.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"

namespace agent_test {
namespace {

namespace remote = kalvexcore_ai_agent::services::remote;
using kalvex::RemoteAgentAuthType;
using kalvex::RemoteAgentProtocol;
using kalvex::RemoteAgentStatus;
using kalvexcore_ai_agent::AgentError;

std::array<std::uint8_t, 32> test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

TEST(RemoteAgentTexts, ParseIsExactWithFallbacks) {
  EXPECT_EQ(remote::parse_protocol("openclaw"), RemoteAgentProtocol::Openclaw);
  EXPECT_EQ(remote::parse_protocol("zeroclaw"), RemoteAgentProtocol::Zeroclaw);
  EXPECT_EQ(remote::parse_protocol("OpenClaw"), RemoteAgentProtocol::Acp);
  EXPECT_EQ(remote::parse_protocol(""), RemoteAgentProtocol::Acp);
  EXPECT_EQ(remote::parse_auth_type("password"), RemoteAgentAuthType::Password);
  EXPECT_EQ(remote::parse_auth_type("Bearer"), RemoteAgentAuthType::None);
  EXPECT_EQ(remote::parse_status("connected"), RemoteAgentStatus::Connected);
  EXPECT_EQ(remote::parse_status("pending"), RemoteAgentStatus::Pending);
  EXPECT_EQ(remote::parse_status("ok"), RemoteAgentStatus::Unknown);
  EXPECT_EQ(remote::enum_to_str(RemoteAgentProtocol::Zeroclaw), "zeroclaw");
  EXPECT_EQ(remote::enum_to_str(RemoteAgentAuthType::Bearer), "bearer");
}

TEST(RemoteAgentTexts, CreateChecksInOrder) {
  struct Case {
    std::string name, url;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"a", "ws://h", ""},
           {"a", "wss://h:1/x", ""},
           {"\u00a0 \t", "not even a url", "name must not be empty"},
           {"a", " \u2003", "url must not be empty"},
           {"a", " ws://h", "URL must use ws:// or wss:// protocol"},
           {"a", "WS://h", "URL must use ws:// or wss:// protocol"},
           {"a", "wss:/h", "URL must use ws:// or wss:// protocol"},
           {"a", "http://h", "URL must use ws:// or wss:// protocol"},
       }) {
    kalvex::api::CreateRemoteAgentRequest req;
    req.name = c.name;
    req.url = c.url;
    auto r = remote::validate_create_request(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), AgentError::bad_request(c.error)) << c.name << " " << c.url;
    }
  }
}

TEST(RemoteAgentTexts, MaskNeverSplitsACharacter) {
  for (const auto& [plain, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", "***"},
           {"abcd", "***"},
           {"abcde", "***bcde"},
           {"secret-1234", "***1234"},
           {"x\u20ac\u20ac", "***\u20ac"},          // 7 bytes: the last four start inside a character
           {"ab\u00e9\u00e9", "***\u00e9\u00e9"},   // 6 bytes: four whole bytes
           {"ab\U0001F600", "***\U0001F600"},       // one 4-byte character
           {"abc\U0001F600x", "***x"},              // the cut falls inside the emoji
           {"\u20ac\u20ac", "***\u20ac"},
       }) {
    EXPECT_EQ(remote::mask_credential(plain), shown) << plain;
    EXPECT_TRUE(kalvex::text::is_utf8(remote::mask_credential(plain))) << plain;
  }
}

TEST(RemoteAgentTexts, DeviceKeyPairDecryptsToAMatchingEd25519Pair) {
  const auto key = test_key(7);
  auto pair = remote::generate_device_keypair(key);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->device_id.rfind("dev_", 0), 0u);
  auto pub_text = kalvex::crypto::decrypt_string(pair->public_key, key);
  auto seed_text = kalvex::crypto::decrypt_string(pair->private_key, key);
  ASSERT_TRUE(pub_text && seed_text);
  EXPECT_EQ(pub_text->size(), 44u);
  EXPECT_EQ(seed_text->size(), 44u);
  auto seed = kalvex::base64::decode(*seed_text);
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->size(), 32u);
  // Signing with the seed verifies with the public key.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
  ASSERT_NE(priv, nullptr);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv, pub.data(), &len), 1);
  EVP_PKEY_free(priv);
  EXPECT_EQ(kalvex::base64::encode(pub), *pub_text);
  // Two pairs never share a seed.
  auto other = remote::generate_device_keypair(key);
  ASSERT_TRUE(other);
  EXPECT_NE(*kalvex::crypto::decrypt_string(other->private_key, key), *seed_text);
  EXPECT_NE(other->device_id, pair->device_id);
}

class RemoteAgentServiceTest : public ::testing::Test {
 protected:
  TempDir dir;
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(dir.path() / "k.db", false).value();
  std::shared_ptr<kalvex::db::IRemoteAgentRepository> repo = std::make_shared<kalvex::db::SqliteRemoteAgentRepository>(db);
  remote::RemoteAgentService service{repo, test_key(1)};
};

// The create table: what each protocol and credential form stores.
TEST_F(RemoteAgentServiceTest, CreateStoresOnlyCiphertext) {
  struct Case {
    RemoteAgentProtocol protocol;
    std::optional<std::string> token;
    std::optional<std::string> shown;
    bool device;
  };
  for (const auto& c : std::vector<Case>{{RemoteAgentProtocol::Openclaw, "tok-12345", "***2345", true},
                                         {RemoteAgentProtocol::Zeroclaw, std::nullopt, std::nullopt, false},
                                         {RemoteAgentProtocol::Acp, "", "***", false}}) {
    kalvex::api::CreateRemoteAgentRequest req;
    req.name = "n";
    req.url = "ws://h";
    req.protocol = c.protocol;
    req.auth_type = RemoteAgentAuthType::Bearer;
    req.auth_token = c.token;
    auto view = run(service.create(req));
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->auth_token, c.shown);
    EXPECT_EQ(view->device_id.has_value(), c.device);
    EXPECT_EQ(view->device_public_key.has_value(), c.device);
    EXPECT_EQ(view->status, RemoteAgentStatus::Unknown);
    auto row = run(repo->find_by_id(view->id));
    ASSERT_TRUE(row && *row);
    const auto& stored = **row;
    EXPECT_EQ(stored.protocol, remote::enum_to_str(c.protocol));
    EXPECT_EQ(stored.auth_token.has_value(), c.token.has_value());
    if (c.token) {
      EXPECT_NE(*stored.auth_token, *c.token);
      EXPECT_EQ(kalvex::crypto::decrypt_string(*stored.auth_token, test_key(1)).value(), *c.token);
    }
    EXPECT_EQ(stored.device_private_key.has_value(), c.device);
    EXPECT_FALSE(stored.device_token.has_value());
  }
  // A key other than the service's reads the stored secrets as "***".
  remote::RemoteAgentService other{repo, test_key(2)};
  LogCapture logs;
  auto items = run(service.list());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  auto seen = run(other.get((*items)[0].id));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->auth_token, "***");
  EXPECT_EQ(seen->device_public_key, "***");
  const std::string warning = "Failed to decrypt auth_token for agent " + (*items)[0].id + ": ";
  int warnings = 0;
  for (const auto& e : logs.events()) warnings += e.message.rfind(warning, 0) == 0 ? 1 : 0;
  EXPECT_EQ(warnings, 1);
}

TEST_F(RemoteAgentServiceTest, ChecksAnswerBeforeAnyAttempt) {
  kalvex::api::TestRemoteAgentConnectionRequest test;
  test.url = "http://127.0.0.1:1/";
  auto r = run(service.test_connection(test));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AgentError::bad_request("URL must use ws:// or wss:// protocol"));
  auto missing = run(service.handshake("ra_missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AgentError::not_found("Remote agent 'ra_missing' not found"));
  auto gone = run(service.remove("ra_missing"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AgentError::not_found("Remote agent 'ra_missing' not found"));
}

TEST(RemoteAgentLimitsEnv, PositiveMillisecondsOrTheDefault) {
  {
    kalvex::testkit::ScopedEnv a("KALVEX_REMOTE_AGENT_TEST_TIMEOUT_MS", " 250 ");
    kalvex::testkit::ScopedEnv b("KALVEX_REMOTE_AGENT_HANDSHAKE_TIMEOUT_MS", "-3");
    LogCapture logs;
    const auto limits = remote::RemoteAgentLimits::from_env();
    EXPECT_EQ(limits.test_connection, std::chrono::milliseconds(250));
    EXPECT_EQ(limits.handshake, std::chrono::seconds(15));
    EXPECT_EQ(logs.with_message("invalid remote-agent time limit; using default").size(), 1u);
  }
  const auto defaults = remote::RemoteAgentLimits::from_env();
  EXPECT_EQ(defaults.test_connection, std::chrono::seconds(10));
}

}  // namespace
}  // namespace agent_test
