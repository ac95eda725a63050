// Black-box tests of the remote-agent routes through the built server: the
// records read back with the sqlite3 CLI, the stored secrets checked with
// Python's `cryptography`, and the opening handshakes against peers on
// loopback: the `ws` package's server (plain, and with a self-signed
// certificate that fails verification), a listener that never answers and
// a closed port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agents/agent_server.hpp"
#include "http_test_support.hpp"
#include "kalvex-testing/ports.hpp"

namespace kalvex::app {
namespace {

// A TCP listener that accepts nothing: the kernel completes connections into
// its backlog and nobody ever answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The `ws` server of ws_peer.cjs, plain or with a certificate.
class WsPeer {
 public:
  explicit WsPeer(std::vector<std::string> tls = {}) {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "node", std::string(KALVEX_SOURCE_DIR) + "/kalvexcore/tests/agents/ws_peer.cjs"};
    argv.insert(argv.end(), tls.begin(), tls.end());
    proc_ = std::make_unique<testing::ServerProcess>(
        argv, std::map<std::string, std::optional<std::string>>{
                  {"NODE_PATH", std::string(KALVEX_BINARY_DIR) + "/node-tests/node_modules"}});
    const auto line = proc_->wait_for_line("{\"port\":");
    if (line) port_ = json::parse(*line)["port"].get<std::uint16_t>();
  }
  std::uint16_t port() const { return port_; }
  // The upgrade requests the peer has seen so far.
  std::vector<json> upgrades() const {
    std::vector<json> out;
    for (const auto& line : testing::lines_of(proc_->out()))
      if (line.find("\"event\":\"upgrade\"") != std::string::npos) out.push_back(json::parse(line));
    return out;
  }
  // The peer prints its upgrade line on its own schedule, possibly after the
  // server has already answered the test.
  bool wait_for_upgrade() const { return proc_->wait_for_line("{\"event\":\"upgrade\"", std::chrono::seconds(10)).has_value(); }
  std::string output() const { return proc_->out() + proc_->err(); }

