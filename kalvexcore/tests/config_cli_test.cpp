// The config command family through the built program, against a recording
// stand-in of the server's API (kalvexcore-system/tests/fixtures/vendor_fake.py):
// the exact requests of every command, the envelope, the failure lines and
// exit statuses, and the redaction of what reaches standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cli.hpp"
#include "kalvexcore/cmd_config.hpp"
#include "program_support.hpp"
#include "api_stub.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_program_with;
using testing::RunOptions;
using testing::StdoutMode;
using testing::ApiStub;
using testing::words_of;
using testing::TempDir;

const json kAnswer{{"success", true}, {"data", {{"api_key", "sk-1"}, {"name", "n"}}}};
const json kRedactedAnswer{{"api_key", {{"chars", 4}, {"redacted", true}}}, {"name", "n"}};

json routes_with_conversation() {
  return json{{"*", {{"status", 200}, {"body", kAnswer}}},
              {"GET /api/conversations/conv-1",
               {{"status", 200}, {"body", {{"success", true}, {"data", {{"id", "conv-1"}, {"assistant", {{"id", "asst-9"}}}}}}}}}};
}

RunOptions agent_env(const ApiStub& stub, std::optional<std::string> stdin_text) {
  RunOptions o;
  o.env = {{"KALVEX_BASE_URL", stub.base() + "/"},
           {"KALVEX_CONVERSATION_ID", " conv-1 "},
           {"KALVEX_USER_ID", "user-1"},
           {"KALVEX_RUNTIME_TOKEN", "never-sent"}};
  o.stdin_text = std::move(stdin_text);
  return o;
}

struct CommandCase {
  std::string label;
  std::optional<std::string> stdin_text;  // nullopt: the command reads none, and is given garbage
  std::vector<std::string> requests;      // "METHOD raw-path body" (body empty when none)
  bool data_redacted;
};

