// Black-box tests of the IM channel routes through the built server: the
// plugin status list and management, pairing, users, sessions and settings,
// with rows planted and read by the sqlite3 program, and the restore of
// stored plugins whose configuration Python seals with the data directory's
// key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "ilink_fake.hpp"
#include "program_support.hpp"

namespace kalvex::app::channel_server_test {
namespace {

using testing::request;
using testing::TempDir;
namespace fs = std::filesystem;

std::string run_sql(const fs::path& db, const std::string& statements) { return testing::run_sqlite3(db, statements); }

// The stored form of `plain` under the data directory's key.
std::string seal(const fs::path& data, const std::string& plain) {
  const fs::path script = data.parent_path() / "seal.py";
  const fs::path out = data.parent_path() / "sealed.txt";
  std::ofstream(script) << "import base64, os, sys\n"
                           "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                           "key = base64.b64decode(open(sys.argv[1]).read().strip())\n"
                           "nonce = os.urandom(12)\n"
                           "sealed = nonce + AESGCM(key).encrypt(nonce, sys.argv[2].encode(), None)\n"
                           "open(sys.argv[3], 'w').write(base64.b64encode(sealed).decode())\n";
  const std::string cmd = "python3 '" + script.string() + "' '" + (data / "secret-storage.key").string() + "' '" +
                          plain + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testing::read_file(out);
}

class ChannelServer : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db = data / "kalvex-backend.db";
  std::unique_ptr<testing::ServerProcess> server;
  std::uint16_t port = 0;

