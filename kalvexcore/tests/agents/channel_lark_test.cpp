// The Lark channel through the built server against the stand-in of the
// platform (Node.js, from the channel package's platform fakes): enabling the
// plugin checks the credentials and opens the event stream; an event in three
// fragments sent out of order is acknowledged three times and becomes one
// pairing request, answered with the pairing card; the same event again is
// acknowledged and dropped; a pong sets the ping interval; a close by the
// server leaves the plugin in "error". And Telegram against its stand-in:
// updates confirmed to the platform survive a crash of the server.
#include <chrono>
#include <set>

#include "agent_server.hpp"
#include "support/node_peer.hpp"

namespace kalvex::app {
namespace {

const fs::path kLarkFake = fs::path(KALVEX_PLATFORM_FAKES_DIR) / "lark-fake.mjs";

// The stand-ins answer in chunks.
std::string unchunked(const testing::Reply& r) {
  if (r.head.find("chunked") == std::string::npos) return r.body;
  std::string out;
  for (std::size_t at = 0;;) {
    const auto eol = r.body.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const std::size_t size = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
    if (size == 0) return out;
    out += r.body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// The server with a platform's address pointing at its stand-in.
class PlatformThroughServer : public AgentServer {
 protected:
  std::uint16_t start_against(const std::string& variable, const std::string& base) {
    auto environment = env();
    environment[variable] = base;
    server = start_server({"--data-dir", data.string(), "--local"}, environment);
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    if (port) eventually([&] { return request(*port, "GET", "/api/channel/plugins").status == 200; }, 30s);
    return port.value_or(0);
  }
};

class LarkThroughServer : public PlatformThroughServer {
 protected:
  std::uint16_t start_with_fake() { return start_against("KALVEX_LARK_BASE_URL", fake.base()); }
  json fake_log() { return json::parse(unchunked(request(static_cast<std::uint16_t>(fake.port()), "GET", "/_log"))); }
  void push(const json& frames) {
    ASSERT_EQ(request(static_cast<std::uint16_t>(fake.port()), "POST", "/_push", frames.dump()).status, 200);
  }
  // Polls the stand-in's log until `done` holds (20 s at most).
  json log_until(const std::function<bool(const json&)>& done) {
    json log;
    if (!eventually([&] { return done(log = fake_log()); }, 20s))
      ADD_FAILURE() << "the stand-in never saw it: " << log.dump();
    return log;
  }
  static json lark_row(std::uint16_t port) {
    for (const auto& p : data_of(request(port, "GET", "/api/channel/plugins")))
      if (p["plugin_id"] == "lark") return p;
    return json();
  }
  static std::size_t frames_of(const json& log, int method) {
    std::size_t n = 0;
    for (const auto& f : log["frames"]) n += f["method"] == method ? 1 : 0;
    return n;
  }
  static json sends_of(const json& log) {
    json out = json::array();
    for (const auto& c : log["http"])
      if (c["method"] == "POST" && c["path"] == "/open-apis/im/v1/messages?receive_id_type=chat_id") out.push_back(c);
    return out;
  }
  static json frame(int seq, const std::string& payload, json headers) {
    return json{{"seq_id", seq}, {"service", 5}, {"method", 1}, {"headers", std::move(headers)}, {"payload", payload}};
  }

  kalvex_test::NodePeer fake{kLarkFake};
};

std::string message_event(const std::string& event_id, const std::string& text) {
  json content{{"text", text}};
  return json{{"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_ann"}}}}},
                {"message",
                 {{"message_id", "om_in_" + event_id},
                  {"chat_id", "oc_chat"},
                  {"message_type", "text"},
                  {"content", content.dump()}}}}}}
      .dump();
}