// Every command once: its exact requests in order, and whether its data is
// printed redacted. Ids carry blanks, "/" and ".." where a path takes them.
const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"config capabilities", std::nullopt, {}, false},
      {"config context", std::nullopt, {"GET /api/conversations/conv-1 "}, false},
      {"config conversation rename", R"({"conversation_id":"current","name":"x"})",
       {"GET /api/conversations/conv-1 ", R"(PATCH /api/conversations/conv-1 {"name":"x"})",
        "GET /api/conversations/conv-1 "},
       false},
      {"config assistants list", std::nullopt, {"GET /api/assistants "}, false},
      {"config assistants get", R"({"assistant_id":"a b/c","locale":"zh CN"})",
       {"GET /api/assistants/a%20b%2Fc?locale=zh+CN "}, false},
      {"config assistants create", R"({"name":"N"})",
       {"GET /api/assistants ", R"(POST /api/assistants {"name":"N"})", "GET /api/assistants "}, false},
      {"config assistants update", R"({"assistant_id":"x1","locale":"en-US","name":"N"})",
       {"GET /api/assistants/x1?locale=en-US ", R"(PUT /api/assistants/x1 {"name":"N"})",
        "GET /api/assistants/x1?locale=en-US "},
       false},
      {"config assistants delete", R"({"assistant_id":"x1","other":1})",
       {"GET /api/assistants/x1 ", "DELETE /api/assistants/x1 ", "GET /api/assistants "}, false},
      {"config assistants import", R"({"assistants":[]})",
       {"GET /api/assistants ", R"(POST /api/assistants/import {"assistants":[]})", "GET /api/assistants "}, false},
      {"config assistants state", R"({"assistant_id":"current","enabled":false,"locale":"en-US"})",
       {"GET /api/conversations/conv-1 ", "GET /api/assistants/asst-9 ",
        R"(PATCH /api/assistants/asst-9/state {"enabled":false,"locale":"en-US"})", "GET /api/assistants/asst-9 "},
       false},
      {"config assistants rule read", "{}", {"POST /api/skills/assistant-rule/read {}"}, false},
      {"config assistants rule write", R"({"assistant_id":"x1","content":"hello","locale":"zh-CN"})",
       {R"(POST /api/skills/assistant-rule/read {"assistant_id":"x1","locale":"zh-CN"})",
        R"(POST /api/skills/assistant-rule/write {"assistant_id":"x1","content":"hello","locale":"zh-CN"})",
        R"(POST /api/skills/assistant-rule/read {"assistant_id":"x1","locale":"zh-CN"})"},
       false},
      {"config assistants rule delete", R"({"assistant_id":"x1","locale":"en-US"})",
       {R"(POST /api/skills/assistant-rule/read {"assistant_id":"x1","locale":"en-US"})",
        "DELETE /api/skills/assistant-rule/x1 ",
        R"(POST /api/skills/assistant-rule/read {"assistant_id":"x1","locale":"en-US"})"},
       false},
      {"config assistants skill read", R"({"assistant_id":"x1"})",
       {R"(POST /api/skills/assistant-skill/read {"assistant_id":"x1"})"}, false},
      {"config assistants skill write", R"({"assistant_id":"x1","content":"c"})",
       {R"(POST /api/skills/assistant-skill/read {"assistant_id":"x1"})",
        R"(POST /api/skills/assistant-skill/write {"assistant_id":"x1","content":"c"})",
        R"(POST /api/skills/assistant-skill/read {"assistant_id":"x1"})"},
       false},
      {"config assistants skill delete", R"({"assistant_id":"x1"})",
       {R"(POST /api/skills/assistant-skill/read {"assistant_id":"x1"})", "DELETE /api/skills/assistant-skill/x1 ",
        R"(POST /api/skills/assistant-skill/read {"assistant_id":"x1"})"},
       false},
      {"config skills list", std::nullopt, {"GET /api/skills "}, false},
      {"config skills info", R"({"skill_path":"/p"})", {R"(POST /api/skills/info {"skill_path":"/p"})"}, false},
      {"config skills paths", std::nullopt, {"GET /api/skills/paths "}, false},
      {"config skills import", R"({"skill_path":"/p"})",
       {"GET /api/skills ", R"(POST /api/skills/import {"skill_path":"/p"})", "GET /api/skills "}, false},
      {"config skills delete", R"({"skill_name":" x "})",
       {"GET /api/skills ", "DELETE /api/skills/x ", "GET /api/skills "}, false},
      {"config skills scan", R"({"folder_path":"/f"})", {R"(POST /api/skills/scan {"folder_path":"/f"})"}, false},
      {"config skills external-paths list", std::nullopt, {"GET /api/skills/external-paths "}, false},
      {"config skills external-paths add", R"({"name":"n","path":"/p"})",
       {"GET /api/skills/external-paths ", R"(POST /api/skills/external-paths {"name":"n","path":"/p"})",
        "GET /api/skills/external-paths "},
       false},
      {"config skills external-paths remove", R"({"path":"/p"})",
       {"GET /api/skills/external-paths ", R"(DELETE /api/skills/external-paths {"path":"/p"})",
        "GET /api/skills/external-paths "},
       false},
      {"config skills market enable", std::nullopt,
       {"GET /api/skills/paths ", "POST /api/skills/market/enable ", "GET /api/skills/paths "}, false},
      {"config skills market disable", std::nullopt,
       {"GET /api/skills/paths ", "POST /api/skills/market/disable ", "GET /api/skills/paths "}, false},
      {"config mcp servers list", std::nullopt, {"GET /api/mcp/servers "}, true},
      {"config mcp servers get", R"({"server_id":"a/b"})", {"GET /api/mcp/servers/a%2Fb "}, true},
      {"config mcp servers create", R"({"name":"m","transport":{}})",
       {"GET /api/mcp/servers ", R"(POST /api/mcp/servers {"name":"m","transport":{}})", "GET /api/mcp/servers "},
       true},
      {"config mcp servers update", R"({"server_id":"s1","transport":{}})",
       {"GET /api/mcp/servers/s1 ", R"(PUT /api/mcp/servers/s1 {"transport":{}})", "GET /api/mcp/servers/s1 "}, true},
      {"config mcp servers delete", R"({"server_id":"s1"})",
       {"GET /api/mcp/servers ", "DELETE /api/mcp/servers/s1 ", "GET /api/mcp/servers "}, true},
      {"config mcp servers toggle", R"({"server_id":"s1"})",
       {"GET /api/mcp/servers/s1 ", "POST /api/mcp/servers/s1/toggle ", "GET /api/mcp/servers/s1 "}, true},
      {"config mcp servers import", R"({"servers":[]})",
       {"GET /api/mcp/servers ", R"(POST /api/mcp/servers/import {"servers":[]})", "GET /api/mcp/servers "}, true},
      {"config mcp test-connection", R"({"name":"m"})", {R"(POST /api/mcp/test-connection {"name":"m"})"}, true},
      {"config mcp agent-configs", std::nullopt, {"GET /api/mcp/agent-configs "}, true},
      {"config mcp oauth check-status", R"({"server_url":"u"})",
       {R"(POST /api/mcp/oauth/check-status {"server_url":"u"})"}, true},
      {"config mcp oauth login", R"({"server_url":"u"})",
       {R"(POST /api/mcp/oauth/check-status {"server_url":"u"})", R"(POST /api/mcp/oauth/login {"server_url":"u"})",
        R"(POST /api/mcp/oauth/check-status {"server_url":"u"})"},
       true},
      {"config mcp oauth logout", R"({"server_url":"u"})",
       {R"(POST /api/mcp/oauth/check-status {"server_url":"u"})", R"(POST /api/mcp/oauth/logout {"server_url":"u"})",
        R"(POST /api/mcp/oauth/check-status {"server_url":"u"})"},
       true},
      {"config mcp oauth authenticated", std::nullopt, {"GET /api/mcp/oauth/authenticated "}, true},
      {"config providers list", std::nullopt, {"GET /api/providers "}, true},
      {"config providers create", R"({"api_key":"k","name":"p"})",
       {"GET /api/providers ", R"(POST /api/providers {"api_key":"k","name":"p"})", "GET /api/providers "}, true},
      {"config providers update", R"({"name":"q","provider_id":"p1"})",
       {"GET /api/providers ", R"(PUT /api/providers/p1 {"name":"q"})", "GET /api/providers "}, true},
      {"config providers delete", R"({"provider_id":"p1"})",
       {"GET /api/providers ", "DELETE /api/providers/p1 ", "GET /api/providers "}, true},
      {"config providers detect-protocol", R"({"base_url":"b"})",
       {R"(POST /api/providers/detect-protocol {"base_url":"b"})"}, true},
      {"config providers fetch-models", R"({"platform":"x"})",
       {R"(POST /api/providers/fetch-models {"platform":"x"})"}, true},
      {"config providers models fetch", R"({"provider_id":"p1"})",
       {"GET /api/providers ", "POST /api/providers/p1/models {}", "GET /api/providers "}, true},
      {"config providers health-check", R"({"model":"m","provider_id":"p1"})",
       {R"(POST /api/agents/provider-health-check {"model":"m","provider_id":"p1"})"}, true},
      {"config settings get", std::nullopt, {"GET /api/settings "}, false},
      {"config settings patch", R"({"language":"en","user_id":"current"})",
       {"GET /api/settings ", R"(PATCH /api/settings {"language":"en","user_id":"user-1"})", "GET /api/settings "},
       true},
      {"config settings client get", std::nullopt, {"GET /api/settings/client "}, true},
      {"config settings client put", R"({"k":"v"})",
       {"GET /api/settings/client ", R"(PUT /api/settings/client {"k":"v"})", "GET /api/settings/client "}, true},
      {"config agents list", std::nullopt, {"GET /api/agents/management "}, true},
      {"config agents enable", R"({"agent_id":"a1","enabled":true})",
       {"GET /api/agents/management ", R"(PATCH /api/agents/a1/enabled {"enabled":true})",
        "GET /api/agents/management "},
       true},
      {"config agents overrides get", R"({"agent_id":"a1"})", {"GET /api/agents/a1/overrides "}, true},
      {"config agents overrides set", R"({"agent_id":"a1","env":{}})",
       {"GET /api/agents/a1/overrides ", R"(PUT /api/agents/a1/overrides {"env":{}})",
        "GET /api/agents/a1/overrides "},
       true},
      {"config agents custom create", R"({"command":"x","name":"c"})",
       {"GET /api/agents/management ", R"(POST /api/agents/custom {"command":"x","name":"c"})",
        "GET /api/agents/management "},
       true},
      // ".." stays the identifier, not a step up to the parent route.
      {"config agents custom update", R"({"agent_id":"..","name":"c"})",
       {"GET /api/agents/management ", R"(PUT /api/agents/custom/.. {"name":"c"})", "GET /api/agents/management "},
       true},
      {"config agents custom delete", R"({"agent_id":"c1"})",
       {"GET /api/agents/management ", "DELETE /api/agents/custom/c1 ", "GET /api/agents/management "}, true},
      {"config agents custom try-connect", R"({"command":"x"})",
       {R"(POST /api/agents/custom/try-connect {"command":"x"})"}, true},
      {"config cron jobs list", std::nullopt, {"GET /api/cron/jobs "}, false},
      {"config cron jobs get", R"({"job_id":"job 1"})", {"GET /api/cron/jobs/job%201 "}, false},
      {"config cron jobs create", R"({"conversation_id":"current","name":"j"})",
       {"GET /api/cron/jobs ", R"(POST /api/cron/jobs {"conversation_id":"conv-1","name":"j"})",
        "GET /api/cron/jobs "},
       false},
      {"config cron jobs update", R"({"conversation_id":"current","job_id":"j1","user_id":"current"})",
       {"GET /api/cron/jobs/j1 ", R"(PUT /api/cron/jobs/j1 {"conversation_id":"conv-1","user_id":"user-1"})",
        "GET /api/cron/jobs/j1 "},
       false},
      {"config cron jobs delete", R"({"job_id":"j1"})",
       {"GET /api/cron/jobs ", "DELETE /api/cron/jobs/j1 ", "GET /api/cron/jobs "}, false},
      {"config cron jobs run", R"({"extra":1,"job_id":"j1"})", {"POST /api/cron/jobs/j1/run "}, false},
      {"config cron jobs skill get", R"({"job_id":"j1"})", {"GET /api/cron/jobs/j1/skill "}, false},
      {"config cron jobs skill save", R"({"content":"c","job_id":"j1"})",
       {"GET /api/cron/jobs/j1/skill ", R"(POST /api/cron/jobs/j1/skill {"content":"c"})",
        "GET /api/cron/jobs/j1/skill "},
       false},
      {"config cron jobs skill delete", R"({"job_id":"j1"})",
       {"GET /api/cron/jobs/j1/skill ", "DELETE /api/cron/jobs/j1/skill ", "GET /api/cron/jobs/j1/skill "}, false},
      {"config cron current list", std::nullopt, {"GET /api/internal/conversation-cron/list "}, false},
      {"config cron current create", R"({"name":"n"})",
       {"GET /api/internal/conversation-cron/list ", R"(POST /api/internal/conversation-cron/create {"name":"n"})",
        "GET /api/internal/conversation-cron/list "},
       false},
      {"config cron current update", R"({"job_id":"j1","name":"n"})",
       {"GET /api/internal/conversation-cron/list ", R"(PUT /api/internal/conversation-cron/jobs/j1 {"name":"n"})",
        "GET /api/internal/conversation-cron/list "},
       false},
  };
  return cases;
}

