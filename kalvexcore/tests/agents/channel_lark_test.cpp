// The Lark channel through the built server against the stand-in of the
// platform (Node.js, from the channel package's platform fakes): enabling the
// plugin checks the credentials and opens the event stream; an event in three
// fragments sent out of order is acknowledged three times and becomes one
// pairing request, answered with the pairing card; the same event again is
// acknowledged and dropped; a pong sets the ping interval; a close by the
// server leaves the plugin in "error". And Telegram against its stand-in:
// updates confirmed to the platform survive a crash of the server, normal
// stops in a flood (none answered twice), an unreadable kept row and a start
// before the platform answers; a reply that failed is sent again while the
// server runs; roads that end by themselves never give an update up, roads a
// kill cut short do after five; kept rows expire only once tried and old;
// many kept rows go on under a low descriptor limit; and kills while paired
// users' turns are under way repeat none of them and lose no stored answer.
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "agent_server.hpp"
#include "kalvexcore-channel/road.hpp"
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
    for (const auto& [name, value] : extra_env) environment[name] = value;
    server = start_server({"--data-dir", data.string(), "--local"}, environment);
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    if (port) eventually([&] { return request(*port, "GET", "/api/channel/plugins").status == 200; }, 30s);
    return port.value_or(0);
  }

  // Set on every start.
  std::map<std::string, std::string> extra_env;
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
  // 1000 + i is 7000 + i, its sender 5000 + i.
  static json strangers(int first, int n) {
    json updates = json::array();
    for (int u = first; u < first + n; ++u) {
      const int i = u - 1000;
      updates.push_back({{"update_id", u},
                         {"message",
                          {{"message_id", i + 1},
                           {"from", {{"id", 5000 + i}, {"first_name", "S" + std::to_string(i)}}},
                           {"chat", {{"id", 7000 + i}, {"type", "private"}}},
                           {"date", 1700000000},
                           {"text", "hello"}}}});
    }
    return updates;
  }
  // The pairing code a reply carries (the whole text if none).
  static std::string code_in(const std::string& text) {
    const auto at = text.find("code: *");
    return at == std::string::npos ? text : text.substr(at + 7, 6);
  }
  // The pairing codes each chat was sent (`list`: "sent", or "failed" for
  // the sends the stand-in refused).
  std::map<std::int64_t, std::set<std::string>> codes_by_chat(const char* list = "sent") {
    std::map<std::int64_t, std::set<std::string>> out;
    const json log = call("/_log");
    for (const auto& s : log[list]) out[s["chat_id"].get<std::int64_t>()].insert(code_in(s["text"]));
    return out;
  }
  // The sendMessage calls that reached the stand-in for `chat`, answered or not.
  std::size_t send_attempts(std::int64_t chat) {
    std::size_t n = 0;
    const json log = call("/_log");
    for (const auto& c : log["http"]) {
      if (!c["path"].get<std::string>().ends_with("/sendMessage")) continue;
      const auto body = json::parse(c["body"].get<std::string>(), nullptr, false);
      n += body.is_object() && body.value("chat_id", std::int64_t{0}) == chat ? 1 : 0;
    }
    return n;
  }
  // The fields of each server log line with `message`.
  std::vector<json> log_lines(std::string_view message) {
    std::vector<json> out;
    // A killed server may have left its last line half written.
    for (const auto& line : testing::lines_of(testing::read_file(testing::todays_file(data / "logs", "kalvexcore.log")))) {
      const auto r = json::parse(line, nullptr, false);
      if (r.is_object() && r.contains("fields") && r["fields"].value("message", "") == message) out.push_back(r["fields"]);
    }
    return out;
  }
  bool logged(std::string_view message) { return !log_lines(message).empty(); }
  std::string unhandled() { return one("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"); }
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

  // The program "tg-agent" registered as agent "tg": the manager fixture,
  // logging what it is sent to `prompts`; `hold`: a prompt with "hold" in it
  // waits until the process is killed.
  void add_logged_agent(const fs::path& prompts, bool hold) {
    add_program("tg-agent", "exec node " + kManagerAgent.string() + " " + marker() + " \"$@\"");
    json agent_env = json::array();
    if (hold) agent_env.push_back(json{{"name", "KALVEX_FIXTURE"}, {"value", R"({"wait_on":"hold"})"}});
    agent_env.push_back(json{{"name", "KALVEX_FIXTURE_LOG"}, {"value", prompts.string()}});
    insert("tg", "agent_type, agent_source, command, env", "'acp', 'custom', 'tg-agent', '" + agent_env.dump() + "'");
  }
  // Users u<i> for i below `n`, paired from sender 5000 + i, each with the
  // session of chat 7000 + i bound to conversation c<i> of agent "tg".
  void pair_users(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string k = std::to_string(i);
      exec("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('u" + k + "', '" +
           std::to_string(5000 + i) + "', 'telegram', 1)");
      exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('c" + k +
           "', 'system_default_user', 'c" + k + "', 'acp', '{\"agent_id\":\"tg\"}', 'finished', 1, 1)");
      exec("INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, chat_id, created_at, "
           "last_activity) VALUES ('s" + k + "', 'u" + k + "', 'acp', 'c" + k + "', '" + std::to_string(7000 + i) +
           "', 1, 1)");
    }
  }
  // The params of each prompt the agents were sent, as their log has them
  // (a killed agent may have left its last line half written).
  static std::vector<std::string> prompts_sent(const fs::path& prompts) {
    std::vector<std::string> out;
    for (const auto& line : testing::lines_of(testing::read_file(prompts))) {
      const auto record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("method", "") == "session/prompt") out.push_back(record["params"].dump());
    }
    return out;
  }
  static int prompts_with(const fs::path& prompts, const std::string& token) {
    int n = 0;
    for (const auto& params : prompts_sent(prompts)) n += params.find(token) != std::string::npos ? 1 : 0;
    return n;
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
  exec("UPDATE channel_inbound_updates SET message = '{\"id\":' WHERE update_key = '123:1002'");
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
// confirmed is answered in the end, once, with the one code it was given.
TEST_F(TelegramThroughServer, StopsInAFloodLoseNoConfirmedUpdate) {
  constexpr int kStrangers = 1000;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto port = boot();
  ASSERT_NE(port, 0);
  // Sends take a moment, so each stop meets some on their way.
  call("/_set", R"({"sendDelayMs":100})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, kStrangers).dump());
  std::size_t answered = 0;
  for (int round = 0; round < 5; ++round) {
    const std::size_t stop_at = answered + 20 + random() % 150;
    EXPECT_TRUE(eventually([&] { return (answered = answered_chats().size()) >= stop_at; }, 60s))
        << "round " << round << ": " << answered << " answered";
    const auto stopped = stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
    port = boot();
    ASSERT_NE(port, 0);
  }
  ASSERT_TRUE(eventually([&] { return confirmed(1000 + kStrangers); }, 90s))
      << answered_chats().size() << " answered; the last poll: " << call("/_log")["http"].back().dump()
      << "; unhandled: " << unhandled();
  std::map<std::int64_t, std::set<std::string>> codes;
  eventually([&] { return (codes = codes_by_chat()).size() >= kStrangers; }, 90s);
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kStrangers));
  for (const auto& [chat, given] : codes) EXPECT_EQ(given.size(), 1u) << chat;
  // Roads sending at a stop finish their send and their mark before the
  // plugin goes: nobody is answered twice.
  const auto chats = answered_chats();
  for (int i = 0; i < kStrangers; ++i) EXPECT_EQ(chats.count(7000 + i), 1u) << 7000 + i;
  RecordProperty("answers_sent_twice", static_cast<int>(chats.size() - codes.size()));
  // The last mark may follow its answer by a moment.
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  stop();
}

