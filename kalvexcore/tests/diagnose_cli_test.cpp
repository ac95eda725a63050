// The diagnose commands through the built program under a cleared
// environment, against the recording stand-in of the server's API and against
// log trees on disk: the failure lines and exit statuses, the exact requests,
// the summaries, the redaction and the log tail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api_stub.hpp"
#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_diagnose.hpp"
#include "program_support.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

namespace fs = std::filesystem;
using testing::ApiStub;
using testing::words_of;
using testing::run_program_with;
using testing::RunOptions;
using testing::StdoutMode;
using testing::TempDir;

RunOptions diagnose_env(const ApiStub& stub, std::optional<std::string> stdin_text = std::nullopt) {
  RunOptions o;
  o.clear_environment = true;
  o.env = {{"KALVEX_BASE_URL", "  " + stub.base() + "//  "},
           {"KALVEX_CONVERSATION_ID", " conv-1 "},
           {"KALVEX_USER_ID", "user-1"},
           {"KALVEX_RUNTIME_TOKEN", "never-sent"}};
  o.stdin_text = std::move(stdin_text);
  return o;
}

testing::ProgramResult diagnose(std::string_view label, const RunOptions& options) {
  auto args = words_of(label);
  args.insert(args.begin(), "diagnose");
  return run_program_with(args, options);
}

json answered(json data) { return json{{"status", 200}, {"body", {{"success", true}, {"data", std::move(data)}}}}; }

json diagnose_data(const testing::ProgramResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json out = json::parse(r.out);
  EXPECT_EQ(out.at("success"), true);
  return out.at("data");
}

// ---------------------------------------------------------------- failures

TEST(DiagnoseCli, FailureTable) {
  ApiStub stub;
  stub.set_routes(json{{"/health", answered({{"status", "ok"}})},
                       {"/api/providers", answered(json::array())},
                       {"/api/mcp/servers", {{"status", 500}, {"body", {{"success", false}}}}},
                       {"/api/teams", {{"status", 200}, {"body", "{\"success\": tru"}}},
                       {"/api/cron/jobs", {{"status", 200}, {"body", {{"success", false}, {"error", "x"}}}}},
                       {"/api/conversations", {{"status", 200}, {"body", "[1,2,3]"}, {"cut", true}}}});
  const RunOptions base = diagnose_env(stub);
  struct Case {
    std::string label;
    std::map<std::string, std::optional<std::string>> env;  // over the agent environment
    std::optional<std::string> stdin_text;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"health",
       {{"KALVEX_USER_ID", "  "}, {"KALVEX_BASE_URL", std::nullopt}},
       "not json",
       "DIAGNOSE_ENV_MISSING command=\"diagnose health\" field=\"KALVEX_BASE_URL\": missing required environment "
       "variable",
       2},
      {"conversations get",
       {{"KALVEX_USER_ID", "  "}},
       "not json",
       "DIAGNOSE_ENV_MISSING command=\"diagnose conversations get\" field=\"KALVEX_USER_ID\": missing required "
       "environment variable",
       2},
      {"context",
       {{"KALVEX_CONVERSATION_ID", std::nullopt}},
       std::nullopt,
       "DIAGNOSE_ENV_MISSING command=\"diagnose context\" field=\"KALVEX_CONVERSATION_ID\": missing required "
       "environment variable",
       2},
      {"http get", {}, "  {} ",
       "DIAGNOSE_PAYLOAD_MISSING command=\"diagnose http get\" field=\"stdin\": JSON payload is required on stdin", 2},
      {"conversations get", {}, "",
       "DIAGNOSE_PAYLOAD_MISSING command=\"diagnose conversations get\" field=\"stdin\": JSON payload is required on "
       "stdin",
       2},
      {"conversations list", {}, "[1]",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose conversations list\" field=\"stdin\": JSON payload must be an "
       "object",
       2},
      {"conversations list", {}, "{\"limit\": 5} x",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose conversations list\" field=\"stdin\": invalid JSON payload on stdin",
       2},
      {"conversations list", {}, "{\"a\": \"\xff\"}",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose conversations list\" field=\"stdin\": failed to read JSON payload "
       "from stdin",
       2},
      {"conversations list", {}, "{\"limit\": 5.0}",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose conversations list\" field=\"limit\": field must be a positive "
       "integer",
       2},
      {"conversations get", {}, "{\"conversation_id\": \"  \"}",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose conversations get\" field=\"conversation_id\": missing required "
       "field",
       2},
      {"http get", {}, "{\"path\": \"//evil/api/x\"}",
       "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose http get\" field=\"path\": path must start with /health or /api/", 2},
      {"conversations get", {{"KALVEX_CONVERSATION_ID", "conv\r\nx-evil: 1"}}, "{\"conversation_id\": \"current\"}",
       "DIAGNOSE_HTTP_REQUEST_FAILED command=\"diagnose conversations get\" path=\"/api/conversations/conv%0D%0Ax-evil%"
       "3A%201\": failed to call Kalvex backend",
       3},
      {"http get", {}, "{\"path\": \"/api/none\"}",
       "DIAGNOSE_HTTP_STATUS_ERROR command=\"diagnose http get\" path=\"/api/none\" status=\"404\": Kalvex backend "
       "returned an error status",
       3},
      {"cron summary", {}, std::nullopt,
       "DIAGNOSE_HTTP_STATUS_ERROR command=\"diagnose cron summary\": Kalvex backend returned an unsuccessful response",
       3},
      {"overview", {}, std::nullopt,
       "DIAGNOSE_HTTP_STATUS_ERROR command=\"diagnose overview\" path=\"/api/mcp/servers\" status=\"500\": Kalvex "
       "backend returned an error status",
       3},
      {"conversations list", {}, std::nullopt,
       "DIAGNOSE_RESPONSE_READ_FAILED command=\"diagnose conversations list\" path=\"/api/conversations?limit=50\": "
       "failed to read Kalvex backend response",
       1},
      {"teams summary", {}, std::nullopt,
       "DIAGNOSE_RESPONSE_JSON_INVALID command=\"diagnose teams summary\" path=\"/api/teams\": Kalvex backend returned "
       "invalid JSON",
       1},
      {"health", {{"KALVEX_BASE_URL", "http://127.0.0.1:1"}}, std::nullopt,
       "DIAGNOSE_HTTP_REQUEST_FAILED command=\"diagnose health\" path=\"/health\": failed to call Kalvex backend", 3},
      {"logs tail", {}, "{\"log_dir\": \"/nonexistent/a\\\"b\\\\c\"}",
       "DIAGNOSE_LOG_NOT_FOUND command=\"diagnose logs tail\" path=\"/nonexistent/a\\\"b\\\\c\": no *.kalvexcore.log "
       "files found",
       3},
      {"logs tail", {}, std::nullopt,
       "DIAGNOSE_ENV_MISSING command=\"diagnose logs tail\" field=\"KALVEX_LOG_DIR\": missing log directory; set "
       "KALVEX_LOG_DIR or pass log_dir in stdin JSON",
       2},
      {"logs tail", {{"KALVEX_CONVERSATION_ID", std::nullopt}}, "{\"conversation_id\": \"current\", \"log_dir\": \"/\"}",
       "DIAGNOSE_ENV_MISSING command=\"diagnose logs tail\" field=\"KALVEX_CONVERSATION_ID\": missing required "
       "environment variable",
       2},
  };
  for (const auto& c : cases) {
    RunOptions o = base;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdin_text = c.stdin_text;
    stub.clear_log();
    const auto r = diagnose(c.label, o);
    EXPECT_EQ(r.err, c.err + "\n") << c.label;
    EXPECT_EQ(r.status, c.status) << c.label << " " << c.err;
    EXPECT_EQ(r.out, "") << c.label;
    if (c.label == "overview") {
      // Stopped at its third request: the scheduled jobs were never asked for.
      std::vector<std::string> paths;
      for (const auto& req : stub.requests()) paths.push_back(req.at("raw_path"));
      EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/api/providers", "/api/mcp/servers"}));
    }
    if (c.err.starts_with("DIAGNOSE_HTTP_REQUEST_FAILED") || c.err.find("DIAGNOSE_PAYLOAD") != std::string::npos ||
        c.err.starts_with("DIAGNOSE_ENV")) {
      EXPECT_TRUE(stub.requests().empty()) << c.label << ": nothing may be sent";
    }
  }
}

