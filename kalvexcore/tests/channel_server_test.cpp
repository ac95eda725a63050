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

  void boot() {
    server = testing::start_server({"--data-dir", data.string(), "--local"});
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

  // The login stream: an event stream that ends after its one step.
  auto login = request(port, "GET", "/api/channel/weixin/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.head.find("content-type: text/event-stream"), std::string::npos) << login.head;
  EXPECT_NE(login.body.find("event: error\ndata: "), std::string::npos) << login.body;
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