// A reply the platform fails with a 500 on every try of its road (a passing
// fault) is sent again by the platform's retrier while server and plugin run:
// no restart, no enable, and the stranger gets the code the failed tries
// carried.
TEST_F(TelegramThroughServer, AReplyThatFailedIsSentAgainWhileTheServerRuns) {
  extra_env["KALVEX_CHANNEL_RETRY_MS"] = "200";
  const auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"failSends":4})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  ASSERT_TRUE(eventually([&] { return call("/_log")["failed"].size() >= 4; }, 60s)) << call("/_log").dump();
  std::multiset<std::int64_t> chats;
  ASSERT_TRUE(eventually([&] { return !(chats = answered_chats()).empty(); }, 30s))
      << "the reply waits for a restart: " << call("/_log").dump();
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  EXPECT_EQ(answered_chats(), std::multiset<std::int64_t>{7000});
  const auto refused = codes_by_chat("failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.at(7000).size(), 1u);
  EXPECT_EQ(codes_by_chat(), refused);
  EXPECT_EQ(one("SELECT code FROM assistant_pairing_codes WHERE status = 'pending'"), *refused.at(7000).begin());
  stop();
}

// A reply failing with 500 through seven stop-and-start cycles: each road
// ended by itself (or the stop cut it off), so none of them counts toward
// giving the update up, and once the platform accepts it the stranger is
// answered once.
TEST_F(TelegramThroughServer, ARoadThatEndsByItselfNeverCountsTowardGivingUp) {
  auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"failSends":1000000})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  std::size_t failed = 0;
  for (int cycle = 0; cycle < 7; ++cycle) {
    ASSERT_TRUE(eventually([&] { return call("/_log")["failed"].size() > failed; }, 60s))
        << "cycle " << cycle << " sent nothing: " << call("/_log").dump();
    failed = call("/_log")["failed"].size();
    const auto stopped = stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
    if (cycle == 6) call("/_set", R"({"failSends":0})");
    port = boot();
    ASSERT_NE(port, 0);
  }
  std::multiset<std::int64_t> chats;
  ASSERT_TRUE(eventually([&] { return !(chats = answered_chats()).empty(); }, 60s)) << call("/_log").dump();
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  EXPECT_EQ(answered_chats(), std::multiset<std::int64_t>{7000});
  EXPECT_EQ(codes_by_chat(), codes_by_chat("failed"));
  EXPECT_FALSE(logged("kept inbound update given up"));
  stop();
}