TEST(DiagnoseCli, UnwritableStdoutFailsWithStatusOne) {
  for (const auto mode : {StdoutMode::dev_full, StdoutMode::closed}) {
    RunOptions o;
    o.clear_environment = true;
    o.stdout_mode = mode;
    const auto r = diagnose("capabilities", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "DIAGNOSE_STDOUT_WRITE_FAILED command=\"diagnose capabilities\": failed to write JSON output\n");
  }
}

TEST(DiagnoseCli, CapabilitiesAndContextNeedNoServer) {
  RunOptions o;
  o.clear_environment = true;
  auto r = diagnose("capabilities", o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json({{"data", diagnose_capabilities::data()}, {"meta", {{"schema_version", 1}}}, {"success", true}})
                           .dump(2) +
                       "\n");

  o.env = {{"KALVEX_BASE_URL", " http://x/// "}, {"KALVEX_CONVERSATION_ID", "c"}, {"KALVEX_USER_ID", "u"}};
  for (const auto& [log_dir, shown] : std::vector<std::pair<std::optional<std::string>, json>>{
           {std::nullopt, nullptr}, {"   ", nullptr}, {" /var/log ", " /var/log "}}) {
    o.env["KALVEX_LOG_DIR"] = log_dir;
    r = diagnose("context", o);
    EXPECT_EQ(diagnose_data(r),
              json({{"base_url", "http://x"}, {"conversation_id", "c"}, {"log_dir", shown}, {"user_id", "u"}}));
  }
}

// ---------------------------------------------------------------- requests