TEST(ConfigCli, EveryCommandSendsItsRequestsAndPrintsOneEnvelope) {
  ApiStub stub;
  stub.set_routes(routes_with_conversation());
  std::set<std::string> labels;
  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.label);
    labels.insert(c.label);
    stub.set_routes(routes_with_conversation());
    // A command that reads no input is handed text that is no JSON at all.
    RunOptions options = c.label == "config capabilities" ? RunOptions{}
                                                          : agent_env(stub, c.stdin_text.value_or("not json {"));
    if (c.label == "config capabilities") options.clear_environment = true;
    const auto r = run_program_with(words_of(c.label), options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json out = json::parse(r.out);
    EXPECT_EQ(out["success"], true);
    EXPECT_EQ(out["meta"]["schema_version"], 1);

    std::vector<std::string> sent;
    for (const auto& req : stub.requests()) {
      sent.push_back(req["method"].get<std::string>() + " " + req["raw_path"].get<std::string>() + " " +
                     req["body"].get<std::string>());
      const auto& h = req["headers"];
      EXPECT_EQ(h.value("content-type", ""), "application/json");
      EXPECT_EQ(h.value("x-kalvexcore-conversation-id", ""), "conv-1");
      EXPECT_EQ(h.value("x-kalvexcore-user-id", ""), "user-1");
      for (auto it = h.begin(); it != h.end(); ++it) {
        EXPECT_EQ(it.key().find("token"), std::string::npos) << it.key();
        EXPECT_NE(it.key(), "authorization");
      }
    }
    EXPECT_EQ(sent, c.requests);
    if (c.label == "config capabilities") {
      EXPECT_EQ(out["data"], config_capabilities::data());
    } else if (c.label == "config context") {
      EXPECT_EQ(out["data"], (json{{"assistant", {{"id", "asst-9"}}},
                                   {"base_url", stub.base()},
                                   {"conversation_id", "conv-1"},
                                   {"user_id", "user-1"}}));
    } else {
      EXPECT_EQ(out["data"], c.data_redacted ? kRedactedAnswer : kAnswer["data"]);
    }
    if (c.requests.size() >= 3 && c.label != "config conversation rename" &&
        !c.label.starts_with("config assistants rule") && !c.label.starts_with("config assistants skill")) {
      // Read-backs are redacted whatever the data is.
      EXPECT_EQ(out["meta"]["before"], kRedactedAnswer);
      EXPECT_EQ(out["meta"]["after"], kRedactedAnswer);
    }
  }
  std::set<std::string> table;
  for (const auto& row : cmd_config::dispatch_table()) table.insert(std::string(row.label));
  EXPECT_EQ(labels.size(), 72u);
  EXPECT_EQ(labels, table);
}