// Roads that never report their end (the server killed while the platform
// holds the reply) count: after five the update is given up with a warning
// naming platform and key, and nothing more is sent for it.
TEST_F(TelegramThroughServer, RoadsAKillCutShortGiveTheUpdateUpAfterFive) {
  auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"holdSends":true})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  std::size_t kills = 0;
  bool given_up = false;
  while (kills <= 6) {
    bool held = false;
    ASSERT_TRUE(eventually(
        [&] {
          held = send_attempts(7000) > kills;
          given_up = logged("kept inbound update given up");
          return held || given_up;
        },
        60s))
        << "after " << kills << " kills: " << call("/_log").dump();
    if (given_up && !held) break;
    EXPECT_EQ(stop_server(*server, SIGKILL).status, 128 + SIGKILL);
    server.reset();
    ++kills;
    call("/_release", "{}");
    port = boot();
    ASSERT_NE(port, 0);
  }
  EXPECT_EQ(kills, 5u);
  const auto lines = log_lines("kept inbound update given up");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("platform", ""), "telegram");
  EXPECT_EQ(lines[0].value("key", ""), "123:1000");
  EXPECT_EQ(unhandled(), "0");
  call("/_set", R"({"holdSends":false})");
  // The start after the give-up serves on and sends nothing for it.
  EXPECT_EQ(request(port, "GET", "/api/channel/plugins").status, 200);
  EXPECT_EQ(send_attempts(7000), kills);
  EXPECT_TRUE(answered_chats().empty());
  stop();
}

// A send the platform never answers does not hold a normal stop: SIGTERM
// gives it up once the IM replies' grace (3 s) is over, and the process exits
// well within the channels' bound, the update kept for the next start.
TEST_F(TelegramThroughServer, AStopWithAHungSendExitsWithinTheRepliesBound) {
  const auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"holdSends":true})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  ASSERT_TRUE(eventually([&] { return send_attempts(7000) >= 1; }, 60s)) << call("/_log").dump();
  const auto began = std::chrono::steady_clock::now();
  const auto stopped = stop_server(*server);
  const auto took = std::chrono::steady_clock::now() - began;
  server.reset();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The grace and the marks' half second, with room for a loaded machine;
  // a stop held by the send took the whole 10 s bound of the channels.
  EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  call("/_release", "{}");
  EXPECT_TRUE(answered_chats().empty());
  EXPECT_EQ(unhandled(), "1");
}