TEST(DiagnoseCli, EveryCommandSendsItsExactRequests) {
  ApiStub stub;
  stub.set_routes(json{{"*", answered(json::array())},
                       {"/api/teams", answered(json::array({{{"id", "t"},
                                                      {"name", "T"},
                                                      {"agents", json::array({{{"name", "lead"},
                                                                               {"conversation_id", "a b/c"}},
                                                                              {{"name", "solo"}}})}}}))}});
  struct Case {
    std::string label;
    std::optional<std::string> stdin_text;
    std::vector<std::string> paths;
    json meta;
  };
  const json plain{{"schema_version", 1}};
  const json resolved{{"resolved_selectors", {{"conversation_id", "conv-1"}}}, {"schema_version", 1}};
  const std::vector<Case> cases = {
      {"health", "garbage", {"/health"}, plain},
      {"overview",
       std::nullopt,
       {"/health", "/api/providers", "/api/mcp/servers", "/api/cron/jobs", "/api/conversations?limit=50"},
       plain},
      {"conversations list", std::nullopt, {"/api/conversations?limit=50"}, plain},
      {"conversations list", "{\"limit\": 500}", {"/api/conversations?limit=200"}, plain},
      {"conversations list", "{\"limit\": 7}", {"/api/conversations?limit=7"}, plain},
      {"conversations get", "{\"conversation_id\": \"current\"}", {"/api/conversations/conv-1"}, resolved},
      {"conversations get", "{\"conversation_id\": \" current\"}", {"/api/conversations/current"}, plain},
      {"conversations get", "{\"conversation_id\": \"a b/../c\"}", {"/api/conversations/a%20b%2F..%2Fc"}, plain},
      {"conversations messages",
       "{\"conversation_id\": \"current\", \"errors_only\": \"true\"}",
       {"/api/conversations/conv-1/messages?limit=30&content_mode=compact"},
       resolved},
      {"conversations messages",
       "{\"conversation_id\": \"x\", \"limit\": 9999}",
       {"/api/conversations/x/messages?limit=200&content_mode=compact"},
       plain},
      {"providers summary", std::nullopt, {"/api/providers"}, plain},
      {"mcp summary", std::nullopt, {"/api/mcp/servers"}, plain},
      {"cron summary", std::nullopt, {"/api/cron/jobs"}, plain},
      {"teams summary", std::nullopt, {"/api/teams", "/api/conversations/a%20b%2Fc"}, plain},
      {"http get",
       "{\"path\": \"  /api/../login  \", \"reason\": \"  \"}",
       {"/api/../login"},
       {{"escape_hatch", true}, {"path", "/api/../login"}, {"schema_version", 1}}},
      {"http get",
       "{\"path\": \"/health?x=1\", \"reason\": \" why \"}",
       {"/health?x=1"},
       {{"escape_hatch", true}, {"path", "/health?x=1"}, {"reason", "why"}, {"schema_version", 1}}},
  };
  for (const auto& c : cases) {
    stub.clear_log();
    const auto r = diagnose(c.label, diagnose_env(stub, c.stdin_text));
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(json::parse(r.out).at("meta"), c.meta) << c.label;
    const auto requests = stub.requests();
    std::vector<std::string> paths;
    for (const auto& req : requests) {
      paths.push_back(req.at("raw_path"));
      EXPECT_EQ(req.at("method"), "GET");
      const auto& headers = req.at("headers");
      EXPECT_EQ(headers.at("x-kalvexcore-conversation-id"), "conv-1");
      EXPECT_EQ(headers.at("x-kalvexcore-user-id"), "user-1");
      EXPECT_EQ(headers.at("content-type"), "application/json");
      EXPECT_FALSE(headers.contains("x-kalvexcore-runtime-token")) << c.label;
    }
    EXPECT_EQ(paths, c.paths) << c.label;
  }
}

TEST(DiagnoseCli, LimitsAndPathsRefusedBeforeAnyRequest) {
  ApiStub stub;
  for (const std::string limit : {"0", "-1", "1.5", "5.0", "null", "\"5\"", "5e0"}) {
    const auto r = diagnose("conversations list", diagnose_env(stub, "{\"limit\": " + limit + "}"));
    EXPECT_EQ(r.status, 2) << limit;
    EXPECT_NE(r.err.find("field=\"limit\": field must be a positive integer"), std::string::npos) << limit;
  }
  for (const std::string path : {"/healthz", "/api", "api/x", "http://127.0.0.1/api/x", "//api/x", "/api/x\\nmore",
                                 "/apis", ""}) {
    const auto r = diagnose("http get", diagnose_env(stub, json{{"path", json::parse("\"" + path + "\"")}}.dump()));
    EXPECT_EQ(r.status, 2) << path;
  }
  EXPECT_TRUE(stub.requests().empty());
}

// ---------------------------------------------------------------- shaping