TEST_F(LarkThroughServer, EnablePairAcknowledgeAndCloseThroughTheBuiltServer) {
  const auto port = start_with_fake();
  ASSERT_NE(port, 0);
  auto enabled = request(port, "POST", "/api/channel/plugins/enable",
                         R"({"plugin_id":"lark","config":{"credentials":{"app_id":"cli_a","app_secret":"sec"}}})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_EQ(data_of(enabled)["success"], true) << enabled.body;

  // The credential check and the stream: token, bot info with the token, the
  // endpoint with "locale: zh" and no token, the upgrade.
  json log = log_until([](const json& l) { return l["connections"] == 1; });
  const json& http = log["http"];
  ASSERT_GE(http.size(), 4u) << log.dump();
  EXPECT_EQ(http[0]["method"], "POST");
  EXPECT_EQ(http[0]["path"], "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(http[0]["body"], R"({"app_id":"cli_a","app_secret":"sec"})");
  EXPECT_EQ(http[1]["path"], "/open-apis/bot/v3/info");
  EXPECT_EQ(http[1]["headers"]["authorization"], "Bearer t-1");
  EXPECT_EQ(http[2]["method"], "POST");
  EXPECT_EQ(http[2]["path"], "/callback/ws/endpoint");
  EXPECT_EQ(http[2]["headers"]["locale"], "zh");
  EXPECT_FALSE(http[2]["headers"].contains("authorization"));
  EXPECT_EQ(http[3]["method"], "UPGRADE");
  json lark = lark_row(port);
  EXPECT_EQ(lark["status"], "running") << lark.dump();
  EXPECT_EQ(lark["enabled"], true);

  // One event in three fragments arriving 2, 0, 1: three acknowledgements
  // and one pairing request from the unknown sender.
  const std::string whole = message_event("ev1", "hello");
  const std::size_t third = whole.size() / 3;
  const std::string parts[] = {whole.substr(0, third), whole.substr(third, third), whole.substr(2 * third)};
  json frames = json::array();
  for (int seq : {2, 0, 1}) {
    frames.push_back(frame(10 + seq, parts[seq],
                           json::array({json::array({"type", "event"}), json::array({"message_id", "m1"}),
                                        json::array({"sum", "3"}), json::array({"seq", std::to_string(seq)})})));
  }
  push(frames);
  log = log_until([](const json& l) { return frames_of(l, 1) >= 3 && sends_of(l).size() >= 1; });
  EXPECT_EQ(frames_of(log, 1), 3u);
  for (const auto& f : log["frames"]) {
    if (f["method"] != 1) continue;
    EXPECT_EQ(f["payload"], R"({"code":200})");
    EXPECT_EQ(f["service"], 5);
  }
  auto pairings = data_of(request(port, "GET", "/api/channel/pairings"));
  ASSERT_EQ(pairings.size(), 1u) << pairings.dump();
  EXPECT_EQ(pairings[0]["platform_user_id"], "ou_ann");
  EXPECT_EQ(pairings[0]["platform_type"], "lark");
  const std::string code = pairings[0]["code"];
  ASSERT_EQ(code.size(), 6u);

  // The pairing card, exactly: the text element, then the three buttons in
  // one action element, their callback data in the "platform" category.
  json sends = sends_of(log);
  ASSERT_EQ(sends.size(), 1u);
  const std::string text = "Welcome! To use this bot, you need authorization.\n\nYour pairing code: *" + code +
                           "*\n\nShare this code with the admin, who can approve it in Settings → Channel → Pairing "
                           "Requests.\nThe code expires in 10 minutes.";
  std::string card = R"({"elements":[{"content":)" + json(text).dump() + R"(,"tag":"markdown"},{"actions":[)";
  const std::pair<const char*, const char*> buttons[] = {
      {"Refresh Code", "pairing.refresh"}, {"Check Status", "pairing.check"}, {"Help", "pairing.help"}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) card += ',';
    card += R"({"tag":"button","text":{"content":")" + std::string(buttons[i].first) +
            R"(","tag":"plain_text"},"type":"primary","value":{"action":"platform:)" + buttons[i].second + R"("}})";
  }
  card += R"(],"tag":"action"}]})";
  const std::string body = R"({"receive_id":"oc_chat","msg_type":"interactive","content":)" + json(card).dump() + "}";
  EXPECT_EQ(sends[0]["body"], body);
  EXPECT_EQ(sends[0]["headers"]["authorization"], "Bearer t-1");

  // The same event id again: acknowledged, nothing else. A later event of the
  // same sender shows the first was handled (its answer is the only one more).
  push(json::array({frame(20, whole, json::array({json::array({"type", "event"})}))}));
  push(json::array({frame(21, message_event("ev2", "again"), json::array({json::array({"type", "event"})}))}));
  log = log_until([](const json& l) { return frames_of(l, 1) >= 5 && sends_of(l).size() >= 2; });
  std::this_thread::sleep_for(300ms);
  log = fake_log();
  EXPECT_EQ(frames_of(log, 1), 5u);
  EXPECT_EQ(sends_of(log).size(), 2u) << log.dump();

  // A pong with a one-second interval: pings follow within it.
  push(json::array({json{{"method", 0},
                         {"service", 5},
                         {"headers", json::array({json::array({"type", "pong"})})},
                         {"payload", R"({"PingInterval":1,"ReconnectCount":1,"ReconnectInterval":1,"ReconnectNonce":1})"}}}));
  log = log_until([](const json& l) { return frames_of(l, 0) >= 2; });
  for (const auto& f : log["frames"]) {
    if (f["method"] != 0) continue;
    EXPECT_EQ(f["service"], 5);
    EXPECT_EQ(f["headers"], json::parse(R"([{"key":"type","value":"ping"}])"));
  }

  // A close by the server ends the stream for good: the list says so.
  ASSERT_EQ(request(static_cast<std::uint16_t>(fake.port()), "POST", "/_close").status, 200);
  eventually([&] { return (lark = lark_row(port))["status"] == "error"; }, 20s);
  EXPECT_EQ(lark["status"], "error") << lark.dump();
  EXPECT_EQ(fake_log()["connections"], 1);
  stop();
}