// Six normal stops, each with the reply's send hung: every road the stops
// ended counts for nothing, so once the platform answers again the stranger is
// answered once and the update is never given up.
TEST_F(TelegramThroughServer, SixStopsWithAHungSendThenRecoveryAnswerOnce) {
  auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"holdSends":true})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  for (std::size_t stop = 0; stop < 6; ++stop) {
    ASSERT_TRUE(eventually([&] { return send_attempts(7000) > stop; }, 60s))
        << "stop " << stop << ": " << call("/_log").dump();
    const auto stopped = stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
    call("/_release", "{}");
    if (stop == 5) call("/_set", R"({"holdSends":false})");
    port = boot();
    ASSERT_NE(port, 0);
  }
  std::multiset<std::int64_t> chats;
  ASSERT_TRUE(eventually([&] { return !(chats = answered_chats()).empty(); }, 60s)) << call("/_log").dump();
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  EXPECT_EQ(answered_chats(), std::multiset<std::int64_t>{7000});
  EXPECT_FALSE(logged("kept inbound update given up"));
  EXPECT_EQ(one("SELECT open_roads FROM channel_inbound_updates"), "0");
  stop();
}

// A 429 asking for an hour: the reply is kept with that time and no round
// sends it sooner, while the retrier's rounds (woken by another stranger's
// failed reply, which they answer) come and go.
TEST_F(TelegramThroughServer, ALongRetryAfterIsHonouredByTheRetrier) {
  extra_env["KALVEX_CHANNEL_RETRY_MS"] = "200";
  const auto port = boot();
  ASSERT_NE(port, 0);
  call("/_set", R"({"floodSends":1,"retryAfter":3600})");
  enable_telegram(port);
  call("/_enqueue", strangers(1000, 1).dump());
  ASSERT_TRUE(eventually([&] { return call("/_log")["flooded"].size() >= 1; }, 60s)) << call("/_log").dump();
  ASSERT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE not_before IS NOT NULL "
                               "AND not_before > strftime('%s','now') * 1000 + 3000000",
                               "1"));
  // Another stranger's reply fails on every try of its road: the round that
  // answers it reads the first row too.
  call("/_set", R"({"failSends":4})");
  call("/_enqueue", strangers(1001, 1).dump());
  ASSERT_TRUE(eventually([&] { return answered_chats().contains(7001); }, 60s)) << call("/_log").dump();
  ASSERT_TRUE(eventually([&] { return logged("kept inbound updates handed on"); }, 60s));
  EXPECT_EQ(send_attempts(7000), 1u);
  EXPECT_FALSE(answered_chats().contains(7000));
  EXPECT_EQ(unhandled(), "1");
  stop();
}

// After an outage the retrier hands on what failed while live traffic comes
// in: a round that read a row before a live road answered it finds it handled
// when it begins, so nobody hears twice.
TEST_F(TelegramThroughServer, TheRetrierBesideLiveTrafficAfterAnOutageAnswersNobodyTwice) {
  extra_env["KALVEX_CHANNEL_RETRY_MS"] = "100";
  const auto port = boot();
  ASSERT_NE(port, 0);
  constexpr int kOutage = 150;
  constexpr int kLive = 600;
  // Every first try of the first strangers fails (each road tries four
  // times), then the platform is back.
  call("/_set", json{{"failSends", kOutage * 4}}.dump());
  enable_telegram(port);
  call("/_enqueue", strangers(1000, kOutage).dump());
  ASSERT_TRUE(eventually([&] { return call("/_log")["failed"].size() >= kOutage * 4; }, 120s));
  call("/_enqueue", strangers(1000 + kOutage, kLive).dump());
  std::multiset<std::int64_t> chats;
  ASSERT_TRUE(eventually([&] { return (chats = answered_chats()).size() >= kOutage + kLive; }, 180s))
      << chats.size() << " answered; unhandled: " << unhandled();
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  chats = answered_chats();
  int twice = 0;
  for (int i = 0; i < kOutage + kLive; ++i) twice += chats.count(7000 + i) > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(chats.size(), static_cast<std::size_t>(kOutage + kLive));
  stop();
}