TEST(DiagnoseCli, UnwrapsTheServersEnvelope) {
  ApiStub stub;
  struct Case {
    json route;
    json data;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", {{"success", true}}}}, nullptr},
      {{{"status", 200}, {"body", ""}}, nullptr},
      {{{"status", 200}, {"body", " \n "}}, nullptr},
      {{{"status", 204}, {"body", ""}}, nullptr},
      {{{"status", 200}, {"body", {{"a", 1}}}}, {{"a", 1}}},
      {{{"status", 200}, {"body", {{"success", "yes"}, {"b", 2}}}}, {{"b", 2}, {"success", "yes"}}},
  };
  for (const auto& c : cases) {
    stub.set_routes(json{{"/api/x", c.route}});
    EXPECT_EQ(diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}"))), c.data) << c.route;
  }
}

TEST(DiagnoseCli, BodiesAreReadInTheCharacterSetTheirContentTypeNames) {
  ApiStub stub;
  struct Case {
    std::string content_type;
    std::string encoding;  // how the stand-in encodes the body
    std::string name;      // what the answer's "name" reads as
  };
  // "café" sent in each encoding; U+FFFD where the bytes do not decode.
  for (const auto& c : std::vector<Case>{
           {"application/json", "utf-8", "caf\u00e9"},
           {"application/json; charset=ISO-8859-1", "latin-1", "caf\u00e9"},
           {"application/json;charset=\"windows-1252\"", "cp1252", "caf\u00e9"},
           {"application/json; charset=utf-16le", "utf-16-le", "caf\u00e9"},
           {"application/json; charset=utf-8", "latin-1", "caf\ufffd"},
           {"application/json", "latin-1", "caf\ufffd"},
           {"application/json; charset=no-such-set", "latin-1", "caf\ufffd"},
       }) {
    SCOPED_TRACE(c.content_type + " / " + c.encoding);
    stub.set_routes(json{{"/api/x",
                          {{"status", 200},
                           {"body", "{\"success\": true, \"data\": {\"name\": \"caf\u00e9\"}}"},
                           {"content_type", c.content_type},
                           {"encoding", c.encoding}}}});
    EXPECT_EQ(diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}"))),
              json({{"name", c.name}}));
  }
}

TEST(DiagnoseCli, SummariesOfEachDomain) {
  ApiStub stub;
  const json providers = json::array(
      {{{"id", "p1"},
        {"name", "P1"},
        {"platform", "x"},
        {"enabled", true},
        {"api_key", "sk-abc"},
        {"model_health",
         {{"m-b", {{"status", "unknown"}}}, {"m-a", {{"status", "unhealthy"}, {"error", "down"}}}, {"m-c", {{"status", "healthy"}}}, {"m-d", {{"x", 1}}}}}},
       {{"id", "p2"}, {"name", "P2"}, {"model_health", json::object()}}});
  const json mcp = json::array({{{"id", "a"}, {"name", "A"}, {"enabled", true}, {"tools", 3}, {"transport", {{"type", "stdio"}}}},
                                {{"id", "b"}, {"name", "B"}, {"enabled", true}, {"tools", json::array()}},
                                {{"id", "c"}, {"name", "C"}, {"enabled", "true"}, {"tools", -1}},
                                {{"id", "d"}, {"name", "D"}, {"enabled", true}, {"tools", 3.0}}});
  const json cron = json::array({{{"id", "j1"}, {"name", "J1"}, {"state", {{"last_status", "error"}, {"last_error", "boom"}}}},
                                 {{"id", "j2"}, {"name", "J2"}, {"state", {{"last_status", "ok"}}}},
                                 {{"id", "j3"}, {"name", "J3"}, {"last_status", "missed"}}});
  const json page{{"items", json::array({{{"id", "c1"}, {"name", "a"}, {"type", "t"}, {"status", "running"}},
                                         {{"id", "c2"}, {"status", "finished"}, {"runtime", {{"state", "running"}}}},
                                         {{"id", "c3"}, {"status", "idle"}}})},
                  {"total", 3},
                  {"has_more", false}};
  stub.set_routes(json{{"/health", answered({{"status", "ok"}})},
                       {"/api/providers", answered(providers)},
                       {"/api/mcp/servers", answered(mcp)},
                       {"/api/cron/jobs", answered(cron)},
                       {"/api/conversations", answered(page)}});

  const json provider_data = diagnose_data(diagnose("providers summary", diagnose_env(stub)));
  ASSERT_EQ(provider_data.size(), 2u);
  EXPECT_EQ(provider_data[0].at("unhealthy_models"),
            json({{"m-a", {{"status", "unhealthy"}, {"error", "down"}}}, {"m-b", {{"status", "unknown"}}}}));
  EXPECT_FALSE(provider_data[0].contains("api_key"));
  EXPECT_EQ(provider_data[0].at("base_url"), nullptr);
  EXPECT_EQ(provider_data[1].at("unhealthy_models"), nullptr);

  const json mcp_data = diagnose_data(diagnose("mcp summary", diagnose_env(stub)));
  std::vector<json> counts, warnings;
  for (const auto& s : mcp_data) {
    counts.push_back(s.at("tool_count"));
    warnings.push_back(s.at("warning"));
  }
  const json warn = "enabled but exposes 0 tools; check server startup and logs";
  EXPECT_EQ(counts, (std::vector<json>{3, 0, 0, 0}));
  EXPECT_EQ(warnings, (std::vector<json>{nullptr, warn, nullptr, warn}));
  EXPECT_EQ(mcp_data[0].at("transport"), "stdio");
  EXPECT_EQ(mcp_data[1].at("transport"), nullptr);

  const json cron_data = diagnose_data(diagnose("cron summary", diagnose_env(stub)));
  EXPECT_EQ(cron_data.at("total"), 3);
  EXPECT_EQ(cron_data.at("all"), cron);
  EXPECT_EQ(cron_data.at("failing"), json::array({cron[0], cron[2]}));

  const json overview = diagnose_data(diagnose("overview", diagnose_env(stub)));
  EXPECT_EQ(overview.at("health"), json({{"status", "ok"}}));
  EXPECT_EQ(overview.at("providers"),
            json({{"count", 2},
                  {"unhealthy", json::array({{{"error", "down"}, {"model", "m-a"}, {"provider", "P1"}, {"status", "unhealthy"}},
                                             {{"error", nullptr}, {"model", "m-b"}, {"provider", "P1"}, {"status", "unknown"}}})}}));
  EXPECT_EQ(overview.at("mcp"), json({{"count", 4},
                                      {"enabled_but_no_tools",
                                       json::array({{{"id", "b"}, {"name", "B"}}, {{"id", "d"}, {"name", "D"}}})}}));
  EXPECT_EQ(overview.at("cron"),
            json({{"total", 3},
                  {"failing", json::array({{{"id", "j1"}, {"last_error", "boom"}, {"last_status", "error"}, {"name", "J1"}},
                                           {{"id", "j3"}, {"last_error", nullptr}, {"last_status", "missed"}, {"name", "J3"}}})}}));
  EXPECT_EQ(overview.at("running_conversations"),
            json::array({{{"id", "c1"}, {"name", "a"}, {"runtime", nullptr}, {"status", "running"}, {"type", "t"}},
                         {{"id", "c2"}, {"name", nullptr}, {"runtime", {{"state", "running"}}}, {"status", "finished"}, {"type", nullptr}}}));
  // The list prints the page as the server gave it.
  EXPECT_EQ(diagnose_data(diagnose("conversations list", diagnose_env(stub))), page);
}