const fs::path kTelegramFake = fs::path(KALVEX_PLATFORM_FAKES_DIR) / "telegram-fake.mjs";

class TelegramThroughServer : public PlatformThroughServer {
 protected:
  std::uint16_t boot() { return start_against("KALVEX_TELEGRAM_BASE_URL", fake.base()); }
  json call(const std::string& path, const std::string& body = "") {
    auto r = request(static_cast<std::uint16_t>(fake.port()), body.empty() ? "GET" : "POST", path, body);
    EXPECT_EQ(r.status, 200) << path;
    return json::parse(unchunked(r));
  }
  // Whether a poll from `from` on confirmed every update before `offset`.
  bool confirmed(std::int64_t offset, std::size_t from = 0) {
    const json log = call("/_log");
    const json& http = log["http"];
    for (std::size_t i = from; i < http.size(); ++i)
      if (http[i]["query"].get<std::string>().find("offset=" + std::to_string(offset)) != std::string::npos) return true;
    return false;
  }
  std::multiset<std::int64_t> answered_chats() {
    std::multiset<std::int64_t> out;
    const json log = call("/_log");
    for (const auto& s : log["sent"]) out.insert(s["chat_id"].get<std::int64_t>());
    return out;
  }

  kalvex_test::NodePeer fake{kTelegramFake};
};

// Strangers' messages flood in and every one is confirmed to the platform;
// the server is killed before any answer went out. After the restart every
// one of them is answered, and the same updates sent again are known.
TEST_F(TelegramThroughServer, UpdatesConfirmedBeforeACrashAreAnsweredAfterTheRestart) {
  auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"holdSends":true})");
  auto enabled = request(port, "POST", "/api/channel/plugins/enable",
                         R"({"plugin_id":"telegram","config":{"credentials":{"token":"123:ABC"}}})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  constexpr int kStrangers = 60;
  json updates = json::array();
  for (int i = 0; i < kStrangers; ++i) {
    updates.push_back({{"update_id", 1000 + i},
                       {"message",
                        {{"message_id", i + 1},
                         {"from", {{"id", 5000 + i}, {"first_name", "S" + std::to_string(i)}}},
                         {"chat", {{"id", 7000 + i}, {"type", "private"}}},
                         {"date", 1700000000},
                         {"text", "hello"}}}});
  }
  call("/_enqueue", updates.dump());
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers); }, 60s)) << call("/_log").dump();
  EXPECT_TRUE(answered_chats().empty());
  const auto killed = stop_server(*server, SIGKILL);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  server.reset();
  call("/_set", R"({"holdSends":false})");
  call("/_release", "{}");
  EXPECT_TRUE(answered_chats().empty());

  port = boot();
  ASSERT_NE(port, 0);
  std::multiset<std::int64_t> chats;
  eventually([&] { return (chats = answered_chats()).size() >= kStrangers; }, 90s);
  for (int i = 0; i < kStrangers; ++i) EXPECT_EQ(chats.count(7000 + i), 1u) << 7000 + i;

  // The platform sends them again (its last confirmation never reached it):
  // each is dropped by its id, nobody gets a second answer.
  const std::size_t polls_before = call("/_log")["http"].size();
  call("/_enqueue", updates.dump());
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers, polls_before); }, 60s));
  chats = answered_chats();
  EXPECT_EQ(chats.size(), static_cast<std::size_t>(kStrangers));
  EXPECT_EQ(one("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), "0");
  stop();
}

}  // namespace
}  // namespace kalvex::app