// Kept rows at a start by age and by whether a hand-on tried them: only one
// tried and past the platform's resend window expires (with a warning naming
// the platform); one no hand-on tried is answered however old.
TEST_F(TelegramThroughServer, KeptRowsAtAStartExpireOnlyOnceTriedAndOld) {
  struct Row {
    int update;
    int days_old;
    int hand_ons;
    bool answered;
  };
  const Row rows[] = {{1000, 3, 0, true}, {1001, 3, 1, false}, {1002, 1, 1, true}};
  auto port = boot();
  ASSERT_NE(port, 0);
  keep_and_kill(port, strangers(1000, 3), 1003);
  for (const auto& r : rows) {
    exec("UPDATE channel_inbound_updates SET received_at = received_at - " + std::to_string(r.days_old) +
         " * 86400000, hand_ons = " + std::to_string(r.hand_ons) + " WHERE update_key = '123:" +
         std::to_string(r.update) + "'");
  }
  port = boot();
  ASSERT_NE(port, 0);
  std::multiset<std::int64_t> expected;
  for (const auto& r : rows)
    if (r.answered) expected.insert(7000 + r.update - 1000);
  std::multiset<std::int64_t> chats;
  eventually([&] { return (chats = answered_chats()).size() >= expected.size() && logged("kept inbound updates expired unhandled"); }, 60s);
  EXPECT_EQ(chats, expected);
  const auto expired = log_lines("kept inbound updates expired unhandled");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].value("platform", ""), "telegram");
  EXPECT_EQ(expired[0]["count"], 1);
  EXPECT_TRUE(eventually_gives("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL", "0"));
  for (const auto& r : rows) {
    EXPECT_EQ(one("SELECT count(*) FROM channel_inbound_updates WHERE update_key = '123:" + std::to_string(r.update) + "'"),
              r.answered ? "1" : "0")
        << r.update;
  }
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
       "'123:' || (1000 + i), json_set(message, '$.chat_id', CAST(7000 + i AS TEXT), '$.user.id', CAST(5000 + i AS "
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