TEST(DiagnoseCli, ConversationHintsAndErrorFilter) {
  ApiStub stub;
  const std::string running = "state=running and is_processing=true; compare repeated checks, turn_id, messages, and logs before calling it stuck";
  const std::string waiting = "state=waiting_confirmation or pending_confirmations>0; this is blocked on user approval, not hung";
  const std::vector<std::pair<json, json>> hints = {
      {{{"state", "running"}, {"is_processing", true}, {"pending_confirmations", 2}}, running},
      {{{"state", "running"}, {"is_processing", false}, {"pending_confirmations", 0}}, nullptr},
      {{{"state", "idle"}, {"pending_confirmations", 1}}, waiting},
      {{{"state", "waiting_confirmation"}, {"pending_confirmations", 0}}, waiting},
      {nullptr, nullptr},
  };
  for (const auto& [runtime, hint] : hints) {
    json conversation{{"id", "c"}, {"stuck_hint", "old"}};
    if (!runtime.is_null()) conversation["runtime"] = runtime;
    stub.set_routes(json{{"/api/conversations/c", answered(conversation)}});
    const json data = diagnose_data(diagnose("conversations get", diagnose_env(stub, "{\"conversation_id\": \"c\"}")));
    EXPECT_EQ(data.at("stuck_hint"), hint) << runtime;
  }
  stub.set_routes(json{{"/api/conversations/c", answered(json::array({1}))}});
  EXPECT_EQ(diagnose_data(diagnose("conversations get", diagnose_env(stub, "{\"conversation_id\": \"c\"}"))),
            json::array({1}));

  const json page{{"items", json::array({{{"id", 1}, {"status", "finish"}},
                                         {{"id", 2}, {"status", "error"}},
                                         {{"id", 3}, {"status", "work"}},
                                         {{"id", 4}, {"status", "error"}}})},
                  {"oldest_cursor", "o"},
                  {"has_more_before", true}};
  stub.set_routes(json{{"/api/conversations/c/messages", answered(page)}});
  json filtered = page;
  filtered["items"] = json::array({page["items"][1], page["items"][3]});
  EXPECT_EQ(diagnose_data(diagnose("conversations messages",
                                   diagnose_env(stub, "{\"conversation_id\": \"c\", \"errors_only\": true}"))),
            filtered);
  EXPECT_EQ(diagnose_data(diagnose("conversations messages",
                                   diagnose_env(stub, "{\"conversation_id\": \"c\", \"errors_only\": \"true\"}"))),
            page);
}