  void boot(std::map<std::string, std::optional<std::string>> env = {}) {
    server = testing::start_server({"--data-dir", data.string(), "--local"}, std::move(env));
    const auto p = server->wait_for_port();
    ASSERT_TRUE(p);
    port = *p;
    bool serving = false;
    for (int i = 0; i < 600 && !serving; ++i) {
      serving = request(port, "GET", "/health").status == 200;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(serving) << server->err();
  }
  void stop() {
    auto stopped = testing::stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
  }
  json data_of(const testing::Reply& r) { return r.data()["data"]; }
};

TEST_F(ChannelServer, PluginStatusListAndPluginRoutes) {
  boot();
  auto list = request(port, "GET", "/api/channel/plugins");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body,
            R"({"success":true,"data":[)"
            R"({"plugin_id":"dingtalk","type":"dingtalk","name":"DingTalk","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"discord","type":"discord","name":"Discord","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"lark","type":"lark","name":"Lark","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"slack","type":"slack","name":"Slack","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"telegram","type":"telegram","name":"Telegram","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"wecom","type":"wecom","name":"WeCom","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false},)"
            R"({"plugin_id":"weixin","type":"weixin","name":"WeChat","enabled":false,"status":"stopped","connected":false,"has_token":false,"active_users":0,"is_extension":false}]})");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/channel/plugins/enable", R"({"plugin_id":"slack","config":{"credentials":{"token":"t"}}})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: No implementation for slack"}})"},
      {"/api/channel/plugins/enable", R"({"plugin_id":"lark","config":{}})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin configuration: No credentials provided and no stored configuration for plugin 'lark'"}})"},
      {"/api/channel/plugins/enable", R"({"plugin_id":"Telegram","config":null})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: Telegram"}})"},
      {"/api/channel/plugins/enable", R"({"plugin_id":"telegram","config":{"credentials":{"token":["123:SECRET"]}}})",
       200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin configuration: Invalid config: credentials.token: invalid type: an array, expected a string"}})"},
      {"/api/channel/plugins/enable", R"({"plugin_id":"lark"})", 400, ""},
      {"/api/channel/plugins/test", R"({"plugin_id":"slack","token":"t"})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: No implementation for slack"}})"},
      {"/api/channel/plugins/test", R"({"plugin_id":"Slack","token":"t"})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: Slack"}})"},
      {"/api/channel/plugins/disable", R"({"plugin_id":"discord"})", 200,
       R"({"success":true,"data":{"success":false,"error":"Record not found: Plugin 'discord' not found"}})"},
      {"/api/channel/plugins/disable", R"({"plugin_id":"slack"})", 200,
       R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = request(port, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // The refused "slack" row stays, stopped and disabled now; its list row
  // carries its times.
  EXPECT_EQ(run_sql(db, "SELECT id, status, enabled FROM assistant_plugins;"), "slack|stopped|0");
  auto slack = data_of(request(port, "GET", "/api/channel/plugins"))[3];
  EXPECT_EQ(slack["name"], "Slack Bot");
  EXPECT_TRUE(slack.contains("created_at"));
  EXPECT_TRUE(slack["has_token"].get<bool>());
  EXPECT_FALSE(slack.contains("is_extension"));

  stop();
}

// A WeChat account end to end against a stand-in of the iLink API: the QR
// login as the desktop application follows it, then the enabled plugin's
// long poll, and the pairing answer to a stranger with that user's token.
TEST_F(ChannelServer, WeixinLoginAndAccountAgainstTheIlinkStandIn) {
  using channel::testing::IlinkReply;
  channel::testing::IlinkFake ilink;
  ilink.queue("ilink/bot/get_bot_qrcode", {200, R"({"qrcode":"tk-1","qrcode_img_content":"https://qr.example/tk-1"})"});
  ilink.queue("ilink/bot/get_qrcode_status", {200, R"({"status":"scaned"})"});
  ilink.queue("ilink/bot/get_qrcode_status",
              {200, R"({"status":"confirmed","bot_token":"bt-secret-1","ilink_bot_id":"acc@im.bot"})"});
  boot({{"KALVEX_ILINK_BASE_URL", ilink.base()}});

  // libcurl reads the chunked stream to its end.
  auto login = http::test::http("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/channel/weixin/login");
  EXPECT_EQ(login.status, 200) << login.error;
  EXPECT_EQ(login.header("content-type"), "text/event-stream");
  EXPECT_EQ(login.header("cache-control"), "no-cache");
  EXPECT_EQ(login.body, "event: qr\ndata: {\"qrcodeData\":\"https://qr.example/tk-1\"}\n\n"
                        "event: scanned\ndata: {}\n\n"
                        "event: done\ndata: {\"accountId\":\"acc@im.bot\",\"botToken\":\"bt-secret-1\",\"baseUrl\":\"" +
                            ilink.base() + "\"}\n\n");
  for (const auto& c : ilink.calls("ilink/bot/get_qrcode_status")) EXPECT_EQ(c.query, "qrcode=tk-1");

  // The account as the login gave it, with the base address among the credentials.
  const json enable = {{"plugin_id", "weixin"},
                       {"config",
                        {{"credentials", {{"bot_token", "bt-secret-1"}, {"account_id", "acc@im.bot"}, {"baseUrl", ilink.base()}}}}}};
  auto enabled = request(port, "POST", "/api/channel/plugins/enable", enable.dump());
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  auto polls = ilink.calls_until("ilink/bot/getupdates", 1);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");
  EXPECT_EQ(polls[0].header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer bt-secret-1");
  const auto uin = polls[0].header("X-WECHAT-UIN").value_or("");
  EXPECT_EQ(uin.size(), 8u);
  EXPECT_TRUE(uin.ends_with("=="));

  ilink.set_default("ilink/bot/sendmessage", {200, R"({"ret":0})"});
  ilink.queue("ilink/bot/getupdates",
              {200, R"({"ret":0,"msgs":[{"from_user_id":"wxid_stranger01","context_token":"ctx-9","msg_id":"m-1",)"
                    R"("item_list":[{"type":1,"text_item":{"text":"hello"}}]}],"get_updates_buf":"cur-1"})"});
  auto sends = ilink.calls_until("ilink/bot/sendmessage", 1);
  ASSERT_EQ(sends.size(), 1u);
  const json sent = json::parse(sends[0].body);
  EXPECT_EQ(sent["msg"]["to_user_id"], "wxid_stranger01");
  EXPECT_EQ(sent["msg"]["message_type"], 2);
  EXPECT_NE(sends[0].body.find(R"(,"context_token":"ctx-9"},"base_info":{}})"), std::string::npos) << sends[0].body;
  const std::string code = run_sql(db, "SELECT code FROM assistant_pairing_codes WHERE platform_user_id = 'wxid_stranger01';");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_NE(sent["msg"]["item_list"][0]["text_item"]["text"].get<std::string>().find(code), std::string::npos);
  polls = ilink.calls_until("ilink/bot/getupdates", 2);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(json::parse(polls[1].body)["get_updates_buf"], "cur-1");

  auto list = data_of(request(port, "GET", "/api/channel/plugins"));
  EXPECT_EQ(list[6]["plugin_id"], "weixin");
  EXPECT_EQ(list[6]["status"], "running");
  EXPECT_EQ(request(port, "POST", "/api/channel/plugins/disable", R"({"plugin_id":"weixin"})").body,
            R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
  stop();
  const auto log_text = testing::read_file(testing::todays_file(data / "logs", "kalvexcore.log"));
  EXPECT_EQ(log_text.find("bt-secret-1"), std::string::npos);
}

TEST_F(ChannelServer, AWeixinLoginStopsPollingOnceTheBrowserLeft) {
  channel::testing::IlinkFake ilink;
  const std::string status_path = "ilink/bot/get_qrcode_status";
  ilink.queue("ilink/bot/get_bot_qrcode", {200, R"({"qrcode":"tk-2","qrcode_img_content":"https://qr.example/tk-2"})"});
  ilink.set_default(status_path, {200, R"({"status":"wait"})"});
  boot({{"KALVEX_ILINK_BASE_URL", ilink.base()}});
  {
    http::test::RawClient browser(port);
    ASSERT_TRUE(browser.send("GET /api/channel/weixin/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto head = browser.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const auto first = browser.read_chunk();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("event: qr\n")) << *first;
    ASSERT_FALSE(ilink.calls_until(status_path, 1).empty());
  }  // the page is closed
  // The server learns of it while the stream waits (not only at its next
  // write, a keep-alive comment every 15 s); the flow, which polls every 2 s and
  // sends nothing while the code waits for a scan, must then stop rather than
  // poll on to its 300 s end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t seen = ilink.calls(status_path).size();
  auto still_since = std::chrono::steady_clock::now();
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now = ilink.calls(status_path).size();
    if (now != seen) {
      seen = now;
      still_since = std::chrono::steady_clock::now();
    }
    stopped = std::chrono::steady_clock::now() - still_since > std::chrono::seconds(8);
  }
  EXPECT_TRUE(stopped) << "the QR status was still polled for a browser that left (" << seen << " polls)";
  stop();
}

TEST_F(ChannelServer, PairingUsersAndSessions) {
  boot();
  run_sql(db,
          "INSERT INTO assistant_pairing_codes VALUES ('111111', 'p1', 'telegram', 'Ann', 1, 9999999999999, 'pending');"
          "INSERT INTO assistant_pairing_codes VALUES ('222222', 'p2', 'lark', NULL, 1, 2, 'pending');"
          "INSERT INTO assistant_pairing_codes VALUES ('333333', 'p3', 'telegram', NULL, 1, 9999999999999, 'pending');"
          "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('u3', 'p3', "
          "'telegram', 5);");
  // Expired codes are left out of the list, and keep their stored status.
  auto pending = request(port, "GET", "/api/channel/pairings");
  EXPECT_EQ(pending.body,
            R"({"success":true,"data":[{"code":"111111","platform_user_id":"p1","platform_type":"telegram","display_name":"Ann","requested_at":1,"expires_at":9999999999999},)"
            R"({"code":"333333","platform_user_id":"p3","platform_type":"telegram","requested_at":1,"expires_at":9999999999999}]})");
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/channel/pairings/approve", R"({"code":"111111","x":1})", 200,
       R"({"success":true,"data":{"success":true,"message":"Pairing approved"}})"},
      {"/api/channel/pairings/approve", R"({"code":"111111"})", 400,
       R"({"success":false,"error":"111111","code":"BAD_REQUEST"})"},
      {"/api/channel/pairings/reject", R"({"code":"111111"})", 400,
       R"({"success":false,"error":"111111","code":"BAD_REQUEST"})"},
      {"/api/channel/pairings/approve", R"({"code":"222222"})", 400,
       R"({"success":false,"error":"222222","code":"BAD_REQUEST"})"},
      {"/api/channel/pairings/approve", R"({"code":"999999"})", 404,
       R"({"success":false,"error":"999999","code":"NOT_FOUND"})"},
      {"/api/channel/pairings/approve", R"({"code":"333333"})", 409,
       R"({"success":false,"error":"User 'p3' on platform 'telegram' already exists","code":"CONFLICT"})"},
      {"/api/channel/pairings/reject", R"({"code":"333333"})", 200,
       R"({"success":true,"data":{"success":true,"message":"Pairing rejected"}})"},
      {"/api/channel/pairings/approve", R"({"code":123456})", 400, ""},
      {"/api/channel/users/revoke", R"({"user_id":"nobody"})", 404,
       R"({"success":false,"error":"User 'nobody' not found","code":"NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = request(port, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_EQ(run_sql(db, "SELECT code, status FROM assistant_pairing_codes ORDER BY code;"),
            "111111|approved\n222222|expired\n333333|rejected");
  auto users = data_of(request(port, "GET", "/api/channel/users"));
  ASSERT_EQ(users.size(), 2u);
  const std::string approved = run_sql(db, "SELECT id FROM assistant_users WHERE platform_user_id = 'p1';");
  EXPECT_EQ(users[0]["id"], approved);
  EXPECT_EQ(users[0]["display_name"], "Ann");
  EXPECT_FALSE(users[1].contains("display_name"));

  run_sql(db, "INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, created_at, last_activity) VALUES "
              "('s1', '" + approved + "', 'acp', 'c1', 1, 3), ('s2', 'u3', 'kalvexng', NULL, 1, 2);");
  EXPECT_EQ(request(port, "GET", "/api/channel/sessions").body,
            R"({"success":true,"data":[{"id":"s1","user_id":")" + approved +
                R"(","agent_type":"acp","chat_id":"c1","created_at":1,"last_activity":3},)"
                R"({"id":"s2","user_id":"u3","agent_type":"kalvexng","created_at":1,"last_activity":2}]})");
  EXPECT_EQ(request(port, "POST", "/api/channel/users/revoke", R"({"user_id":"u3"})").body,
            R"({"success":true,"data":{"success":true,"message":"User revoked"}})");
  EXPECT_EQ(run_sql(db, "SELECT id FROM assistant_sessions;"), "s1");
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM assistant_users;"), "1");
  stop();
}

TEST_F(ChannelServer, SettingsReadWriteAndClearSessions) {
  boot();
  // Nothing stored: the default identity, the built-in engine's generated
  // assistant, without a name.
  auto fresh = data_of(request(port, "GET", "/api/channel/settings/telegram"));
  EXPECT_EQ(fresh["platform"], "telegram");
  EXPECT_EQ(fresh["assistant"].size(), 1u);
  EXPECT_EQ(run_sql(db, "SELECT source FROM assistant_definitions WHERE assistant_id = '" +
                            fresh["assistant"]["assistant_id"].get<std::string>() + "';"),
            "generated");
  EXPECT_FALSE(fresh.contains("default_model"));
  auto bad = request(port, "PUT", "/api/channel/settings/Telegram/assistant", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"success":false,"error":"Invalid platform: Telegram","code":"BAD_REQUEST"})");
  EXPECT_EQ(request(port, "PUT", "/api/channel/settings/lark/assistant", R"({"assistant_id":"x"})").status, 200);
  EXPECT_EQ(request(port, "PUT", "/api/channel/settings/lark/assistant", R"({"assistant_id": 5})").status, 400);

  run_sql(db, "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('u1', 'p1', "
              "'lark', 1);"
              "INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, created_at, last_activity) VALUES "
              "('s1', 'u1', 'acp', 'c1', 1, 1);");
  auto put = request(port, "PUT", "/api/channel/settings/telegram/assistant",
                     R"({"assistant_id":"  helper  ","name":"Helper"})");
  EXPECT_EQ(put.body, R"({"success":true,"data":{"success":true,"message":"Assistant setting updated"}})");
  EXPECT_EQ(run_sql(db, "SELECT value FROM client_preferences WHERE key = 'assistant.telegram.agent';"),
            R"({"assistant_id":"helper","name":"Helper"})");
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM assistant_sessions;"), "0");
  EXPECT_EQ(request(port, "PUT", "/api/channel/settings/telegram/default-model", R"({"id":"p","use_model":"m"})").body,
            R"({"success":true,"data":{"success":true,"message":"Default model setting updated"}})");
  EXPECT_EQ(request(port, "GET", "/api/channel/settings/telegram").body,
            R"({"success":true,"data":{"platform":"telegram","assistant":{"assistant_id":"helper","name":"Helper"},"default_model":{"id":"p","use_model":"m"}}})");

  // Older stored forms.
  run_sql(db, "INSERT INTO client_preferences (key, value, updated_at) VALUES "
              "('assistant.dingtalk.agent', '{\"assistant_id\":\"  \",\"custom_agent_id\":\"c1\"}', 1),"
              "('assistant.weixin.agent', '{\"backend\":\"codex-unknown\"}', 1),"
              "('assistant.weixin.defaultModel', '{\"id\":\"p\"}', 1);");
  EXPECT_EQ(request(port, "GET", "/api/channel/settings/dingtalk").body,
            R"({"success":true,"data":{"platform":"dingtalk","assistant":{"assistant_id":"c1"}}})");
  EXPECT_EQ(request(port, "GET", "/api/channel/settings/weixin").body,
            R"({"success":true,"data":{"platform":"weixin","assistant":{"backend":"codex-unknown"}}})");

  run_sql(db, "INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, created_at, last_activity) VALUES "
              "('s2', 'u1', 'acp', 'c2', 1, 1);");
  EXPECT_EQ(request(port, "POST", "/api/channel/settings/sync", R"({"platform":"lark"})").body,
            R"({"success":true,"data":{"success":true,"message":"Sessions cleared for lark"}})");
  EXPECT_EQ(run_sql(db, "SELECT count(*) FROM assistant_sessions;"), "0");
  EXPECT_EQ(request(port, "POST", "/api/channel/settings/sync", R"({"platform":"wecom"})").body,
            R"({"success":false,"error":"Invalid platform: wecom","code":"BAD_REQUEST"})");
  stop();
}

TEST_F(ChannelServer, RestoreMarksWhatCannotStart) {
  boot();
  stop();
  // Discord has no plugin: its row shows the configuration was unsealed and read.
  const std::string discord = seal(data, R"({"credentials":{"token":"123:abc"},"config":null})");
  ASSERT_FALSE(discord.empty());
  run_sql(db, "INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES "
              "('discord', 'discord', 'T', 1, '" + discord + "', 'running', 1, 1),"
              "('lark', 'lark', 'L', 1, 'bm90IHNlYWxlZCBhdCBhbGwgYnkgdXM=', 'running', 2, 1),"
              "('ext-chat', 'ext-chat', 'E', 1, '', 'stopped', 3, 1),"
              "('dingtalk', 'dingtalk', 'D', 0, '', 'stopped', 4, 1);");
  boot();
  std::string rows;
  for (int i = 0; i < 200; ++i) {
    rows = run_sql(db, "SELECT id, status FROM assistant_plugins ORDER BY created_at;");
    if (rows.find("lark|error") != std::string::npos && rows.find("discord|error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows, "discord|error\nlark|error\next-chat|stopped\ndingtalk|stopped");
  stop();
  const auto records = testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log"));
  std::vector<std::string> failures;
  for (const auto& r : records) {
    const json fields = r.value("fields", json::object());
    if (fields.value("message", "") == "failed to restore plugin, marking as error")
      failures.push_back(fields.value("error", ""));
  }
  ASSERT_EQ(failures.size(), 2u);
  // The sealed configuration was read: only the implementation is missing.
  EXPECT_EQ(failures[0], "Invalid plugin type: No implementation for discord");
  EXPECT_EQ(failures[1].rfind("Credential decryption failed: ", 0), 0u);
}

}  // namespace
}  // namespace kalvex::app::channel_server_test