 private:
  std::unique_ptr<testing::ServerProcess> proc_;
  std::uint16_t port_ = 0;
};

json body_of(const testing::Reply& r) { return r.body.empty() ? json() : json::parse(r.body); }

class RemoteAgents : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    if (auto error = http::test::ensure_node_ws()) FAIL() << *error;
  }
  // Short time limits, so the silent peer's cases end quickly.
  std::uint16_t start_remote() {
    auto vars = env();
    vars["KALVEX_REMOTE_AGENT_TEST_TIMEOUT_MS"] = "1500";
    vars["KALVEX_REMOTE_AGENT_HANDSHAKE_TIMEOUT_MS"] = "2000";
    server = testing::start_server({"--data-dir", data.string(), "--local"}, vars);
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    return port.value_or(0);
  }
  json row(const std::string& id) {
    const auto out = sqlite(db, "SELECT * FROM remote_agents WHERE id='" + id + "'");
    if (text::is_blank(out)) return json();
    return json::parse(out)[0];
  }
  testing::Reply create(std::uint16_t port, const json& body) {
    return request(port, "POST", "/api/remote-agents", body.dump());
  }
  std::string create_id(std::uint16_t port, const json& body) {
    const auto r = create(port, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return data_of(r).value("id", "");
  }
  // Runs a Python program over the data directory with `input` on its
  // standard input; its output.
  std::string python(const std::string& program, const std::string& input) {
    const fs::path script = dir.path() / "check.py", stdin_file = dir.path() / "stdin.txt";
    std::ofstream(script) << program;
    std::ofstream(stdin_file) << input;
    std::string out;
    const std::string cmd =
        "python3 '" + script.string() + "' '" + data.string() + "' < '" + stdin_file.string() + "' 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

// Decrypts a stored value (Base64 of nonce | AES-256-GCM ciphertext | tag)
// with the data directory's stored-secret key.
constexpr std::string_view kPythonDecrypt = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(open(sys.argv[1] + '/secret-storage.key').read().strip())
def decrypt(stored):
    raw = base64.b64decode(stored)
    return AESGCM(key).decrypt(raw[:12], raw[12:], None).decode()
)";

TEST_F(RemoteAgents, RecordsKeepSecretsEncryptedAndViewsMasked) {
  const auto port = start_remote();
  auto empty = request(port, "GET", "/api/remote-agents");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(body_of(empty), json::parse(R"({"success":true,"data":[]})"));

  // An OpenClaw record gets a device identity; the credential shows masked.
  const std::string token = "secret-token-1234";
  auto created = create(port, {{"name", "Claw"}, {"protocol", "openclaw"}, {"url", "ws://127.0.0.1:9/gw"},
                               {"auth_type", "bearer"}, {"auth_token", token}, {"avatar", "a.png"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json claw = data_of(created);
  const std::string claw_id = claw["id"];
  EXPECT_EQ(claw_id.rfind("ra_", 0), 0u) << claw_id;
  EXPECT_EQ(claw["auth_token"], "***1234");
  EXPECT_EQ(claw["status"], "unknown");
  EXPECT_EQ(claw["protocol"], "openclaw");
  EXPECT_EQ(claw["auth_type"], "bearer");
  EXPECT_EQ(claw["allow_insecure"], false);
  EXPECT_EQ(claw["avatar"], "a.png");
  EXPECT_EQ(std::string(claw["device_id"]).rfind("dev_", 0), 0u);
  const std::string public_key = claw["device_public_key"];
  EXPECT_EQ(public_key.size(), 44u);
  for (const auto* key : {"device_private_key", "device_token", "last_connected_at", "description"})
    EXPECT_FALSE(claw.contains(key)) << key;
  // Keys in the view's order.
  EXPECT_EQ(created.body.find("\"id\""), created.body.find("{\"id\"", created.body.find("\"data\"")) + 1);
  EXPECT_LT(created.body.find("\"auth_token\""), created.body.find("\"allow_insecure\""));
  EXPECT_LT(created.body.find("\"device_public_key\""), created.body.find("\"status\""));

  // The stored row holds no secret in the clear, and neither does the file.
  const json stored = row(claw_id);
  EXPECT_NE(stored["auth_token"], token);
  EXPECT_EQ(stored["status"], "unknown");
  EXPECT_TRUE(stored["device_token"].is_null());
  EXPECT_TRUE(stored["last_connected_at"].is_null());
  EXPECT_NE(stored["device_public_key"], public_key);

  // With the data directory's stored-secret key the seed decrypts, and its
  // Ed25519 public key is the one the view shows.
  const std::string check = std::string(kPythonDecrypt) + R"(
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
seed = base64.b64decode(decrypt(sys.stdin.readline().strip()))
pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(len(seed), base64.b64encode(pub).decode(), decrypt(sys.stdin.readline().strip()),
      decrypt(sys.stdin.readline().strip()))
)";
  const auto out = python(check, stored["device_private_key"].get<std::string>() + "\n" +
                                     stored["device_public_key"].get<std::string>() + "\n" +
                                     stored["auth_token"].get<std::string>() + "\n");
  EXPECT_EQ(out, "32 " + public_key + " " + public_key + " " + token + "\n");

  // A zeroclaw record has no device fields; an empty credential still masks.
  const json zero = data_of(create(port, {{"name", "Zero"}, {"protocol", "zeroclaw"}, {"url", "wss://h/x"},
                                          {"auth_type", "none"}, {"auth_token", nullptr}}));
  for (const auto* key : {"auth_token", "device_id", "device_public_key"}) EXPECT_FALSE(zero.contains(key)) << key;
  const json acp = data_of(create(port, {{"name", "Acp"}, {"protocol", "acp"}, {"url", "ws://h"},
                                         {"auth_type", "password"}, {"auth_token", ""}, {"allow_insecure", true}}));
  EXPECT_EQ(acp["auth_token"], "***");
  EXPECT_EQ(acp["allow_insecure"], true);
  EXPECT_FALSE(acp.contains("device_id"));
  // A credential ending in a multi-byte character is cut at its start.
  const json euro = data_of(create(port, {{"name", "E"}, {"protocol", "acp"}, {"url", "ws://h"},
                                          {"auth_type", "password"}, {"auth_token", "ab\u20ac\u20ac"}}));
  EXPECT_EQ(euro["auth_token"], "***\u20ac");
  EXPECT_TRUE(text::is_utf8(euro["auth_token"].get<std::string>()));

  // The whole database, WAL included, holds none of the credentials.
  for (const auto* file : {"kalvex-backend.db", "kalvex-backend.db-wal"}) {
    const auto bytes = testing::read_file(data / file);
    EXPECT_EQ(bytes.find(token), std::string::npos) << file;
    EXPECT_EQ(bytes.find("ab\u20ac\u20ac"), std::string::npos) << file;
  }

  // The list: oldest first, no credential or device field.
  const json items = data_of(request(port, "GET", "/api/remote-agents"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], claw_id);
  EXPECT_EQ(items[1]["name"], "Zero");
  EXPECT_EQ(items[2]["name"], "Acp");
  for (const auto& item : items)
    for (const auto* key : {"auth_token", "device_id", "device_public_key", "device_private_key", "device_token"})
      EXPECT_FALSE(item.contains(key)) << key;

  const json got = data_of(request(port, "GET", "/api/remote-agents/" + claw_id));
  EXPECT_EQ(got, claw);
  stop();
}

TEST_F(RemoteAgents, UpdateHasThreeStatesAndChecksNothingElse) {
  const auto port = start_remote();
  const std::string id = create_id(port, {{"name", "N"}, {"protocol", "openclaw"}, {"url", "ws://h"},
                                          {"auth_type", "bearer"}, {"auth_token", "tok-abcdef"},
                                          {"avatar", "a"}, {"description", "d"}});
  const json before = row(id);

  // {} touches only updated_at.
  std::this_thread::sleep_for(5ms);
  auto same = request(port, "PUT", "/api/remote-agents/" + id, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  json after = row(id);
  EXPECT_GT(after["updated_at"].get<std::int64_t>(), before["updated_at"].get<std::int64_t>());
  after["updated_at"] = before["updated_at"];
  EXPECT_EQ(after, before);

  // Null clears the token and the avatar, absent keeps the description, a
  // value replaces; a URL of another scheme and a blank name are stored.
  auto changed = request(port, "PUT", "/api/remote-agents/" + id,
                         R"({"auth_token":null,"avatar":null,"url":"http://elsewhere","name":" ","protocol":"zeroclaw",
                             "auth_type":"none","allow_insecure":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const json view = data_of(changed);
  EXPECT_FALSE(view.contains("auth_token"));
  EXPECT_FALSE(view.contains("avatar"));
  EXPECT_EQ(view["description"], "d");
  EXPECT_EQ(view["url"], "http://elsewhere");
  EXPECT_EQ(view["name"], " ");
  EXPECT_EQ(view["protocol"], "zeroclaw");
  EXPECT_EQ(view["allow_insecure"], true);
  // The device identity stays although the protocol changed.
  EXPECT_EQ(view["device_id"], before["device_id"]);
  after = row(id);
  EXPECT_TRUE(after["auth_token"].is_null());
  EXPECT_TRUE(after["avatar"].is_null());
  EXPECT_EQ(after["device_private_key"], before["device_private_key"]);

  auto token = request(port, "PUT", "/api/remote-agents/" + id, R"({"auth_token":"new-token-9876"})");
  EXPECT_EQ(data_of(token)["auth_token"], "***9876");
  EXPECT_NE(row(id)["auth_token"], "new-token-9876");

  // Unknown ids.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/api/remote-agents/ra_nope", std::nullopt},
           {"PUT", "/api/remote-agents/ra_nope", "{}"},
           {"DELETE", "/api/remote-agents/ra_nope", std::nullopt},
           {"POST", "/api/remote-agents/ra_nope/handshake", std::nullopt}}) {
    auto r = request(port, method, path, body);
    EXPECT_EQ(r.status, 404) << method << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], "Remote agent 'ra_nope' not found") << method;
  }

  auto removed = request(port, "DELETE", "/api/remote-agents/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(body_of(removed), json::parse(R"({"success":true})"));
  EXPECT_TRUE(row(id).is_null());
  stop();
}

TEST_F(RemoteAgents, CreateRefusals) {
  const auto port = start_remote();
  struct Case {
    json body;
    std::string error;
  };
  const json base = {{"name", "n"}, {"protocol", "acp"}, {"url", "ws://h"}, {"auth_type", "none"}};
  auto with = [&](const char* key, json value) {
    json b = base;
    b[key] = std::move(value);
    return b;
  };
  const std::vector<Case> cases = {
      {with("name", " \t\u3000"), "name must not be empty"},
      {[&] { json b = with("name", " "); b["url"] = "http://x"; return b; }(), "name must not be empty"},
      {with("url", "  "), "url must not be empty"},
      {with("url", " ws://h"), "URL must use ws:// or wss:// protocol"},
      {with("url", "WS://h"), "URL must use ws:// or wss:// protocol"},
      {with("url", "https://h"), "URL must use ws:// or wss:// protocol"},
  };
  for (const auto& c : cases) {
    auto r = create(port, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body.dump();
    EXPECT_EQ(body_of(r)["code"], "BAD_REQUEST");
  }
  // Bodies that are not a request: nothing reaches the service.
  for (const auto& bad : {with("protocol", "OpenClaw"), with("auth_type", "token"), with("allow_insecure", "yes"),
                          [&] { json b = base; b.erase("name"); return b; }()}) {
    EXPECT_EQ(create(port, bad).status, 400) << bad.dump();
  }
  EXPECT_EQ(sqlite(db, "SELECT count(*) AS n FROM remote_agents"), "[{\"n\":0}]\n");
  stop();
}

// A credential that no longer decrypts (the key file replaced) reads as
// "***" with a warning; the public key too, without one.
TEST_F(RemoteAgents, UnreadableSecretsShowMasked) {
  auto port = start_remote();
  const std::string id = create_id(port, {{"name", "N"}, {"protocol", "openclaw"}, {"url", "ws://h"},
                                          {"auth_type", "bearer"}, {"auth_token", "tok-abcdef"}});
  stop();
  std::ofstream(data / "secret-storage.key", std::ios::trunc) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  port = start_remote();
  auto got = request(port, "GET", "/api/remote-agents/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(data_of(got)["auth_token"], "***");
  EXPECT_EQ(data_of(got)["device_public_key"], "***");
  stop();
  const auto out = server->out();
  EXPECT_NE(out.find("Failed to decrypt auth_token for agent " + id + ": "), std::string::npos) << out;
}

TEST_F(RemoteAgents, ConnectionTestAndHandshakeAgainstRealPeers) {
  WsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.output();
  SilentListener silent;
  const std::string peer_url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/gateway?x=1";
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const kalvex::testkit::ClosedPort refused;
  const std::string refused_url = "ws://127.0.0.1:" + std::to_string(refused.port()) + "/";

  // A self-signed certificate fails verification.
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(openssl.c_str()), 0);
  WsPeer tls_peer({cert.string(), key.string()});
  ASSERT_NE(tls_peer.port(), 0) << tls_peer.output();
  const std::string tls_url = "wss://127.0.0.1:" + std::to_string(tls_peer.port()) + "/";

  const auto port = start_remote();
  auto test = [&](const std::string& url) {
    return request(port, "POST", "/api/remote-agents/test-connection",
                   json{{"url", url}, {"auth_type", "bearer"}, {"auth_token", "never-sent"}}.dump());
  };
  auto ok = test(peer_url);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok), json::parse(R"({"success":true})"));
  ASSERT_TRUE(peer.wait_for_upgrade()) << peer.output();
  ASSERT_EQ(peer.upgrades().size(), 1u) << peer.output();
  const json seen = peer.upgrades()[0];
  EXPECT_EQ(seen["url"], "/gateway?x=1");
  EXPECT_FALSE(seen["headers"].contains("authorization"));
  EXPECT_FALSE(seen["headers"].contains("sec-websocket-protocol"));
  EXPECT_EQ(seen["headers"]["host"], "127.0.0.1:" + std::to_string(peer.port()));

  struct Case {
    std::string url;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:1/", 400, "URL must use ws:// or wss:// protocol"},
                                         {refused_url, 502, "Upstream service unavailable."},
                                         {tls_url, 502, "Upstream service unavailable."},
                                         {silent_url, 504, "Request timed out."}}) {
    auto r = test(c.url);
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.url;
  }
  EXPECT_EQ(tls_peer.upgrades().size(), 0u);
  EXPECT_EQ(sqlite(db, "SELECT count(*) AS n FROM remote_agents"), "[{\"n\":0}]\n");

  // The handshake of a stored OpenClaw record writes its outcome.
  const std::string id = create_id(port, {{"name", "Claw"}, {"protocol", "openclaw"}, {"url", peer_url},
                                          {"auth_type", "bearer"}, {"auth_token", "stored-secret"}});
  auto shake = request(port, "POST", "/api/remote-agents/" + id + "/handshake");
  EXPECT_EQ(shake.status, 200) << shake.body;
  EXPECT_EQ(body_of(shake), json::parse(R"({"success":true,"data":{"status":"ok"}})"));
  json stored = row(id);
  EXPECT_EQ(stored["status"], "connected");
  ASSERT_TRUE(stored["last_connected_at"].is_number());
  const auto connected_at = stored["last_connected_at"].get<std::int64_t>();
  ASSERT_EQ(peer.upgrades().size(), 2u);
  EXPECT_FALSE(peer.upgrades()[1]["headers"].contains("authorization"));
  EXPECT_EQ(peer.output().find("stored-secret"), std::string::npos);

  for (const auto& c : std::vector<Case>{{refused_url, 502, "Upstream service unavailable."},
                                         {silent_url, 504, "Request timed out."}}) {
    ASSERT_EQ(request(port, "PUT", "/api/remote-agents/" + id, json{{"url", c.url}}.dump()).status, 200);
    exec("UPDATE remote_agents SET status='unknown' WHERE id='" + id + "'");
    auto r = request(port, "POST", "/api/remote-agents/" + id + "/handshake");
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], c.error);
    stored = row(id);
    EXPECT_EQ(stored["status"], "error") << c.url;
    EXPECT_EQ(stored["last_connected_at"], connected_at) << c.url;
  }

  // Refusals before the attempt write nothing.
  ASSERT_EQ(request(port, "PUT", "/api/remote-agents/" + id, R"({"url":"http://127.0.0.1:1/"})").status, 200);
  const std::string zero = create_id(port, {{"name", "Z"}, {"protocol", "zeroclaw"}, {"url", peer_url},
                                            {"auth_type", "none"}});
  for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
           {id, "URL must use ws:// or wss:// protocol"}, {zero, "Handshake is only supported for OpenClaw protocol"}}) {
    const json before = row(target);
    auto r = request(port, "POST", "/api/remote-agents/" + target + "/handshake");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r)["error"], error);
    EXPECT_EQ(row(target), before);
  }
  EXPECT_EQ(peer.upgrades().size(), 2u);
  stop();
  // The details stay in the server's log: the self-signed certificate failed
  // verification.
  EXPECT_NE(server->out().find("certificate verify failed"), std::string::npos) << server->out();
}

}  // namespace
}  // namespace kalvex::app