// Paired users' messages in flight when the server is killed, in three rounds
// of users of their own (each round's kill also meeting what the restart
// before resumed): each message is stored once in its conversation and reaches
// its agent at most once; every answer stored reaches its chat; a turn the
// kill cut short is not run again and its chat is told something; nothing is
// left unhandled.
TEST_F(TelegramThroughServer, KillsRepeatNoPairedUsersTurnAndLoseNoStoredAnswer) {
  constexpr int kUsers = 8;
  constexpr int kRounds = 3;
  constexpr int kAll = kUsers * kRounds;
  ASSERT_TRUE(fs::exists(kManagerAgent)) << kManagerAgent;
  const fs::path prompts = dir.path() / "prompts.jsonl";
  add_logged_agent(prompts, true);
  pair_users(kAll);
  // The first round's first user holds its turn until a kill cuts it; every
  // other message is answered at once ("echo:" and its text).
  const auto token = [](int i) { return "k" + std::to_string(i) + "k"; };
  const auto holds = [](int i) { return i == 0; };
  json updates = strangers(1000, kAll);
  for (int i = 0; i < kAll; ++i) updates[i]["message"]["text"] = (holds(i) ? "hold " : "say ") + token(i);
  auto prompted = [&] {
    std::map<int, int> out;
    for (const auto& text : prompts_sent(prompts))
      for (int i = 0; i < kAll; ++i)
        if (text.find(token(i)) != std::string::npos) ++out[i];
    return out;
  };

  auto port = boot();
  ASSERT_NE(port, 0);
  enable_telegram(port);
  std::size_t sent_at_cut = 0;  // the stand-in's sends when the held turn was cut
  for (int round = 0; round < kRounds; ++round) {
    const int first = round * kUsers;
    call("/_enqueue", json(updates.begin() + first, updates.begin() + first + kUsers).dump());
    // Killed with some of this round's turns done and others on their road,
    // and once the held turn runs.
    ASSERT_TRUE(eventually(
        [&] {
          const auto p = prompted();
          int now = 0;
          for (int i = first; i < first + kUsers; ++i) now += p.contains(i) ? 1 : 0;
          return now >= kUsers / 3 && p.contains(0);
        },
        90s))
        << "round " << round;
    EXPECT_EQ(stop_server(*server, SIGKILL).status, 128 + SIGKILL);
    server.reset();
    if (round == 0) sent_at_cut = call("/_log")["sent"].size();
    ASSERT_TRUE(eventually([&] { return !agents_left(); }, 30s));
    port = boot();
    ASSERT_NE(port, 0);
  }

  // Every update ends handled: its answer relayed, or the chat told its turn
  // was cut short.
  ASSERT_TRUE(eventually([&] { return unhandled() == "0"; }, 90s))
      << unhandled() << " unhandled: " << sqlite(db, "SELECT * FROM channel_inbound_updates WHERE handled_at IS NULL")
      << "; prompts by user: " << json(prompted()).dump();
  const auto sent = call("/_log")["sent"];
  stop();
  const auto times = prompted();
  int repeated_answers = 0;
  for (int i = 0; i < kAll; ++i) {
    const std::string c = "c" + std::to_string(i);
    EXPECT_EQ(one("SELECT count(*) FROM messages WHERE conversation_id = '" + c + "' AND position = 'right' AND content LIKE '%" +
                  token(i) + "%'"),
              "1")
        << i;
    EXPECT_LE(times.contains(i) ? times.at(i) : 0, 1) << "prompted twice: " << i;
    // An answer stored is an answer relayed (it may have gone twice).
    const std::string answer = "echo:say " + token(i);
    const bool stored = one("SELECT count(*) FROM messages WHERE conversation_id = '" + c +
                            "' AND position = 'left' AND content LIKE '%" + answer + "%'") != "0";
    std::set<std::int64_t> relayed;  // the chat's messages that carry it
    for (const auto& s : sent) {
      if (s["chat_id"] == 7000 + i && s["text"].get<std::string>().find(answer) != std::string::npos)
        relayed.insert(s["message_id"].get<std::int64_t>());
    }
    if (stored) {
      EXPECT_FALSE(relayed.empty()) << "a stored answer never reached chat " << 7000 + i;
    }
    repeated_answers += relayed.size() > 1 ? 1 : 0;
    // No message goes without a word back: its answer, or the word that it
    // was interrupted.
    std::size_t heard = 0;
    for (const auto& s : sent) heard += s["chat_id"] == 7000 + i ? 1 : 0;
    EXPECT_GE(heard, 1u) << "chat " << 7000 + i << " got no answer at all";
  }
  // The held turn ran once and was cut; its chat heard of it after the kill.
  EXPECT_EQ(times.contains(0) ? times.at(0) : 0, 1);
  int told = 0;
  for (std::size_t at = sent_at_cut; at < sent.size(); ++at) told += sent[at]["chat_id"] == 7000 ? 1 : 0;
  EXPECT_GE(told, 1) << "chat 7000 was never told its answer was interrupted";
  RecordProperty("answers_sent_twice", repeated_answers);
}

// A row the previous build kept for a paired user, its text stored under the
// 8 hex digits that build named hand-overs with and its turn never begun (the
// row still "received"): the start finds the text under that id and runs its
// one turn from it, storing nothing twice and asking the agent once.
TEST_F(TelegramThroughServer, APreviousBuildsRowUnderItsOldIdIsOneTurn) {
  ASSERT_TRUE(fs::exists(kManagerAgent)) << kManagerAgent;
  const fs::path prompts = dir.path() / "prompts.jsonl";
  add_logged_agent(prompts, false);
  pair_users(1);
  const std::string old_id = channel::legacy_handover_message_id("telegram:123:1000");
  ASSERT_EQ(old_id.size(), 8u);
  exec("INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, created_at) "
       "VALUES ('" + old_id + "', 'c0', '" + old_id + "', 'text', '{\"content\":\"say k0k\"}', 'right', 'finish', 0, 2)");
  const json kept{{"id", "1"},
                  {"chat_id", "7000"},
                  {"user", {{"id", "5000"}, {"display_name", "S0"}, {"username", nullptr}}},
                  {"content", {{"text", "say k0k"}, {"attachments", nullptr}, {"content_type", "text"}}},
                  {"reply_to_id", nullptr},
                  {"action", nullptr},
                  {"timestamp", 1700000000},
                  {"platform", "telegram"},
                  {"context_token", nullptr}};
  exec("INSERT INTO channel_inbound_updates (platform, update_key, message, received_at, bot, state) VALUES "
       "('telegram', '123:1000', '" + kept.dump() + "', CAST(strftime('%s','now') AS INTEGER) * 1000, '123', "
       "'received')");
  const auto port = boot();
  ASSERT_NE(port, 0);
  enable_telegram(port);
  ASSERT_TRUE(eventually([&] { return unhandled() == "0"; }, 90s))
      << sqlite(db, "SELECT * FROM channel_inbound_updates") << call("/_log").dump();
  const auto sent = call("/_log")["sent"];
  stop();
  EXPECT_EQ(prompts_with(prompts, "k0k"), 1);
  EXPECT_EQ(one("SELECT count(*) FROM messages WHERE conversation_id = 'c0' AND position = 'right'"), "1");
  EXPECT_EQ(one("SELECT id FROM messages WHERE conversation_id = 'c0' AND position = 'right'"), old_id);
  bool answered = false;
  for (const auto& m : sent)
    answered = answered || (m["chat_id"] == 7000 && m["text"].get<std::string>().find("echo:say k0k") != std::string::npos);
  EXPECT_TRUE(answered) << sent.dump();
}

