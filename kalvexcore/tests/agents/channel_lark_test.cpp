// The Lark channel through the built server against the stand-in of the
// platform (Node.js, from the channel package's platform fakes): enabling the
// plugin checks the credentials and opens the event stream; an event in three
// fragments sent out of order is acknowledged three times and becomes one
// pairing request, answered with the pairing card; the same event again is
// acknowledged and dropped; a pong sets the ping interval; a close by the
// server leaves the plugin in "error". And Telegram against its stand-in:
// updates confirmed to the platform survive a crash of the server, normal
// stops in a flood, an unreadable kept row and a start before the platform
// answers; many kept rows go on under a low descriptor limit; and a kill
// while paired users' turns are under way repeats none of them.
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <random>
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

  // `n` strangers' messages, update ids from `first`; the chat of update
  // `first + i` is 7000 + i.
  static json strangers(int first, int n) {
    json updates = json::array();
    for (int i = 0; i < n; ++i) {
      updates.push_back({{"update_id", first + i},
                         {"message",
                          {{"message_id", i + 1},
                           {"from", {{"id", 5000 + i}, {"first_name", "S" + std::to_string(i)}}},
                           {"chat", {{"id", 7000 + i}, {"type", "private"}}},
                           {"date", 1700000000},
                           {"text", "hello"}}}});
    }
    return updates;
  }
  // The pairing codes each chat was sent.
  std::map<std::int64_t, std::set<std::string>> codes_by_chat() {
    std::map<std::int64_t, std::set<std::string>> out;
    const json log = call("/_log");
    for (const auto& s : log["sent"]) {
      const std::string text = s["text"];
      const auto at = text.find("code: *");
      out[s["chat_id"].get<std::int64_t>()].insert(at == std::string::npos ? text : text.substr(at + 7, 6));
    }
    return out;
  }
  bool logged(std::string_view message) {
    for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log")))
      if (r["fields"].value("message", "") == message) return true;
    return false;
  }
  void enable_telegram(std::uint16_t port) {
    auto enabled = request(port, "POST", "/api/channel/plugins/enable",
                           R"({"plugin_id":"telegram","config":{"credentials":{"token":"123:ABC"}}})");
    ASSERT_EQ(enabled.status, 200) << enabled.body;
  }
  // Updates confirmed to the platform (kept, with sends held), then a kill:
  // nothing of them was answered.
  void keep_and_kill(std::uint16_t port, const json& updates, std::int64_t next_offset) {
    call("/_set", R"({"holdSends":true})");
    enable_telegram(port);
    call("/_enqueue", updates.dump());
    ASSERT_TRUE(eventually([&] { return confirmed(next_offset); }, 60s)) << call("/_log").dump();
    EXPECT_EQ(stop_server(*server, SIGKILL).status, 128 + SIGKILL);
    server.reset();
    call("/_set", R"({"holdSends":false})");
    call("/_release", "{}");
    EXPECT_TRUE(answered_chats().empty());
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
  const json updates = strangers(1000, kStrangers);
  call("/_enqueue", updates.dump());
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers); }, 60s)) << call("/_log").dump();
  EXPECT_TRUE(answered_chats().empty());
  const auto killed = stop_server(*server, SIGKILL);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  server.reset();
  call("/_set", R"({"holdSends":false})");
  call("/_release", "{}");
  EXPECT_TRUE(answered_chats().empty());
  // The codes the first roads stored: the answers after the restart carry
  // them, so a code a stranger may already hold keeps working.
  std::map<std::int64_t, std::string> stored;
  const auto pending = sqlite(db, "SELECT platform_user_id, code FROM assistant_pairing_codes WHERE status = 'pending'");
  if (!text::is_blank(pending)) {
    for (const auto& row : json::parse(pending))
      stored[std::stoll(row["platform_user_id"].get<std::string>()) + 2000] = row["code"];
  }

  port = boot();
  ASSERT_NE(port, 0);
  std::multiset<std::int64_t> chats;
  eventually([&] { return (chats = answered_chats()).size() >= kStrangers; }, 90s);
  for (int i = 0; i < kStrangers; ++i) EXPECT_EQ(chats.count(7000 + i), 1u) << 7000 + i;
  for (const auto& [chat, codes] : codes_by_chat()) {
    if (stored.contains(chat)) {
      EXPECT_EQ(codes, std::set<std::string>{stored[chat]}) << chat;
    }
  }
  RecordProperty("codes_stored_before_the_kill", static_cast<int>(stored.size()));

  // The platform sends them again (its last confirmation never reached it):
  // each is dropped by its id, nobody gets a second answer.
  const std::size_t polls_before = call("/_log")["http"].size();
  call("/_enqueue", updates.dump());
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers, polls_before); }, 60s));
  chats = answered_chats();
  EXPECT_EQ(chats.size(), static_cast<std::size_t>(kStrangers));
  // The last mark may follow its answer by a moment.
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  stop();
}

