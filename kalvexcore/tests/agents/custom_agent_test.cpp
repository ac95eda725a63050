// Black-box tests of the custom-agent routes through the built server: the
// ACP agent on the official SDK as the agent being defined (behind a wrapper
// on the server's PATH), rows read back with the sqlite3 CLI.
#include "agents/agent_server.hpp"

namespace kalvex::app {
namespace {

class CustomAgents : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
    add_sdk_wrapper();
  }
  static std::string error_of(const testing::Reply& r) { return json::parse(r.body).value("error", ""); }
  std::string count_rows() { return sqlite(db, "SELECT count(*) AS n FROM agent_metadata"); }
};

TEST_F(CustomAgents, CreateUpdateEnableDelete) {
  const auto port = start();
  // Two entries of one name: the probe sees the later one, the row keeps both.
  auto created = request(port, "POST", "/api/agents/custom", R"({"name":"  My Agent  ","command":"  sdk-wrapper",
      "env":[{"name":"SDK_FIXTURE_MODE","value":"exit"},{"name":"SDK_FIXTURE_MODE","value":"ok","description":"d"}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = data_of(created)["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(data_of(created)["name"], "My Agent");
  EXPECT_EQ(data_of(created)["enabled"], true);

  auto row = db_row(db, id);
  EXPECT_EQ(row["name"], "My Agent");
  EXPECT_EQ(row["command"], "sdk-wrapper");
  EXPECT_EQ(row["agent_source"], "custom");
  EXPECT_EQ(row["agent_type"], "acp");
  EXPECT_EQ(row["agent_source_info"], R"({"binary_name":"sdk-wrapper"})");
  EXPECT_EQ(row["args"], "[]");
  EXPECT_EQ(row["env"],
            R"([{"name":"SDK_FIXTURE_MODE","value":"exit"},{"name":"SDK_FIXTURE_MODE","value":"ok","description":"d"}])");
  EXPECT_EQ(row["sort_order"], 1500);
  EXPECT_EQ(row["enabled"], 1);
  for (const auto* column : {"icon", "description", "yolo_id", "native_skills_dirs", "behavior_policy", "backend"})
    EXPECT_TRUE(row[column].is_null()) << column;
  const auto created_at = row["created_at"];

  // Disabled, then updated: the flag stays, catalogues and the icon go.
  auto off = request(port, "PATCH", "/api/agents/" + id + "/enabled", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(data_of(off)["enabled"], false);
  exec("UPDATE agent_metadata SET agent_capabilities='{}', available_modes='[]', last_check_status='online' WHERE id='" +
       id + "'");
  const std::string ok_env = R"("env":[{"name":"SDK_FIXTURE_MODE","value":"ok"}])";
  auto updated = request(port, "PUT", "/api/agents/custom/" + id,
                         R"({"name":"Renamed","command":"sdk-wrapper --acp","args":["--acp"],"icon":"x.svg",)" + ok_env +
                             R"(,"advanced":{"yolo_id":"yolo","native_skills_dirs":["a"],"description":"about",
                                "behavior_policy":{"supports_team":true,"team_capable_override":false}}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(data_of(updated)["enabled"], false);
  EXPECT_EQ(data_of(updated)["name"], "Renamed");
  row = db_row(db, id);
  EXPECT_EQ(row["command"], "sdk-wrapper --acp");
  EXPECT_EQ(row["agent_source_info"], R"({"binary_name":"sdk-wrapper"})");
  EXPECT_EQ(row["args"], R"(["--acp"])");
  EXPECT_EQ(row["icon"], "x.svg");
  EXPECT_EQ(row["yolo_id"], "yolo");
  EXPECT_EQ(row["description"], "about");
  EXPECT_EQ(row["native_skills_dirs"], R"(["a"])");
  EXPECT_EQ(json::parse(row["behavior_policy"].get<std::string>())["supports_team"], true);
  EXPECT_EQ(json::parse(row["behavior_policy"].get<std::string>())["team_capable_override"], false);
  EXPECT_TRUE(row["agent_capabilities"].is_null());
  EXPECT_TRUE(row["available_modes"].is_null());
  EXPECT_EQ(row["last_check_status"], "online");
  EXPECT_EQ(row["created_at"], created_at);

  // Fields left out of an update are cleared.
  ASSERT_EQ(request(port, "PUT", "/api/agents/custom/" + id, R"({"name":"R","command":"sdk-wrapper",)" + ok_env + "}").status,
            200);
  row = db_row(db, id);
  EXPECT_TRUE(row["icon"].is_null());
  EXPECT_TRUE(row["yolo_id"].is_null());
  EXPECT_EQ(row["args"], "[]");

  auto on = request(port, "PATCH", "/api/agents/" + id + "/enabled", R"({"enabled":true})");
  EXPECT_EQ(data_of(on)["enabled"], true);
  EXPECT_EQ(db_row(db, id)["enabled"], 1);

  auto deleted = request(port, "DELETE", "/api/agents/custom/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(data_of(deleted), json::parse(R"({"deleted":true})"));
  EXPECT_TRUE(db_row(db, id).is_null());
  EXPECT_TRUE(row_of(management(port), id).is_null());
  auto again = request(port, "DELETE", "/api/agents/custom/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Agent '" + id + "' not found");
  stop();
  EXPECT_FALSE(agents_left());
}

TEST_F(CustomAgents, RefusalsStoreNothing) {
  const auto port = start();
  const auto rows_before = count_rows();
  const auto seeded = db_row(db, "fb1083a5");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/agents/custom", R"({"name":"   ","command":"sdk-wrapper"})", 400, "name must not be empty"},
      {"POST", "/api/agents/custom", R"({"name":"","command":" "})", 400, "name must not be empty"},
      {"POST", "/api/agents/custom", R"({"name":"a","command":"  "})", 400, "command must not be empty"},
      {"POST", "/api/agents/custom", R"({"name":"a"})", 400, "Invalid JSON request body."},
      {"POST", "/api/agents/custom", R"({"name":"a","name":"b","command":"c"})", 400, "Invalid JSON request body."},
      {"POST", "/api/agents/custom", R"({"name":"a","command":"no-such-agent-cli"})", 400, "cli_not_found: "},
      {"POST", "/api/agents/custom",
       R"({"name":"a","command":"sdk-wrapper","env":[{"name":"SDK_FIXTURE_MODE","value":"exit"}]})", 400,
       "acp_init_failed: "},
      {"PUT", "/api/agents/custom/fb1083a5", R"({"name":"a","command":"sdk-wrapper"})", 403, ""},
      {"DELETE", "/api/agents/custom/fb1083a5", "", 403, ""},
      {"PUT", "/api/agents/custom/nope", R"({"name":"a","command":"sdk-wrapper"})", 404, "Agent 'nope' not found"},
      {"PATCH", "/api/agents/nope/enabled", R"({"enabled":true})", 404, "Agent 'nope' not found"},
      {"PATCH", "/api/agents/fb1083a5/enabled", "{}", 400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    auto r = c.body.empty() ? request(port, c.method, c.path) : request(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    EXPECT_TRUE(error_of(r).starts_with(c.error_prefix)) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(count_rows(), rows_before);
  EXPECT_EQ(db_row(db, "fb1083a5"), seeded);

  // An agent that demands a sign-in is still saved.
  auto auth = request(port, "POST", "/api/agents/custom",
                      R"({"name":"a","command":"sdk-wrapper","env":[{"name":"SDK_FIXTURE_MODE","value":"auth"}]})");
  EXPECT_EQ(auth.status, 200) << auth.body;

  // Any agent can be switched off.
  auto off = request(port, "PATCH", "/api/agents/fb1083a5/enabled", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(data_of(off)["enabled"], false);
  EXPECT_EQ(db_row(db, "fb1083a5")["enabled"], 0);
  stop();
  EXPECT_FALSE(agents_left());
}

TEST_F(CustomAgents, TryConnectAnswersEveryOutcomeAndLeavesNoProcess) {
  const auto port = start();
  const auto rows_before = count_rows();
  auto try_connect = [&](const std::string& command, const std::string& mode) {
    return request(port, "POST", "/api/agents/custom/try-connect",
                   R"({"command":")" + command + R"(","env":{"SDK_FIXTURE_MODE":")" + mode + R"("}})");
  };
  // Two probes of an agent that never answers: one whose client leaves at
  // once, one answered at the 35 s limit (read past the client's 10 s receive
  // limit). Both stop the agent.
  const std::string hang_body = R"({"command":"sdk-wrapper","env":{"SDK_FIXTURE_MODE":"hang"}})";
  const std::string hang_request = "POST /api/agents/custom/try-connect HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(hang_body.size()) + "\r\n\r\n" + hang_body;
  {
    testing::Client leaving(port);
    ASSERT_TRUE(leaving.send(hang_request));
    for (int i = 0; i < 200 && !agents_left(); ++i) std::this_thread::sleep_for(50ms);
  }
  std::string hang;
  std::thread hang_thread([&] {
    testing::Client waiting(port);
    if (!waiting.send(hang_request)) return;
    for (int i = 0; i < 8 && hang.find("\"step\"") == std::string::npos; ++i) hang += waiting.read_until("\"step\"");
    hang += waiting.read_until("\x01never");
  });

  const std::vector<std::pair<std::string, std::string>> outcomes = {
      {try_connect("sdk-wrapper", "ok").body, "success"},
      {try_connect("sdk-wrapper", "auth").body, "fail_auth"},
      {try_connect("sdk-wrapper", "exit").body, "fail_acp"},
      {try_connect("no-such-agent-cli", "ok").body, "fail_cli"},
  };
  for (const auto& [body, step] : outcomes) {
    EXPECT_EQ(data_of({200, body})["step"], step) << body;
    if (step != "success") {
      EXPECT_FALSE(data_of({200, body}).value("error", "").empty()) << body;
    }
  }
  auto blank = request(port, "POST", "/api/agents/custom/try-connect", R"({"command":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "command must not be empty");

  hang_thread.join();
  ASSERT_NE(hang.find("\r\n\r\n"), std::string::npos) << hang;
  EXPECT_EQ(data_of({200, hang.substr(hang.find("\r\n\r\n") + 4)})["step"], "fail_acp") << hang;
  for (int i = 0; i < 200 && agents_left(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(agents_left());
  EXPECT_EQ(count_rows(), rows_before);
  stop();
}

}  // namespace
}  // namespace kalvex::app