TEST(DiagnoseCli, TeamsSummarySwallowsMemberFailures) {
  ApiStub stub;
  const json teams = json::array(
      {{{"id", "t1"},
        {"name", "One"},
        {"assistants", json::array({{{"name", "a"}, {"role", "lead"}, {"backend", "b"}, {"conversation_id", "ok"}},
                                    {{"name", "gone"}, {"conversation_id", "missing"}},
                                    {{"name", "none"}}})}},
       {{"id", "t2"}, {"agents", {{"k", 1}}}, {"assistants", json::array({{{"name", "x"}}})}}});
  stub.set_routes(json{{"/api/teams", answered(teams)},
                       {"/api/conversations/ok", answered({{"runtime", {{"state", "idle"}}}})}});
  const json data = diagnose_data(diagnose("teams summary", diagnose_env(stub)));
  EXPECT_EQ(data, json::array({{{"id", "t1"},
                                {"name", "One"},
                                {"members", json::array({{{"backend", "b"}, {"conv_state", "idle"}, {"conversation_id", "ok"}, {"name", "a"}, {"role", "lead"}},
                                                         {{"backend", nullptr}, {"conv_state", nullptr}, {"conversation_id", "missing"}, {"name", "gone"}, {"role", nullptr}},
                                                         {{"backend", nullptr}, {"conv_state", nullptr}, {"conversation_id", nullptr}, {"name", "none"}, {"role", nullptr}}})}},
                               {{"id", "t2"}, {"members", json::array()}, {"name", nullptr}}}));
  EXPECT_EQ(stub.requests().size(), 3u);
}

// ---------------------------------------------------------------- redaction

TEST(DiagnoseCli, RedactionOfWhatTheServerAnswers) {
  ApiStub stub;
  const json answer{
      {"API_KEY", "sk-1234567890"},
      {"apiKey", json::array({1, 2})},
      {"env", {{"A", "1"}, {"B", "2"}}},
      {"MyPassword", nullptr},
      {"refresh_token_x", 5},
      {"secretive", "\xc3\xa9t\xc3\xa9"},
      {"headers", json::object()},
      {"keep", "key sk-abc123,next sk-; Bearer abc.def/ghi)x bearer q\tz"},
      {"json_text", "{\"token\":\"abcdef\",\"inner\":\"[\\\"Bearer zz\\\"]\"}"},
      {"scalar_json", "\"sk-zz\""},
      {"unicode", "sk-ab\xe2\x80\x83rest"},
      {"number", 3},
      {"list", json::array({"Bearer x", true})}};
  stub.set_routes(json{{"/api/x", answered(answer)}});
  const auto r = diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\", \"reason\": \"token sk-meta\"}"));
  const json data = diagnose_data(r);
  const json expected{
      {"API_KEY", {{"chars", 13}, {"redacted", true}}},
      {"apiKey", {{"items", 2}, {"redacted", true}}},
      {"env", {{"keys", 2}, {"redacted", true}}},
      {"MyPassword", {{"redacted", true}}},
      {"refresh_token_x", {{"redacted", true}}},
      {"secretive", {{"chars", 3}, {"redacted", true}}},
      {"headers", {{"keys", 0}, {"redacted", true}}},
      {"keep", "key sk-REDACTED,next sk-REDACTED; Bearer REDACTED bearer REDACTED\tz"},
      {"json_text", "{\"inner\":\"[\\\"Bearer REDACTED\\\"]\",\"token\":{\"chars\":6,\"redacted\":true}}"},
      {"scalar_json", "\"sk-REDACTED\""},
      {"unicode", "sk-REDACTED\xe2\x80\x83rest"},
      {"number", 3},
      {"list", json::array({"Bearer REDACTED", true})}};
  EXPECT_EQ(data, expected);
  // Meta is never redacted.
  EXPECT_EQ(json::parse(r.out).at("meta").at("reason"), "token sk-meta");
}

TEST(DiagnoseCli, HttpGetTruncatesLargeAnswersAfterRedaction) {
  ApiStub stub;
  // A string of n bytes prints as n + 2 compact bytes.
  auto sized = [](std::size_t compact_bytes, std::string tail = "") {
    return std::string(compact_bytes - 2 - tail.size(), 'a') + tail;
  };
  stub.set_routes(json{{"/api/x", answered(sized(200000))}});
  EXPECT_EQ(diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}"))), sized(200000));

  stub.set_routes(json{{"/api/x", answered(sized(200001))}});
  json data = diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}")));
  EXPECT_EQ(data.at("truncated"), true);
  EXPECT_EQ(data.at("original_bytes"), 200001);
  EXPECT_EQ(data.at("limit_bytes"), 200000);
  EXPECT_EQ(data.at("preview").get<std::string>().size(), 200000u);

  // "é" straddles the cut: bytes 199999 and 200000 (0-based 199998, 199999 hold
  // its first byte and more).
  std::string straddle = "\"" + std::string(199998, 'a') + "\xc3\xa9" + "bb\"";
  stub.set_routes(json{{"/api/x", {{"status", 200}, {"body", "{\"success\":true,\"data\":" + straddle + "}"}}}});
  data = diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}")));
  const std::string preview = data.at("preview");
  EXPECT_TRUE(preview.ends_with("a\xef\xbf\xbd")) << preview.substr(preview.size() - 8);
}