// Turns a kill cut short in conversations whose row was touched before the
// restart (renamed, pinned, another turn answered there since): what the turn
// recorded for the message decides, so each chat is told its answer was
// interrupted and no turn runs again.
TEST_F(TelegramThroughServer, AKillAfterARenameAPinOrAnotherTurnStillTellsTheNotice) {
  ASSERT_TRUE(fs::exists(kManagerAgent)) << kManagerAgent;
  const fs::path prompts = dir.path() / "prompts.jsonl";
  add_logged_agent(prompts, true);
  struct Edit {
    const char* name;
    std::string sql;  // what the edit writes on conversation c<i>
  };
  const Edit edits[] = {
      {"rename", "UPDATE conversations SET name = 'renamed', status = 'finished', updated_at = %now% WHERE id = 'c0'"},
      {"pin", "UPDATE conversations SET pinned = 1, pinned_at = %now%, status = 'finished', updated_at = %now% "
              "WHERE id = 'c1'"},
      {"another turn",
       "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, created_at) VALUES "
       "('web-q', 'c2', 'web-q', 'text', '{\"content\":\"from the web\"}', 'right', 'finish', 0, %now%), "
       "('web-a', 'c2', 'web-a', 'text', '{\"content\":\"answered there\"}', 'left', 'finish', 0, %now% + 1); "
       "UPDATE conversations SET status = 'finished', updated_at = %now% + 2 WHERE id = 'c2'"},
  };
  constexpr int kUsers = 3;
  pair_users(kUsers);
  json updates = strangers(1000, kUsers);
  for (int i = 0; i < kUsers; ++i) updates[i]["message"]["text"] = "hold t" + std::to_string(i) + "t";
  auto prompted = [&](int i) { return prompts_with(prompts, "t" + std::to_string(i) + "t"); };
  auto port = boot();
  ASSERT_NE(port, 0);
  enable_telegram(port);
  call("/_enqueue", updates.dump());
  ASSERT_TRUE(eventually([&] { return prompted(0) && prompted(1) && prompted(2); }, 90s));
  EXPECT_EQ(stop_server(*server, SIGKILL).status, 128 + SIGKILL);
  server.reset();
  ASSERT_TRUE(eventually([&] { return !agents_left(); }, 30s));
  const std::size_t sent_before = call("/_log")["sent"].size();
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    std::string sql = e.sql;
    for (auto at = sql.find("%now%"); at != std::string::npos; at = sql.find("%now%"))
      sql.replace(at, 5, "(CAST(strftime('%s','now') AS INTEGER) * 1000 + 60000)");
    exec(sql);
  }
  port = boot();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(eventually([&] { return unhandled() == "0"; }, 90s))
      << sqlite(db, "SELECT * FROM channel_inbound_updates WHERE handled_at IS NULL");
  const auto sent = call("/_log")["sent"];
  stop();
  const std::string notice = "The answer to this message was interrupted";
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(edits[i].name);
    int told = 0;
    for (std::size_t at = sent_before; at < sent.size(); ++at)
      if (sent[at]["chat_id"] == 7000 + i && sent[at]["text"].get<std::string>().find(notice) != std::string::npos)
        ++told;
    EXPECT_EQ(told, 1) << sent.dump();
    EXPECT_EQ(prompted(i), 1);
  }
}

}  // namespace
}  // namespace kalvex::app
