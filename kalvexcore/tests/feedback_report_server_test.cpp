// Black-box tests of the feedback diagnostics report through the built server
// in local mode: rows are planted with the sqlite3 program, the report is read
// over HTTP and compared with what each profile must hold; the raw bytes of
// every profile's data keep their keys in ascending byte order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/json.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::request;
using testing::start_server;
using testing::TempDir;
namespace fs = std::filesystem;

json ReportDoc(std::string_view text) { return json::parse(text); }

void seed_rows(const fs::path& db, const std::string& statements) {
  const fs::path script = db.parent_path() / ("seed-" + std::to_string(::getpid()) + ".sql");
  {
    std::ofstream f(script);
    f << ".timeout 10000\n" << statements << "\n";
  }
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << statements;
}

// Fails the test at the first object whose keys are not in ascending byte
// order, reading the text as it was sent.
struct KeyOrderCheck : nlohmann::json_sax<json> {
  std::vector<std::optional<std::string>> last;
  std::string problem;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    last.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (last.back() && !(*last.back() < k) && problem.empty()) problem = *last.back() + " before " + k;
    last.back() = k;
    return true;
  }
  bool end_object() override {
    last.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    return false;
  }
};

class FeedbackReportServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server({"--data-dir", (dir_.path() / "data").string(), "--local"});
    auto port = server_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
    db_ = dir_.path() / "data" / "kalvex-backend.db";
    for (int i = 0; i < 300 && get("/api/system/diagnostics/feedback-report").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seed_rows(db_,
              "DELETE FROM agent_metadata; DELETE FROM mcp_servers; DELETE FROM client_preferences;"
              "INSERT INTO users(id, username, password_hash, created_at, updated_at) VALUES('u2', 'o', 'x', 1, 1);");
  }

  testing::Reply get(const std::string& path) { return request(port_, "GET", path); }

  // The report's profiles by name, after checking the raw key order.
  std::map<std::string, json> report(const std::string& query) {
    const auto r = get("/api/system/diagnostics/feedback-report?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, json> out;
    if (r.status != 200) return out;
    const auto profiles = r.data()["data"]["profiles"];
    // The profile objects are records written in declaration order; their
    // "data" values are the report's own objects, checked byte for byte.
    const auto body = r.body;
    for (const auto& p : profiles) {
      const std::string raw = p["data"].dump();
      const auto at = body.find(raw);
      EXPECT_NE(at, std::string::npos) << "data of " << p["name"] << " not sent as written";
      KeyOrderCheck check;
      json::sax_parse(raw, &check);
      EXPECT_EQ(check.problem, "") << p["name"];
      EXPECT_EQ(p["warnings"], json::array());
      out[p["name"].get<std::string>()] = p;
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::uint16_t port_ = 0;
  fs::path db_;
};

TEST_F(FeedbackReportServer, EveryProfileInSummaryAndDetail) {
  seed_rows(db_, std::string(R"SQL(
    INSERT INTO teams(id, user_id, name, workspace, agents, created_at, updated_at) VALUES
      ('t1', 'system_default_user', 'Blue', '/w', '[{"id":"a"},{"id":"b"}]', 1, 50),
      ('tx', 'u2', 'Other', '', '[]', 1, 2);
    INSERT INTO conversations(id, user_id, name, type, extra, model, status, created_at, updated_at) VALUES
      ('c1', 'system_default_user', 'First chat', 'acp', '{"agentId":"claude","teamId":"t1","workspace":"/w/c1"}',
       '{"providerId":"p1","modelId":"gpt"}', 'finished', 10, 1000000),
      ('c2', 'system_default_user', 'Second', 'kalvexng', '{}', NULL, 'running', 10, 1000000 - 86400000),
      ('c3', 'system_default_user', 'Too old', 'acp', '{}', NULL, 'finished', 10, 1000000 - 86400001),
      ('cx', 'system_default_user', 'Foreign team', 'acp', '{"teamId":"tx"}', NULL, 'finished', 10, 999),
      ('cu', 'u2', 'Not mine', 'acp', '{}', NULL, 'finished', 10, 999);
    INSERT INTO messages(id, conversation_id, type, content, position, status, hidden, created_at) VALUES
      ('m1', 'c1', 'text', '{"text":"hello there","toolCalls":[1]}', 'right', 'finish', 0, 100),
      ('m2', 'c1', 'tips', '{"error":{"code":"AUTH_FAILED","retryable":true},"text":"token=abc"}', 'center',
       'error', 0, 200);
    INSERT INTO providers(id, platform, name, base_url, api_key_encrypted, models, created_at, updated_at) VALUES
      ('p1', 'openai', 'Main', 'https://api.example.com/v1', 'c2VjcmV0', '["a","b","c"]', 1, 5);
    INSERT INTO mcp_servers(id, name, enabled, transport_type, transport_config, original_json, created_at,
      updated_at) VALUES ('s1', 'search', 1, 'sse', '{"url":"x"}',
      '{"url":"https://u:pw@mcp.example.com/sse","headers":{"Authorization":"Bearer z"}}', 1, 2);
    INSERT INTO client_preferences(key, value, updated_at) VALUES ('appearance.theme', '"dark"', 3),
      ('speechToText', '{"apiKey":"k"}', 4);
  )SQL"));

  const std::string all =
      "profiles=conversation-session,model-auth,agent-team,mcp-tools,client-ui-settings,"
      "workspace-summary";
  auto summary = report(all);
  ASSERT_EQ(summary.size(), 7u);
  for (const auto& [name, p] : summary) EXPECT_EQ(p["mode"], "summary") << name;
  EXPECT_EQ(summary["conversation-session"]["data"],
            ReportDoc(R"({"conversations":[{"type":"acp","status":"finished","count":2,"last_updated_at":1000000},
                {"type":"kalvexng","status":"running","count":1,"last_updated_at":-85400000}]})"));
  EXPECT_EQ(summary["agent-team"]["data"],
            ReportDoc(R"({"teams":[{"workspace_mode":"shared","session_mode":null,"count":1,
      "last_updated_at":50}]})"));
  EXPECT_EQ(summary["mcp-tools"]["data"]["servers"][0]["original_json"],
            R"({"headers":{"Authorization":"<redacted>"},"url":"https://u:<redacted>@mcp.example.com/sse"})");
  EXPECT_EQ(
      summary["client-ui-settings"]["data"]["preferences"],
      ReportDoc(R"({"limit":50,"items":[{"key":"appearance.theme","value":"dark","value_bytes":6,"updated_at":3}]})"));
  EXPECT_EQ(summary["model-auth"]["data"], ReportDoc(R"({"providers":[{"id":"p1","platform":"openai","name":"Main",
      "base_url_host":"api.example.com","api_key_configured":true,"enabled":true,"model_count":3,
      "disabled_model_count":0,"unhealthy_model_count":0,"capability_count":0,"context_limit":null,
      "is_full_url":false,"created_at":1,"updated_at":5}]})"));
  const json& global = summary["global-summary"]["data"];
  EXPECT_EQ(global["conversation_count"], 3);
  EXPECT_EQ(global["message_count"], 2);
  EXPECT_EQ(global["recent_errors"]["items"][0]["content"]["text"], "token=abc");  // failures as stored
  EXPECT_EQ(global["recent_conversations"]["team"]["items"][0]["name"], "Blue");
  EXPECT_EQ(global["recent_conversations"]["direct"]["items"].size(), 2u);

  auto detail = report(all + "&conversation_id=c1");
  EXPECT_EQ(detail["conversation-session"]["mode"], "detail");
  EXPECT_EQ(detail["model-auth"]["mode"], "detail");
  EXPECT_EQ(detail["agent-team"]["mode"], "detail");
  EXPECT_EQ(detail["workspace-summary"]["mode"], "detail");
  EXPECT_EQ(detail["mcp-tools"]["mode"], "summary");
  const json& session = detail["conversation-session"]["data"];
  EXPECT_EQ(session["conversation"], ReportDoc(R"({"id":"c1","type":"acp","status":"finished","source":null,
      "pinned":false,"title":"First chat","name_length":10,"extra_bytes":54,"model_provider_id":"p1",
      "model_id":"gpt","extra_agent_id":"claude","extra_team_id":"t1","created_at":10,"updated_at":1000000})"));
  std::vector<std::string> recent;
  for (const auto& item : session["recent_conversations"]["items"]) recent.push_back(item["id"]);
  EXPECT_EQ(recent, (std::vector<std::string>{"c1", "c2"}));  // exactly one day back is in, a ms more is not
  EXPECT_EQ(session["messages"]["recent_messages"][1]["content_bytes"], 38);
  EXPECT_EQ(session["messages"]["failure_summaries"][0]["error_code"], "AUTH_FAILED");
  EXPECT_EQ(detail["agent-team"]["data"]["team"]["agent_count"], 2);
  EXPECT_EQ(detail["workspace-summary"]["data"]["conversation"]["extra_workspace"], "/w/c1");
  EXPECT_EQ(detail["workspace-summary"]["data"]["team"]["name"], "Blue");

  auto visibility = report(all + "&conversation_id=cu&team_id=tx&mcp_server_id=none&provider_id=none");
  EXPECT_EQ(visibility["conversation-session"]["mode"], "not_found");
  EXPECT_EQ(visibility["agent-team"]["data"], ReportDoc(R"({"team":null})"));
  EXPECT_EQ(visibility["workspace-summary"]["mode"], "not_found");
  EXPECT_EQ(visibility["mcp-tools"]["data"], ReportDoc(R"({"servers":[]})"));
  EXPECT_EQ(visibility["model-auth"]["data"], ReportDoc(R"({"providers":[]})"));
}