// One kept row that cannot be read back and a start before the platform can
// be reached: the start serves on with a warning, the user's enable answers
// the good rows without another restart, and the bad one is dropped.
TEST_F(TelegramThroughServer, AnUnreadableRowAndAFailedRestoreLoseOnlyTheUnreadable) {
  auto port = boot();
  ASSERT_NE(port, 0);
  keep_and_kill(port, strangers(1000, 6), 1006);
  exec("UPDATE channel_inbound_updates SET message = '{\"id\":' WHERE update_key = '42:1002'");
  call("/_set", R"({"getMeDown":true})");
  port = boot();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM assistant_plugins WHERE id = 'telegram'") == "error"; }));
  EXPECT_TRUE(answered_chats().empty());

  call("/_set", R"({"getMeDown":false})");
  auto enabled = request(port, "POST", "/api/channel/plugins/enable", R"({"plugin_id":"telegram","config":{}})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  std::multiset<std::int64_t> chats;
  eventually([&] { return (chats = answered_chats()).size() >= 5; }, 60s);
  EXPECT_EQ(chats, (std::multiset<std::int64_t>{7000, 7001, 7003, 7004, 7005}));
  EXPECT_TRUE(logged("unreadable kept update dropped"));
  // The last mark may follow its answer by a moment.
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  EXPECT_EQ(request(port, "GET", "/api/channel/plugins").status, 200);
  stop();
}

// Normal stops at random moments of a flood: every update the platform saw
// confirmed is answered in the end, each chat with the one code it was given.
TEST_F(TelegramThroughServer, StopsInAFloodLoseNoConfirmedUpdate) {
  constexpr int kStrangers = 1000;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto port = boot();
  ASSERT_NE(port, 0);
  enable_telegram(port);
  call("/_enqueue", strangers(1000, kStrangers).dump());
  std::size_t answered = 0;
  for (int round = 0; round < 5; ++round) {
    const std::size_t stop_at = answered + 20 + random() % 150;
    eventually([&] { return (answered = answered_chats().size()) >= stop_at; }, 60s);
    const auto stopped = stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
    port = boot();
    ASSERT_NE(port, 0);
  }
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers); }, 90s));
  std::map<std::int64_t, std::set<std::string>> codes;
  eventually([&] { return (codes = codes_by_chat()).size() >= kStrangers; }, 90s);
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kStrangers));
  for (const auto& [chat, given] : codes) EXPECT_EQ(given.size(), 1u) << chat;
  RecordProperty("answers_sent_twice", static_cast<int>(answered_chats().size() - codes.size()));
  // The last mark may follow its answer by a moment.
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  stop();
}

// Many kept rows at a start under a low descriptor limit: they go on a few at
// a time, so every one is answered and none fails for want of a socket.
TEST_F(TelegramThroughServer, ManyKeptRowsAreAllAnsweredUnderALowDescriptorLimit) {
  constexpr int kKept = 2000;
  auto port = boot();
  ASSERT_NE(port, 0);
  keep_and_kill(port, strangers(1000, 1), 1001);
  // The one kept row, copied: strangers of their own, each its own chat.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kKept) +
       ") INSERT INTO channel_inbound_updates (platform, update_key, message, received_at) SELECT platform, "
       "'42:' || (1000 + i), json_set(message, '$.chat_id', CAST(7000 + i AS TEXT), '$.user.id', CAST(5000 + i AS "
       "TEXT)), received_at FROM channel_inbound_updates, n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  server = start_server({"--data-dir", data.string(), "--local"}, [&] {
    auto environment = env();
    environment["KALVEX_TELEGRAM_BASE_URL"] = fake.base();
    return environment;
  }());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(server->wait_for_port()) << server->out();
  std::multiset<std::int64_t> chats;
  eventually([&] { return (chats = answered_chats()).size() >= kKept; }, 120s);
  std::set<std::int64_t> distinct(chats.begin(), chats.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kKept));
  // The last mark may follow its answer by a moment.
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  stop();
}