// Text nested far past the record layer's depth limit, whoever wrote it,
// is redacted as text; structure that deep in an answer is refused as JSON.
std::string nested_brackets(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(DiagnoseCli, DeeplyNestedTextIsRedactedAsText) {
  // Short enough to print whole (answers past 200,000 bytes are cut).
  const std::string deep = nested_brackets(90000, "\"sk-abc\"");
  const std::string deep_redacted = nested_brackets(90000, "\"sk-REDACTED\"");
  ApiStub stub;
  stub.set_routes(json{{"/api/x", answered({{"content", deep}, {"role", "assistant"}})},
                       {"/api/deep", {{"status", 200}, {"body", "{\"success\":true,\"data\":" + deep + "}"}}}});
  EXPECT_EQ(diagnose_data(diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\"}"))),
            json({{"content", deep_redacted}, {"role", "assistant"}}));
  const auto refused = diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/deep\"}"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "DIAGNOSE_RESPONSE_JSON_INVALID command=\"diagnose http get\" path=\"/api/deep\": Kalvex backend returned "
            "invalid JSON\n");
  EXPECT_EQ(refused.out, "");
  // So is a payload that deep on standard input.
  const auto payload = diagnose("http get", diagnose_env(stub, "{\"path\": \"/api/x\", \"x\": " + deep + "}"));
  EXPECT_EQ(payload.status, 2);
  EXPECT_EQ(payload.err,
            "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose http get\" field=\"stdin\": invalid JSON payload on stdin\n");
}

// ---------------------------------------------------------------- log tail

class DiagnoseLogTree {
 public:
  fs::path dir() const { return tmp_.path() / "logs"; }
  fs::path write(const std::string& rel, const std::string& content, const std::string& mtime = "") {
    const fs::path p = dir() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (!mtime.empty()) {
      const std::string cmd = "touch -d '" + mtime + "' '" + p.string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return p;
  }

 private:
  TempDir tmp_;
};

testing::ProgramResult tail_of(const DiagnoseLogTree& tree, const json& payload, bool env_dir = true) {
  RunOptions o;
  o.clear_environment = true;
  o.env = {{"KALVEX_CONVERSATION_ID", "conv-7"}};
  if (env_dir) o.env["KALVEX_LOG_DIR"] = " " + tree.dir().string() + " ";
  o.stdin_text = payload.dump();
  return diagnose("logs tail", o);
}

TEST(DiagnoseCli, LogTailPicksTheNewestMainLog) {
  DiagnoseLogTree tree;
  tree.write("2025/03/04/2025-03-04.kalvexcore.log", "old day\n", "2025-03-04 12:00");
  const auto newer = tree.write("2025/03/05/2025-03-05.kalvexcore.log", "l1\r\nl2\n\nl4 sk-abc\r\n", "2025-03-05 12:00");
  tree.write("2025/03/05/2025-03-05.kalvexng.log", "engine\n", "2025-03-06 12:00");
  tree.write("kalvexcore.log", "undated\n", "2025-03-07 12:00");
  tree.write("kalvexng.log", "undated\n", "2025-03-07 12:00");
  auto r = tail_of(tree, json::object());
  const json data = diagnose_data(r);
  EXPECT_EQ(data.at("file"), newer.string());
  EXPECT_EQ(data.at("log_dir"), tree.dir().string());
  EXPECT_EQ(data.at("lines"), json::array({"l1", "l2", "", "l4 sk-REDACTED"}));
  EXPECT_EQ(data.at("filters"), json({{"conversation_id", nullptr}, {"errors_only", false}}));
  EXPECT_EQ(json::parse(r.out).at("meta"), json({{"schema_version", 1}}));

  // A directory named like a log is walked into; seven levels down is too deep.
  tree.write("a.kalvexcore.log/b/c/d/e/f/x.kalvexcore.log", "six\n", "2026-01-01 12:00");
  EXPECT_EQ(diagnose_data(tail_of(tree, json::object())).at("lines"), json::array({"six"}));
  tree.write("1/2/3/4/5/6/7/deep.kalvexcore.log", "seven\n", "2027-01-01 12:00");
  EXPECT_EQ(diagnose_data(tail_of(tree, json::object())).at("lines"), json::array({"six"}));

  // The payload's log_dir wins; a blank or non-string one falls back.
  DiagnoseLogTree other;
  other.write("x/y/z/2024-01-01.kalvexcore.log", "elsewhere\n");
  EXPECT_EQ(diagnose_data(tail_of(tree, {{"log_dir", other.dir().string()}})).at("lines"), json::array({"elsewhere"}));
  EXPECT_EQ(diagnose_data(tail_of(tree, {{"log_dir", "  "}})).at("lines"), json::array({"six"}));
  EXPECT_EQ(diagnose_data(tail_of(tree, {{"log_dir", 5}})).at("lines"), json::array({"six"}));
}

TEST(DiagnoseCli, LogTailFiltersAndCounts) {
  DiagnoseLogTree tree;
  std::string content;
  for (int i = 1; i <= 10; ++i) content += "line " + std::to_string(i) + (i % 3 == 0 ? " conv-7" : "") + "\n";
  content += "{\"level\":\"WARN\",\"conversation_id\":\"conv-7\",\"chars\":\"abcdef\",\"token\":\"abcdef\"}\n";
  content += "{\"level\":\"INFO\",\"conversation_id\":\"conv-7\"}\n";
  content += "a Panicked thing\n";
  tree.write("2025/01/01/2025-01-01.kalvexcore.log", content, "2025-01-01 12:00");

  EXPECT_EQ(diagnose_data(tail_of(tree, {{"lines", 3}})).at("lines"),
            json::array({"{\"chars\":\"abcdef\",\"conversation_id\":\"conv-7\",\"level\":\"WARN\",\"token\":{\"keys\":2,\"redacted\":true}}",
                         "{\"conversation_id\":\"conv-7\",\"level\":\"INFO\"}", "a Panicked thing"}));
  EXPECT_EQ(diagnose_data(tail_of(tree, {{"lines", 5000}})).at("lines").size(), 13u);
  const auto refused = tail_of(tree, {{"lines", 0}});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "DIAGNOSE_PAYLOAD_INVALID command=\"diagnose logs tail\" field=\"lines\": field must be a positive integer\n");