// The dispatch table has exactly one row for each config leaf of the grammar.
TEST(ConfigCli, TheDispatchTableCoversTheGrammar) {
  std::vector<std::string> labels;
  const json contract = config_capabilities::data();
  for (const auto& d : contract["domains"]) {
    for (const auto& c : d["commands"]) labels.push_back(c["command"].get<std::string>());
  }
  std::vector<std::string> rows;
  for (const auto& row : cmd_config::dispatch_table()) rows.emplace_back(row.label);
  EXPECT_EQ(rows, labels);
}

TEST(ConfigCli, SelectorsAndReadBacksFillTheMeta) {
  ApiStub stub;
  stub.set_routes(routes_with_conversation());
  auto r = run_program_with({"config", "conversation", "rename"},
                            agent_env(stub, R"({"conversation_id":"current","name":"x"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  json meta = json::parse(r.out)["meta"];
  EXPECT_EQ(meta["resolved_selectors"], (json{{"conversation_id", "conv-1"}}));
  // Keys print in byte order: after, before, resolved_selectors, schema_version.
  EXPECT_LT(r.out.find("\"after\""), r.out.find("\"before\""));
  EXPECT_LT(r.out.find("\"resolved_selectors\""), r.out.find("\"schema_version\""));

  // A text command's snapshots are summaries of the text, never the text.
  stub.set_routes(json{{"*", {{"body", {{"success", true}, {"data", "héllo"}}}}}});
  r = run_program_with({"config", "assistants", "rule", "write"},
                       agent_env(stub, R"({"assistant_id":"x1","content":"secret words"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  meta = json::parse(r.out)["meta"];
  EXPECT_EQ(meta, (json{{"after", {{"chars", 5}, {"redacted", true}}},
                        {"before", {{"chars", 5}, {"redacted", true}}},
                        {"schema_version", 1}}));

  // "Current" is a literal; no conversation is read for it.
  stub.set_routes(routes_with_conversation());
  r = run_program_with({"config", "assistants", "get"}, agent_env(stub, R"({"assistant_id":"Current"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(json::parse(r.out)["meta"].contains("resolved_selectors"));
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0]["raw_path"], "/api/assistants/Current");
}

struct FailureCase {
  std::string name;
  std::vector<std::string> words;
  std::map<std::string, std::optional<std::string>> env;  // on top of the agent environment
  std::optional<std::string> stdin_text;
  json routes;  // null: the conversation routes
  std::string line;
  int status;
  std::size_t requests;
};

TEST(ConfigCli, FailuresEndWithOneLineAndTheirStatus) {
  ApiStub stub;
  const json cut = json::parse(R"({"*": {"status": 200, "body": "{\"success\":true,\"data\":", "cut": true}})");
  const json not_json = json::parse(R"({"*": {"status": 200, "body": "<html>"}})");
  const json unsuccessful =
      json::parse(R"({"*": {"status": 200, "body": {"success": false, "error": "secret detail"}}})");
  const json missing = json::parse(R"({"*": {"status": 404, "body": {"success": false, "error": "no such thing"}}})");
  json after_fails = json::parse(R"({"GET /api/cron/jobs": {"seq": [{}, {"status": 500, "body": ""}]}, "*": {}})");
  after_fails["GET /api/cron/jobs"]["seq"][0]["body"] = kAnswer;
  after_fails["*"]["body"] = kAnswer;
  const json no_assistant =
      json::parse(R"({"*": {"body": {"success": true, "data": {"id": "conv-1", "assistant": null}}}})");
  const std::vector<FailureCase> cases = {
      {"all variables unset",
       {"config", "settings", "get"},
       {{"KALVEX_BASE_URL", std::nullopt}, {"KALVEX_CONVERSATION_ID", std::nullopt}, {"KALVEX_USER_ID", std::nullopt}},
       std::nullopt,
       nullptr,
       R"(CONFIG_ENV_MISSING command="config settings get" field="KALVEX_BASE_URL": missing required environment variable)",
       2,
       0},
      {"blank user",
       {"config", "settings", "get"},
       {{"KALVEX_USER_ID", "   "}},
       std::nullopt,
       nullptr,
       R"(CONFIG_ENV_MISSING command="config settings get" field="KALVEX_USER_ID": missing required environment variable)",
       2,
       0},
      {"base url of slashes",
       {"config", "settings", "get"},
       {{"KALVEX_BASE_URL", "///"}},
       std::nullopt,
       nullptr,
       R"(CONFIG_HTTP_REQUEST_FAILED command="config settings get" path="/api/settings": failed to call Kalvex backend)",
       3,
       0},
      {"line break in the user id",
       {"config", "settings", "get"},
       {{"KALVEX_USER_ID", "u\rX-Injected: 1"}},
       std::nullopt,
       nullptr,
       R"(CONFIG_HTTP_REQUEST_FAILED command="config settings get" path="/api/settings": failed to call Kalvex backend)",
       3,
       0},
      {"refused connection",
       {"config", "settings", "get"},
       {{"KALVEX_BASE_URL", "http://127.0.0.1:9"}},
       std::nullopt,
       nullptr,
       R"(CONFIG_HTTP_REQUEST_FAILED command="config settings get" path="/api/settings": failed to call Kalvex backend)",
       3,
       0},
      {"error status",
       {"config", "settings", "get"},
       {},
       std::nullopt,
       missing,
       R"(CONFIG_HTTP_STATUS_ERROR command="config settings get" path="/api/settings" status="404": Kalvex backend returned an error status)",
       3,
       1},
      {"unsuccessful envelope",
       {"config", "settings", "get"},
       {},
       std::nullopt,
       unsuccessful,
       R"(CONFIG_HTTP_STATUS_ERROR command="config settings get": Kalvex backend returned an unsuccessful response)",
       3,
       1},
      {"not json",
       {"config", "settings", "get"},
       {},
       std::nullopt,
       not_json,
       R"(CONFIG_RESPONSE_JSON_INVALID command="config settings get" path="/api/settings": Kalvex backend returned invalid JSON)",
       1,
       1},
      {"body cut off",
       {"config", "settings", "get"},
       {},
       std::nullopt,
       cut,
       R"(CONFIG_RESPONSE_READ_FAILED command="config settings get" path="/api/settings": failed to read Kalvex backend response)",
       1,
       1},
      {"empty stdin",
       {"config", "skills", "info"},
       {},
       " \n\t",
       nullptr,
       R"(CONFIG_PAYLOAD_MISSING command="config skills info" field="stdin": JSON payload is required on stdin)",
       2,
       0},
      {"invalid json",
       {"config", "skills", "info"},
       {},
       "{",
       nullptr,
       R"(CONFIG_PAYLOAD_INVALID command="config skills info" field="stdin": invalid JSON payload on stdin)",
       2,
       0},
      {"invalid utf-8",
       {"config", "skills", "info"},
       {},
       "{\"a\":\"\xff\"}",
       nullptr,
       R"(CONFIG_PAYLOAD_INVALID command="config skills info" field="stdin": failed to read JSON payload from stdin)",
       2,
       0},
      {"array payload",
       {"config", "skills", "info"},
       {},
       "[1]",
       nullptr,
       R"(CONFIG_PAYLOAD_INVALID command="config skills info" field="stdin": JSON payload must be an object)",
       2,
       0},
      {"array for an id-only command",
       {"config", "cron", "jobs", "get"},
       {},
       "[1]",
       nullptr,
       R"(CONFIG_PAYLOAD_INVALID command="config cron jobs get" field="job_id": missing required field)",
       2,
       0},
      {"blank id",
       {"config", "providers", "delete"},
       {},
       R"({"provider_id":"  "})",
       nullptr,
       R"(CONFIG_PAYLOAD_INVALID command="config providers delete" field="provider_id": missing required field)",
       2,
       0},
      {"an id with a quote and a backslash stays encoded in the line",
       {"config", "cron", "jobs", "get"},
       {{"KALVEX_BASE_URL", "http://127.0.0.1:9"}},
       R"({"job_id":"a\"b\\c"})",
       nullptr,
       R"(CONFIG_HTTP_REQUEST_FAILED command="config cron jobs get" path="/api/cron/jobs/a%22b%5Cc": failed to call Kalvex backend)",
       3,
       0},
      {"no assistant for current",
       {"config", "assistants", "get"},
       {},
       R"({"assistant_id":"current"})",
       no_assistant,
       R"(CONFIG_CONTEXT_ASSISTANT_MISSING command="config assistants get": current conversation has no assistant)",
       2,
       1},
      {"a failing read after the write",
       {"config", "cron", "jobs", "delete"},
       {},
       R"({"job_id":"j1"})",
       after_fails,
       R"(CONFIG_HTTP_STATUS_ERROR command="config cron jobs delete" path="/api/cron/jobs" status="500": Kalvex backend returned an error status)",
       3,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.set_routes(c.routes.is_null() ? routes_with_conversation() : c.routes);
    RunOptions o = agent_env(stub, c.stdin_text);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    const auto r = run_program_with(c.words, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(stub.requests().size(), c.requests);
  }
}

TEST(ConfigCli, AResultThatCannotBeWrittenFails) {
  ApiStub stub;
  stub.set_routes(routes_with_conversation());
  RunOptions o = agent_env(stub, std::nullopt);
  o.stdout_mode = StdoutMode::dev_full;
  const auto r = run_program_with({"config", "settings", "get"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "CONFIG_STDOUT_WRITE_FAILED command=\"config settings get\": failed to write JSON output\n");
}

TEST(ConfigCliFrame, RedactionSummarisesEverySecretBearingString) {
  for (const auto* key : {"API_KEY", "Authorization", "x-auth-token", "env", "client_secret", "Password"}) {
    EXPECT_TRUE(cmd_config::should_redact_meta_key(key)) << key;
  }
  for (const auto* key : {"apiKey", "OPENAI_API_KEY", "name", "environment"}) {
    EXPECT_FALSE(cmd_config::should_redact_meta_key(key)) << key;
  }
  EXPECT_EQ(cmd_config::redacted_content_summary("héllo"), (json{{"chars", 5}, {"redacted", true}}));
  EXPECT_EQ(cmd_config::redacted_content_summary(42), 42);
  // Below a redacted key every string is summarised, however deep; keys,
  // numbers, booleans and null stay.
  const json in{{"name", "n"},
                {"env", {{"OPENAI_API_KEY", "sk-abc"}, {"N", 3}}},
                {"prompts", json::array({"one", {{"text", "two"}, {"on", true}, {"x", nullptr}}})},
                {"headers", {{"Accept", "text/plain"}, {"Authorization", "Bearer t"}}},
                {"list", json::array({{{"api_key", "k"}}})}};
  const json want{{"name", "n"},
                  {"env", {{"OPENAI_API_KEY", {{"chars", 6}, {"redacted", true}}}, {"N", 3}}},
                  {"prompts", json::array({{{"chars", 3}, {"redacted", true}},
                                           {{"text", {{"chars", 3}, {"redacted", true}}}, {"on", true}, {"x", nullptr}}})},
                  {"headers",
                   {{"Accept", {{"chars", 10}, {"redacted", true}}}, {"Authorization", {{"chars", 8}, {"redacted", true}}}}},
                  {"list", json::array({{{"api_key", {{"chars", 1}, {"redacted", true}}}}})}};
  EXPECT_EQ(cmd_config::redact_meta_value(in), want);
}

TEST(ConfigCliFrame, PathsAndFailureLines) {
  EXPECT_EQ(cmd_config::percent_encode("a b/c~", false), "a%20b%2Fc~");
  EXPECT_EQ(cmd_config::percent_encode("a b/c~", true), "a+b%2Fc~");
  EXPECT_EQ(cmd_config::percent_encode("é", false), "%C3%A9");
  EXPECT_EQ(cmd_config::percent_encode("", false), "");
  EXPECT_EQ((cmd_config::IdRoute{"/api/cron/jobs", "/run", "job_id"}.path("job 1")), "/api/cron/jobs/job%201/run");
  EXPECT_EQ(failure_line("X", "a\"b\\", {{"k", "v\""}}, "m \"q\""), R"(X command="a\"b\\" k="v\"": m "q")");

  json payload{{"id", 5}, {"keep", 1}};
  EXPECT_EQ(cmd_config::take_optional_string_field(payload, "id"), std::nullopt);
  EXPECT_EQ(payload, (json{{"keep", 1}}));
  EXPECT_EQ(cmd_config::optional_string_field(json{{"k", " v "}}, "k"), "v");
}

// The built server in local mode: what the commands print from its real routes.
TEST(ConfigCliServer, SettingsAndProvidersThroughTheRunningServer) {
  TempDir dir;
  auto server = testing::start_server({"--data-dir", (dir.path() / "data").string(), "--local"});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  RunOptions o;
  o.env = {{"KALVEX_BASE_URL", "http://127.0.0.1:" + std::to_string(*port)},
           {"KALVEX_CONVERSATION_ID", "conv-none"},
           {"KALVEX_USER_ID", "user-1"}};

  auto r = run_program_with({"config", "settings", "get"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const json settings = json::parse(r.out);
  EXPECT_TRUE(settings["data"].is_object());
  EXPECT_EQ(settings["meta"], (json{{"schema_version", 1}}));

  o.stdin_text = R"({"language":"fr-FR"})";
  r = run_program_with({"config", "settings", "patch"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const json patched = json::parse(r.out);
  EXPECT_EQ(patched["data"]["language"], "fr-FR");
  EXPECT_EQ(patched["meta"]["before"], settings["data"]);
  EXPECT_EQ(patched["meta"]["after"]["language"], "fr-FR");

  const std::string key = "kx-provider-key-7f3a9c";
  o.stdin_text = R"({"name":"P","platform":"openai","base_url":"http://127.0.0.1:9/v1","api_key":")" + key +
                 R"(","model":["m1"]})";
  r = run_program_with({"config", "providers", "create"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_EQ(r.err.find(key), std::string::npos);

  // The context of a conversation planted in the database: no assistant.
  const fs::path db = dir.path() / "data" / "kalvex-backend.db";
  const std::string plant =
      "sqlite3 '" + db.string() + "' \".timeout 10000\" " +
      "\"INSERT OR IGNORE INTO users(id, username, password_hash, created_at, updated_at) "
      "VALUES('system_default_user', 'admin', 'x', 1, 1); "
      "INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) "
      "VALUES('conv-ctx', 'system_default_user', 'n', 'acp', '{}', 'finished', 1000, 1000);\"";
  ASSERT_EQ(std::system(plant.c_str()), 0);
  RunOptions ctx = o;
  ctx.env["KALVEX_CONVERSATION_ID"] = "conv-ctx";
  ctx.stdin_text.reset();
  r = run_program_with({"config", "context"}, ctx);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], (json{{"assistant", nullptr},
                                              {"base_url", "http://127.0.0.1:" + std::to_string(*port)},
                                              {"conversation_id", "conv-ctx"},
                                              {"user_id", "user-1"}}));

  // Served only while the calling conversation runs a turn.
  o.stdin_text.reset();
  r = run_program_with({"config", "cron", "current", "list"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("CONFIG_HTTP_STATUS_ERROR command=\"config cron current list\"")) << r.err;
  EXPECT_EQ(r.out, "");
  (void)testing::stop_server(*server);
}

}  // namespace
}  // namespace kalvex::app