TEST_F(FeedbackReportServer, AnUnreadableStoredValueFailsTheWholeReport) {
  seed_rows(db_,
            "INSERT INTO conversations(id, user_id, name, type, created_at, updated_at) VALUES "
            "('c1', 'system_default_user', 'n', 'acp', 1, 1);"
            "INSERT INTO messages(id, conversation_id, type, content, status, created_at) VALUES "
            "('m1', 'c1', 'text', '{\"error\":{\"code\":500}}', 'error', 1);");
  const auto r = get("/api/system/diagnostics/feedback-report?profiles=mcp-tools");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.data()["code"], "INTERNAL_ERROR");
  EXPECT_EQ(r.data()["success"], false);
}

TEST_F(FeedbackReportServer, ConcurrentReportsWhileMessagesAreWritten) {
  std::string seed;
  for (int c = 0; c < 10; ++c) {
    seed += "INSERT INTO conversations(id, user_id, name, type, created_at, updated_at) VALUES ('c" +
            std::to_string(c) + "', 'system_default_user', 'n', 'acp', 1, " + std::to_string(c) + ");";
  }
  seed_rows(db_, seed);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      std::string batch;
      for (int i = 0; i < 20; ++i) {
        batch += "INSERT INTO messages(id, conversation_id, type, content, status, created_at) VALUES ('w" +
                 std::to_string(round) + "_" + std::to_string(i) + "', 'c" + std::to_string(i % 10) +
                 "', 'text', '{\"text\":\"x\"}', 'finish', " + std::to_string(round) + ");";
      }
      seed_rows(db_, batch);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      const auto r = get("/api/system/diagnostics/feedback-report?profiles=conversation-session&conversation_id=c3");
      if (r.status == 200) ++ok;
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace kalvex::app