  const auto r = tail_of(tree, {{"conversation_id", "current"}, {"errors_only", true}});
  const json data = diagnose_data(r);
  EXPECT_EQ(data.at("lines").size(), 1u);
  EXPECT_NE(data.at("lines")[0].get<std::string>().find("WARN"), std::string::npos);
  EXPECT_EQ(data.at("filters"), json({{"conversation_id", "conv-7"}, {"errors_only", true}}));
  EXPECT_EQ(json::parse(r.out).at("meta"),
            json({{"resolved_selectors", {{"conversation_id", "conv-7"}}}, {"schema_version", 1}}));
  EXPECT_EQ(diagnose_data(tail_of(tree, {{"conversation_id", "conv-7"}, {"lines", 2}})).at("lines").size(), 2u);

  tree.write("2025/01/01/2025-01-02.kalvexcore.log", "");
  EXPECT_EQ(diagnose_data(tail_of(tree, json::object())).at("lines"), json::array());
}

TEST(DiagnoseCli, LogTailKeepsDeeplyNestedLinesAsText) {
  DiagnoseLogTree tree;
  const std::string deep = nested_brackets(200000, "\"Bearer abc\"");
  const std::string deep_redacted = nested_brackets(200000, "\"Bearer REDACTED\"");
  // One line that is itself JSON too deep to read, one whose message holds it.
  tree.write("2025/01/01/2025-01-01.kalvexcore.log",
             deep + "\n" + json{{"level", "INFO"}, {"message", deep}}.dump() + "\n", "2025-01-01 12:00");
  EXPECT_EQ(diagnose_data(tail_of(tree, json::object())).at("lines"),
            json::array({deep_redacted, json{{"level", "INFO"}, {"message", deep_redacted}}.dump()}));
}

TEST(DiagnoseCli, LogTailReadFailures) {
  DiagnoseLogTree tree;
  const auto bad = tree.write("2025/01/01/2025-01-01.kalvexcore.log", "ok\n\xff\xfe\n");
  auto r = tail_of(tree, json::object());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "DIAGNOSE_LOG_READ_FAILED command=\"diagnose logs tail\" path=\"" + bad.string() +
                       "\": failed to read log file\n");
  if (::geteuid() != 0) {
    fs::create_directories(tree.dir() / "locked" / "inner");
    ::chmod((tree.dir() / "locked").c_str(), 0);
    r = tail_of(tree, json::object());
    ::chmod((tree.dir() / "locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "DIAGNOSE_LOG_READ_FAILED command=\"diagnose logs tail\" path=\"" + tree.dir().string() +
                         "\": failed to read log directory\n");
  }
}

// ---------------------------------------------------------------- the built server

TEST(DiagnoseCli, AgainstTheBuiltServer) {
  TempDir data;
  auto server = testing::start_server({"--data-dir", (data.path() / "data").string(), "--local", "--port", "0"}, {});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  RunOptions o;
  o.clear_environment = true;
  o.env = {{"KALVEX_BASE_URL", "http://127.0.0.1:" + std::to_string(*port)}, {"KALVEX_CONVERSATION_ID", "c"}, {"KALVEX_USER_ID", "u"},
           {"KALVEX_LOG_DIR", (data.path() / "data" / "logs").string()}};
  const json health = diagnose_data(diagnose("health", o));
  EXPECT_TRUE(health.is_object());
  const json page = diagnose_data(diagnose("conversations list", o));
  EXPECT_TRUE(page.contains("items"));
  EXPECT_TRUE(diagnose_data(diagnose("providers summary", o)).is_array());
  // The server's own log under its data directory (written by a thread of
  // its own, so it may appear a little after the port).
  testing::ProgramResult tailed;
  for (int i = 0; i < 100; ++i) {
    tailed = diagnose("logs tail", o);
    if (tailed.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const json logs = diagnose_data(tailed);
  EXPECT_TRUE(logs.at("file").get<std::string>().ends_with(".kalvexcore.log")) << logs;
}

}  // namespace
}  // namespace kalvex::app
