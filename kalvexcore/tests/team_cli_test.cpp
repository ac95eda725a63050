// The `team` command line through the built program under a cleared
// environment, against the recording stand-in of the server: the failure
// lines, envelopes and exit statuses, the checks of standard input, the exact
// request sent, and the answers printed unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api_stub.hpp"
#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_team.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

using testing::ApiStub;
using testing::ProgramResult;
using testing::run_program_with;
using testing::RunOptions;
using testing::StdoutMode;
using testing::words_of;

RunOptions team_env(const std::string& base, std::optional<std::string> stdin_text = std::nullopt) {
  RunOptions o;
  o.clear_environment = true;
  o.env = {{"KALVEX_BASE_URL", base},
           {"KALVEX_USER_ID", "user-1"},
           {"KALVEX_CONVERSATION_ID", "conv-1"},
           {"KALVEX_RUNTIME_TOKEN", "tok-secret"}};
  o.stdin_text = std::move(stdin_text);
  return o;
}

ProgramResult team(std::string_view words, const RunOptions& options) {
  auto args = words_of(words);
  args.insert(args.begin(), "team");
  return run_program_with(args, options);
}

json failure_envelope(std::string_view command, std::string_view code, std::string_view message) {
  return json{{"success", false},
              {"error", {{"code", code}, {"message", message}}},
              {"meta", {{"schema_version", 1}, {"command", command}}}};
}