// Paired users' messages in flight when the server is killed: after the
// restart the agents have been prompted with each message at most once, and
// each conversation holds each message once.
TEST_F(TelegramThroughServer, AKillRepeatsNoPairedUsersTurn) {
  constexpr int kUsers = 12;
  ASSERT_TRUE(fs::exists(kManagerAgent)) << kManagerAgent;
  const fs::path prompts = dir.path() / "prompts.jsonl";
  add_program("tg-agent", "exec node " + kManagerAgent.string() + " " + marker() + " \"$@\"");
  const json agent_env = json::array({{{"name", "KALVEX_FIXTURE"}, {"value", R"({"wait_on":"hold"})"}},
                                      {{"name", "KALVEX_FIXTURE_LOG"}, {"value", prompts.string()}}});
  insert("tg", "agent_type, agent_source, command, env", "'acp', 'custom', 'tg-agent', '" + agent_env.dump() + "'");
  for (int i = 0; i < kUsers; ++i) {
    const std::string n = std::to_string(i);
    exec("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('u" + n + "', '" +
         std::to_string(5000 + i) + "', 'telegram', 1)");
    exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('c" + n +
         "', 'system_default_user', 'c" + n + "', 'acp', '{\"agent_id\":\"tg\"}', 'finished', 1, 1)");
    exec("INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, chat_id, created_at, "
         "last_activity) VALUES ('s" + n + "', 'u" + n + "', 'acp', 'c" + n + "', '" + std::to_string(7000 + i) +
         "', 1, 1)");
  }
  json updates = strangers(1000, kUsers);
  for (int i = 0; i < kUsers; ++i) updates[i]["message"]["text"] = "hold k" + std::to_string(i) + "k";
  auto prompted = [&] {
    std::map<std::string, int> out;
    for (const auto& line : testing::lines_of(testing::read_file(prompts))) {
      const auto record = json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("method", "") != "session/prompt") continue;
      const std::string text = record["params"].dump();
      for (int i = 0; i < kUsers; ++i) {
        const std::string token = "k" + std::to_string(i) + "k";
        if (text.find(token) != std::string::npos) ++out[token];
      }
    }
    return out;
  };

  auto port = boot();
  ASSERT_NE(port, 0);
  enable_telegram(port);
  call("/_enqueue", updates.dump());
  // Killed while some turns are under way and others still on their road.
  ASSERT_TRUE(eventually([&] { return prompted().size() >= kUsers / 3; }, 90s));
  EXPECT_EQ(stop_server(*server, SIGKILL).status, 128 + SIGKILL);
  server.reset();
  ASSERT_TRUE(eventually([&] { return !agents_left(); }, 30s));
  // A message stored before the kill whose prompt had not gone yet is not
  // sent again: its turn counts as started.
  const auto prompted_before = prompted();
  int never_prompted = 0;
  for (int i = 0; i < kUsers; ++i) {
    const std::string token = "k" + std::to_string(i) + "k";
    if (one("SELECT count(*) FROM messages WHERE content LIKE '%hold " + token + "%'") != "0" &&
        !prompted_before.contains(token))
      ++never_prompted;
  }

  RecordProperty("unhandled_at_the_kill", one("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"));
  RecordProperty("stored_never_prompted", never_prompted);

  port = boot();
  ASSERT_NE(port, 0);
  const std::string stored = "SELECT count(*) FROM messages WHERE position = 'right' AND content LIKE '%hold k%'";
  ASSERT_TRUE(eventually(
      [&] {
        return one("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL") == "0" &&
               one(stored) == std::to_string(kUsers);
      },
      90s))
      << one(stored);
  // The turns the restart started reach their agents.
  eventually([&] { return prompted().size() >= static_cast<std::size_t>(kUsers - never_prompted); }, 60s);
  stop();
  EXPECT_EQ(prompted().size(), static_cast<std::size_t>(kUsers - never_prompted));
  for (const auto& [token, times] : prompted()) EXPECT_EQ(times, 1) << token;
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(one("SELECT count(*) FROM messages WHERE conversation_id = 'c" + std::to_string(i) +
                  "' AND position = 'right' AND content LIKE '%hold k" + std::to_string(i) + "k%'"),
              "1")
        << i;
  }
}

}  // namespace
}  // namespace kalvex::app