std::string team_golden_text(const std::string& name) {
  std::ifstream in(std::string(KALVEX_SOURCE_DIR) + "/kalvexcore/tests/fixtures/capabilities/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------- failures of the command itself

TEST(TeamCli, FailuresPrintALineAndAnEnvelopeAndSendNothing) {
  ApiStub stub;
  const RunOptions base = team_env(stub.base());
  struct Case {
    std::string words;
    std::map<std::string, std::optional<std::string>> env;  // over the runtime environment
    std::optional<std::string> stdin_text;
    std::string command;
    std::string code;
    std::string envelope_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"context", {{"KALVEX_RUNTIME_TOKEN", std::nullopt}}, std::nullopt, "team context", "TEAM_CLI_ENV_MISSING",
       "runtime_context_missing", "missing required environment variable: KALVEX_RUNTIME_TOKEN"},
      {"context", {{"KALVEX_RUNTIME_TOKEN", std::nullopt}, {"KALVEX_BASE_URL", std::nullopt}}, std::nullopt,
       "team context", "TEAM_CLI_ENV_MISSING", "runtime_context_missing",
       "missing required environment variable: KALVEX_BASE_URL"},
      // A missing variable ends the run before standard input is read (this one is not JSON).
      {"task create", {{"KALVEX_CONVERSATION_ID", "\xff"}}, "not json", "team task create", "TEAM_CLI_ENV_MISSING",
       "runtime_context_missing", "missing required environment variable: KALVEX_CONVERSATION_ID"},
      {"frob --x y", {}, std::nullopt, "team frob --x y", "TEAM_CLI_UNKNOWN_COMMAND", "unknown_tool",
       "unknown team command"},
      {"task frob", {}, std::nullopt, "team task frob", "TEAM_CLI_UNKNOWN_COMMAND", "unknown_tool",
       "unknown team task command"},
      {"members", {}, "{\"x\":1}", "team members", "TEAM_CLI_SCHEMA_VALIDATION_FAILED", "schema_validation_failed",
       "unknown stdin field: x"},
      {"send-message", {}, "{\"to\":\"lead\"}", "team send-message", "TEAM_CLI_SCHEMA_VALIDATION_FAILED",
       "schema_validation_failed", "missing required stdin field: message"},
      // The unknown name is reported before the missing one, and the smallest unknown name first.
      {"send-message", {}, "{\"zzz\":1, \"b\":2, \"a\":3}", "team send-message", "TEAM_CLI_SCHEMA_VALIDATION_FAILED",
       "schema_validation_failed", "unknown stdin field: a"},
      {"spawn-agent", {}, "{\"name\":\"x\"}", "team spawn-agent", "TEAM_CLI_SCHEMA_VALIDATION_FAILED",
       "schema_validation_failed", "missing required stdin field: assistant_id"},
      {"task list", {}, "[1, 2]", "team task list", "TEAM_CLI_SCHEMA_VALIDATION_FAILED", "schema_validation_failed",
       "stdin JSON must be an object"},
      {"task list", {}, " null ", "team task list", "TEAM_CLI_SCHEMA_VALIDATION_FAILED", "schema_validation_failed",
       "stdin JSON must be an object"},
      {"task list", {}, "\"text\"", "team task list", "TEAM_CLI_SCHEMA_VALIDATION_FAILED", "schema_validation_failed",
       "stdin JSON must be an object"},
      {"members", {}, "{\"a\": \"\xc3\"}", "team members", "TEAM_CLI_STDIN_READ_FAILED", "schema_validation_failed",
       "standard input is not valid UTF-8"},
      // A control character would split the request: refused before anything is sent.
      {"members", {{"KALVEX_RUNTIME_TOKEN", "tok\r\nx-evil: 1"}}, std::nullopt, "team members",
       "TEAM_CLI_HTTP_BRIDGE_FAILED", "transport_unavailable",
       "environment variable KALVEX_RUNTIME_TOKEN holds a character that cannot be sent in an HTTP header"},
      {"context", {{"KALVEX_USER_ID", "user\n1"}}, std::nullopt, "team context", "TEAM_CLI_HTTP_BRIDGE_FAILED",
       "transport_unavailable",
       "environment variable KALVEX_USER_ID holds a character that cannot be sent in an HTTP header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words + " / " + c.message);
    stub.clear_log();
    RunOptions o = base;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdin_text = c.stdin_text;
    const auto r = team(c.words, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.code + " command=" + c.command + ": " + c.message + "\n");
    const json out = json::parse(r.out);
    json expected = failure_envelope(c.command, c.envelope_code, c.message);
    if (c.message.starts_with("unknown stdin") || c.message.starts_with("missing required stdin")) {
      ASSERT_TRUE(out["error"].contains("details"));
      EXPECT_EQ(out["error"]["details"].size(), 1u);
      expected["error"]["details"] = out["error"]["details"];
      EXPECT_EQ(out["error"]["details"]["expected_schema"]["type"], "object");
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(stub.requests().empty());
  }
}

TEST(TeamCli, JsonSyntaxErrorsNameTheirPlace) {
  ApiStub stub;
  const auto r = team("members", team_env(stub.base(), "{\"a\": 1,\n \"b\": ]}"));
  EXPECT_EQ(r.status, 2);
  const json out = json::parse(r.out);
  EXPECT_EQ(out["error"]["code"], "schema_validation_failed");
  const std::string message = out["error"]["message"];
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  EXPECT_EQ(r.err, "TEAM_CLI_STDIN_JSON_INVALID command=team members: " + message + "\n");
  // Nesting without bound is refused rather than written back out.
  const auto deep = team("members", team_env(stub.base(), "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  EXPECT_EQ(deep.status, 2);
  EXPECT_TRUE(deep.err.starts_with("TEAM_CLI_STDIN_JSON_INVALID command=team members: ")) << deep.err;
  EXPECT_TRUE(stub.requests().empty());
}

TEST(TeamCli, NoListenerIsATransportFailure) {
  // Port 9 ("discard") has no listener on the test machines' loopback.
  const auto r = team("members", team_env("http://127.0.0.1:9"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("TEAM_CLI_HTTP_BRIDGE_FAILED command=team members: ")) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["error"]["code"], "transport_unavailable");
  EXPECT_EQ(out["meta"]["command"], "team members");
}

// ---------------------------------------------------------------- the requests

TEST(TeamCli, ToolCallsPostTheCheckedObjectWithTheRuntimeHeaders) {
  ApiStub stub;
  const std::string envelope = R"({"success":true,"data":{"ok":1},"meta":{"schema_version":1,"command":"team call"}})";
  stub.set_routes(json{{"POST /api/runtime/team-tools/call", {{"status", 200}, {"body", envelope}}}});
  struct Case {
    std::string words;
    std::string stdin_text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"members", "", R"({"tool":"team_members","arguments":{}})"},
      {"members", " \n\t \n", R"({"tool":"team_members","arguments":{}})"},
      // Sorted, compact, values unchecked: nulls count as present.
      {"send-message", "{\"to\": null,\n \"message\": null}", R"({"tool":"team_send_message","arguments":{"message":null,"to":null}})"},
      {"task create", R"({"subject":"s","owner":"o","blocked_by":[1,"x"]})",
       R"({"tool":"team_task_create","arguments":{"blocked_by":[1,"x"],"owner":"o","subject":"s"}})"},
      {"task update", R"({"task_id":"t","status":"nonsense"})",
       R"({"tool":"team_task_update","arguments":{"status":"nonsense","task_id":"t"}})"},
      {"task list", R"({"limit":1e3})", R"({"tool":"team_task_list","arguments":{"limit":1000.0}})"},
      {"list-assistants", "{}", R"({"tool":"team_list_assistants","arguments":{}})"},
      {"describe-assistant", R"({"assistant_id":"a","locale":"zh"})",
       R"({"tool":"team_describe_assistant","arguments":{"assistant_id":"a","locale":"zh"}})"},
      {"spawn-agent", R"({"name":"n","assistant_id":"a"})",
       R"({"tool":"team_spawn_agent","arguments":{"assistant_id":"a","name":"n"}})"},
      {"rename-agent", R"({"slot_id":"s","new_name":"n"})",
       R"({"tool":"team_rename_agent","arguments":{"new_name":"n","slot_id":"s"}})"},
      {"shutdown-agent", R"({"slot_id":"s"})", R"({"tool":"team_shutdown_agent","arguments":{"slot_id":"s"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words + " " + c.stdin_text);
    stub.clear_log();
    // Three trailing slashes leave one before the path; empty values are sent empty.
    RunOptions o = team_env(stub.base() + "///", c.stdin_text);
    o.env["KALVEX_USER_ID"] = "";
    o.env["KALVEX_CONVERSATION_ID"] = "conv-1 ";  // the stand-in drops leading blanks of a value itself
    const auto r = team(c.words, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, envelope + "\n");
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& q = requests[0];
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["raw_path"], "/api/runtime/team-tools/call");
    EXPECT_EQ(q["body"], c.body);
    EXPECT_EQ(q["headers"]["x-kalvexcore-user-id"], "");
    EXPECT_EQ(q["headers"]["x-kalvexcore-conversation-id"], "conv-1 ");
    EXPECT_EQ(q["headers"]["x-kalvexcore-runtime-token"], "tok-secret");
    EXPECT_EQ(q["headers"]["content-type"], "application/json");
  }
}

TEST(TeamCli, ContextIsAGetWithoutBodyAndTheAnswerIsPrintedAsIs) {
  ApiStub stub;
  // Not JSON at all: printed unchanged, still a success.
  stub.set_routes(json{{"GET /api/runtime/team-tools/context", {{"status", 200}, {"body", "plain text, not JSON"}}}});
  const auto r = team("context", team_env(stub.base(), "ignored input"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "plain text, not JSON\n");
  EXPECT_EQ(r.err, "");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["raw_path"], "/api/runtime/team-tools/context");
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_EQ(requests[0]["headers"]["x-kalvexcore-runtime-token"], "tok-secret");
}

TEST(TeamCli, TheBodyIsReadInTheCharacterSetItsContentTypeNames) {
  ApiStub stub;
  struct Case {
    std::string content_type;
    std::string encoding;
    std::string printed;
  };
  // "café" sent in each encoding; U+FFFD where the bytes do not decode.
  for (const auto& c : std::vector<Case>{
           {"application/json", "utf-8", "caf\u00e9"},
           {"text/plain; charset=ISO-8859-1", "latin-1", "caf\u00e9"},
           {"text/plain;charset=\"windows-1252\"", "cp1252", "caf\u00e9"},
           {"text/plain; charset=utf-16le", "utf-16-le", "caf\u00e9"},
           {"application/json; charset=utf-8", "latin-1", "caf\ufffd"},
           {"application/json", "latin-1", "caf\ufffd"},
           {"text/plain; charset=no-such-set", "latin-1", "caf\ufffd"},
       }) {
    SCOPED_TRACE(c.content_type + " / " + c.encoding);
    stub.set_routes(json{{"GET /api/runtime/team-tools/context",
                          {{"status", 200}, {"body", "caf\u00e9"}, {"content_type", c.content_type}, {"encoding", c.encoding}}}});
    const auto r = team("context", team_env(stub.base()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.printed + "\n");
  }
}

TEST(TeamCli, NonSuccessStatusesPrintTheLineThenTheBodyAndExitThree) {
  ApiStub stub;
  const std::string refused =
      R"({"success":false,"error":{"code":"runtime_auth_failed","message":"runtime auth failed"},"meta":{"schema_version":1,"command":"team call"}})";
  struct Case {
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{401, "401 Unauthorized"},
                                         {404, "404 Not Found"},
                                         {409, "409 Conflict"},
                                         {418, "418 I'm a teapot"},
                                         {599, "599 <unknown status code>"}}) {
    SCOPED_TRACE(c.status);
    stub.set_routes(json{{"POST /api/runtime/team-tools/call", {{"status", c.status}, {"body", refused}}}});
    const auto r = team("members", team_env(stub.base()));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "TEAM_CLI_HTTP_STATUS_ERROR command=team status=" + c.text +
                         ": runtime bridge returned non-success status\n");
    EXPECT_EQ(r.out, refused + "\n");
  }
}

TEST(TeamCli, ABodyCutShortIsAResponseFailureUnderTheCommandTeam) {
  ApiStub stub;
  stub.set_routes(json{{"/api/runtime/team-tools/context", {{"status", 200}, {"body", "{\"succ"}, {"cut", true}}}});
  const auto r = team("context", team_env(stub.base()));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("TEAM_CLI_HTTP_RESPONSE_FAILED command=team: ")) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["error"]["code"], "transport_unavailable");
  EXPECT_EQ(out["meta"]["command"], "team");
}

TEST(TeamCli, NoTokenValueReachesAnyOutput) {
  ApiStub stub;
  stub.set_routes(json{{"*", {{"status", 500}, {"body", "{}"}}}});
  for (const std::string words : {"members", "context", "frob"}) {
    const auto r = team(words, team_env(stub.base()));
    EXPECT_EQ(r.out.find("tok-secret"), std::string::npos) << words;
    EXPECT_EQ(r.err.find("tok-secret"), std::string::npos) << words;
  }
}

// ---------------------------------------------------------------- the local commands

TEST(TeamCli, CapabilitiesAndHelpNeedNoEnvironmentAndMatchTheContract) {
  RunOptions o;
  o.clear_environment = true;
  const auto caps = run_program_with({"team", "capabilities"}, o);
  EXPECT_EQ(caps.status, 0) << caps.err;
  EXPECT_EQ(caps.err, "");
  json out = json::parse(caps.out);
  EXPECT_EQ(out["success"], true);
  EXPECT_EQ(out["meta"], (json{{"schema_version", 1}, {"command", "team capabilities"}}));
  EXPECT_EQ(out["data"], team_capabilities::data());
  json golden = json::parse(team_golden_text("team.json"));
  for (auto& tool : out["data"]["tools"]) {
    tool.erase("description");
    tool.erase("stdin_json_schema");
  }
  EXPECT_EQ(out["data"], golden);
  // The printed envelope keeps its declared member order.
  EXPECT_LT(caps.out.find("\"success\""), caps.out.find("\"data\""));
  EXPECT_LT(caps.out.find("\"data\""), caps.out.find("\"meta\""));

  const auto help = run_program_with({"team", "help"}, o);
  EXPECT_EQ(help.status, 0) << help.err;
  const json h = json::parse(help.out);
  EXPECT_EQ(h["meta"], (json{{"schema_version", 1}, {"command", "team help"}}));
  EXPECT_EQ(h["data"], (json{{"format", "markdown"}, {"text", team_golden_text("team_help.md")}}));
}

TEST(TeamCli, AnUnwritableStandardOutputEndsWithOneAndNothingOnStandardError) {
  RunOptions o;
  o.clear_environment = true;
  o.stdout_mode = StdoutMode::dev_full;
  const auto r = run_program_with({"team", "help"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(TeamCli, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(cmd_team::status_text(200), "200 OK");
  EXPECT_EQ(cmd_team::status_text(401), "401 Unauthorized");
  EXPECT_EQ(cmd_team::status_text(451), "451 Unavailable For Legal Reasons");
  EXPECT_EQ(cmd_team::status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kalvex::app
