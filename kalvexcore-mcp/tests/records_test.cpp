// The MCP server record: reading and writing the transport columns, rows to
// records to responses, the command-line normaliser, the error mapping, the
// detected-server entries and the ACP capability flags.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-mcp/sync_service.hpp"
#include "kalvexcore-mcp/types.hpp"

namespace kalvexcore_mcp {
namespace {

namespace api = kalvex::api;
using kalvex::json;
using Kind = McpError::Kind;

api::McpStdioTransport stdio(std::string command, std::vector<std::string> args = {},
                             std::map<std::string, std::string> env = {}) {
  return {std::move(command), std::move(args), std::move(env)};
}

kalvex::db::McpServerRow row(std::string type, std::string config) {
  kalvex::db::McpServerRow r;
  r.id = "mcp_1";
  r.name = "fs";
  r.transport_type = std::move(type);
  r.transport_config = std::move(config);
  r.last_test_status = "disconnected";
  r.created_at = 10;
  r.updated_at = 20;
  return r;
}

TEST(McpTransportColumns, ReadAsTheRecordsStoreThem) {
  struct Case {
    const char* type;
    const char* config;
    std::optional<McpServerTransport> want;
    std::optional<std::pair<Kind, std::string>> error;
  };
  const std::vector<Case> cases = {
      {"stdio", R"({"args":["a",1,null,"b"],"command":"npx","env":{"A":"1","N":2}})",
       stdio("npx", {"a", "b"}, {{"A", "1"}}), {}},
      {"stdio", R"({"command":""})", stdio(""), {}},
      {"sse", R"({"url":"http://h/sse","headers":"x"})", api::McpSseTransport{"http://h/sse", {}}, {}},
      {"http", R"({"url":"http://h","headers":{"K":"v","n":1}})", api::McpHttpTransport{"http://h", {{"K", "v"}}}, {}},
      {"stdio", "[]", {}, std::pair{Kind::InvalidTransport, std::string("stdio: missing command")}},
      {"sse", "{}", {}, std::pair{Kind::InvalidTransport, std::string("sse: missing url")}},
      {"http", R"({"url":3})", {}, std::pair{Kind::InvalidTransport, std::string("http: missing url")}},
      {"STDIO", R"({"command":"x"})", {}, std::pair{Kind::InvalidTransport, std::string("unknown transport type: STDIO")}},
      {"streamable_http", R"({"url":"u"})", {},
       std::pair{Kind::InvalidTransport, std::string("unknown transport type: streamable_http")}},
      {"stdio", "{not json", {}, std::pair{Kind::Json, std::string()}},
      {"stdio", R"({"command":"x"} trailing)", {}, std::pair{Kind::Json, std::string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    auto got = transport::from_db(c.type, c.config);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.error->first);
      if (!c.error->second.empty()) {
        EXPECT_EQ(got.error().text(), c.error->second);
      }
    }
  }
}

TEST(McpTransportColumns, AreOneSortedCompactTextPerTransport) {
  EXPECT_EQ(*transport::to_config_json(stdio("npx")), R"({"args":[],"command":"npx","env":{}})");
  EXPECT_EQ(*transport::to_config_json(stdio("npx", {"-y", "x"}, {{"Z", "1"}, {"A", "2"}})),
            R"({"args":["-y","x"],"command":"npx","env":{"A":"2","Z":"1"}})");
  EXPECT_EQ(*transport::to_config_json(api::McpSseTransport{"u", {}}), R"({"headers":{},"url":"u"})");
  EXPECT_EQ(*transport::to_config_json(api::McpHttpTransport{"u", {{"b", "2"}, {"a", "1"}}}),
            R"({"headers":{"a":"1","b":"2"},"url":"u"})");
  for (const McpServerTransport& t : {McpServerTransport(stdio("node", {"s.js"}, {{"K", "V"}})),
                                      McpServerTransport(api::McpSseTransport{"http://x/sse", {{"H", "1"}}}),
                                      McpServerTransport(api::McpHttpTransport{"http://x", {}})}) {
    EXPECT_EQ(*transport::from_db(transport::type_name(t), *transport::to_config_json(t)), t);
  }
}

TEST(McpServerRecord, ReadsToolsAndStatusAndAnswersWithoutEmptyKeys) {
  auto r = row("stdio", R"({"args":[],"command":"npx","env":{}})");
  r.tools = R"([{"name":"read","description":"d","input_schema":{"type":"object"},"extra":1},{"name":"w"}])";
  r.last_test_status = "connected";
  auto server = McpServer::from_row(r);
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_EQ(server->tools.size(), 2u);
  EXPECT_EQ(server->tools[0].input_schema, json({{"type", "object"}}));
  EXPECT_EQ(server->last_test_status, kalvex::McpServerStatus::Connected);

  // No tools, no description, connection or original text: those keys go.
  for (const char* tools : {"", "[]"}) {
    auto bare = row("sse", R"({"url":"u"})");
    bare.tools = tools;
    bare.last_test_status = "Connected";
    auto text = kalvex::to_json_text(std::move(*McpServer::from_row(bare)).into_response());
    EXPECT_EQ(text,
              R"({"id":"mcp_1","name":"fs","enabled":false,"transport":{"type":"sse","url":"u"},)"
              R"("last_test_status":"disconnected","builtin":false,"created_at":10,"updated_at":20})");
  }
  for (const char* status : {"error", "testing", "disconnected", "", "odd"}) {
    auto s = row("sse", R"({"url":"u"})");
    s.last_test_status = status;
    EXPECT_EQ(kalvex::enum_text(McpServer::from_row(s)->last_test_status),
              std::string(status) == "error" || std::string(status) == "testing" ? status : "disconnected");
  }
  auto bad_tools = row("sse", R"({"url":"u"})");
  bad_tools.tools = R"([{"description":"no name"}])";
  EXPECT_EQ(McpServer::from_row(bad_tools).error().kind(), Kind::Json);
}

TEST(NormalizeTransport, SplitsATypedCommandLineOfAKnownLauncherOnly) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::pair<std::string, std::vector<std::string>>> split;  // none: unchanged
  };
  const std::vector<Case> cases = {
      {"npx -y some-server", {}, std::pair{"npx", std::vector<std::string>{"-y", "some-server"}}},
      {"npx -y some-server", {"given"}, {}},
      {"uvx some-tool --port 8080", {}, std::pair{"uvx", std::vector<std::string>{"some-tool", "--port", "8080"}}},
      {"  python3\t-m  srv  ", {}, std::pair{"python3", std::vector<std::string>{"-m", "srv"}}},
      {"/usr/local/bin/npx some-tool", {}, {}},
      {"NPX -y some-tool", {}, {}},
      {"node \"my dir/s.js\" 'a b'", {}, std::pair{"node", std::vector<std::string>{"my dir/s.js", "a b"}}},
      {"node a\\ b", {}, std::pair{"node", std::vector<std::string>{"a b"}}},
      {"node \"\" x ''", {}, std::pair{"node", std::vector<std::string>{"x"}}},
      {"node 'a\\b' \"c\\\"d\"", {}, std::pair{"node", std::vector<std::string>{"a\\b", "c\"d"}}},
      {"\"npx\" -y pkg", {}, std::pair{"npx", std::vector<std::string>{"-y", "pkg"}}},
      {"'deno' run x", {}, std::pair{"deno", std::vector<std::string>{"run", "x"}}},
      {"node ''", {}, {}},  // one word after splitting
      {"   ", {}, {}},
      {"node", {}, {}},
      {"  node", {}, {}},
      {"mytool -x", {}, {}},
      {"npx\u00a0-y", {}, std::pair{"npx", std::vector<std::string>{"-y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = normalize_transport(stdio(c.command, c.args, {{"E", "1"}}));
    ASSERT_TRUE(got) << got.error().to_string();
    const auto& s = std::get<api::McpStdioTransport>(*got);
    if (c.split) {
      EXPECT_EQ(s.command, c.split->first);
      EXPECT_EQ(s.args, c.split->second);
    } else {
      EXPECT_EQ(s.command, c.command);
      EXPECT_EQ(s.args, c.args);
    }
    EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"E", "1"}}));
  }
  for (const char* open : {"npx \"unclosed", "npx 'unclosed", "npx \"ends in backslash\\"}) {
    SCOPED_TRACE(open);
    auto got = normalize_transport(stdio(open));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), McpError::invalid_transport("Unterminated quoted command string"));
  }
  const McpServerTransport sse = api::McpSseTransport{" npx -y x ", {{"h", "v"}}};
  EXPECT_EQ(*normalize_transport(sse), sse);
}

TEST(McpErrorMapping, KeepsClientTextsOnlyForTheClientsOwnMistakes) {
  struct Case {
    McpError error;
    std::uint16_t status;
    const char* code;
    const char* shown;
    const char* display;
  };
  const std::vector<Case> cases = {
      {McpError::not_found("mcp_9"), 404, "NOT_FOUND", "mcp_9", "MCP server not found: mcp_9"},
      {McpError::name_conflict("n"), 409, "CONFLICT", "n", "MCP server name conflict: n"},
      {McpError::invalid_edit("e"), 400, "BAD_REQUEST", "e", "Invalid MCP server edit: e"},
      {McpError::invalid_transport("stdio: missing command"), 400, "BAD_REQUEST", "stdio: missing command",
       "Invalid transport configuration: stdio: missing command"},
      {McpError::agent_not_installed("claude"), 400, "BAD_REQUEST", "claude", "Agent CLI not installed: claude"},
      {McpError::agent_operation("boom"), 500, "INTERNAL_ERROR", "Internal server error.", "Agent operation failed: boom"},
      {McpError::connection_test("x"), 502, "BAD_GATEWAY", "Upstream service unavailable.", "Connection test failed: x"},
      {McpError::oauth("o"), 500, "INTERNAL_ERROR", "Internal server error.", "OAuth error: o"},
      {McpError::oauth_invalid("Invalid auth URL: file:///x"), 400, "BAD_REQUEST",
       "OAuth error: Invalid auth URL: file:///x", "OAuth error: Invalid auth URL: file:///x"},
      {McpError::json("bad"), 500, "INTERNAL_ERROR", "Internal server error.", "JSON error: bad"},
      {McpError::database(kalvex::db::DbError::query("locked")), 500, "INTERNAL_ERROR", "Internal server error.",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.display) {
      EXPECT_EQ(c.error.to_string(), c.display);
    }
    const auto api_error = c.error.to_api_error();
    const auto body = json::parse(api_error.into_response().body);
    EXPECT_EQ(api_error.status(), c.status);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.shown);
  }
  const auto db = kalvex::db::DbError::query("locked");
  EXPECT_EQ(McpError::database(db).to_string(), db.message());
}

TEST(DetectedToResponse, ImportableWhenConnectedOrReportedConnected) {
  struct Case {
    std::optional<std::string> status;
    bool connected;
    bool importable;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, std::nullopt},
      {"\u2713 Connected", false, true, std::nullopt},
      {"  \u2714 Connected ", false, true, std::nullopt},
      {"connected", false, false, "connected"},
      {"\u2717 Failed to connect", false, false, "Failed to connect"},
      {"[x] Disabled ]", false, false, "x] Disabled ]"},
      {"\u2022 - ", false, false, ""},
      {std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("<none>"));
    auto entry = detected_to_response(DetectedServer{"fs", c.status, stdio("npx"), c.connected});
    EXPECT_EQ(entry.id, "detected_fs");
    EXPECT_EQ(entry.importable, c.importable);
    EXPECT_EQ(entry.import_skip_reason, c.reason);
    const auto text = kalvex::to_json_text(entry);
    EXPECT_TRUE(text.starts_with(R"({"id":"detected_fs","name":"fs","enabled":false,"transport":{"type":"stdio","command":"npx"},"last_test_status":"disconnected","builtin":false,"created_at":0,"updated_at":0,"importable":)"))
        << text;
  }
}

TEST(AcpMcpCapabilities, ReadFromTheFirstCapabilityMemberPresent) {
  using kalvexcore_ai_agent::factory::McpCapabilities;
  using kalvexcore_ai_agent::factory::parse_acp_mcp_capabilities;
  struct Case {
    json value;
    McpCapabilities want;
  };
  const std::vector<Case> cases = {
      {json::object(), {true, false, false}},
      {json(), {true, false, false}},
      {json::array(), {true, false, false}},
      {json("caps"), {true, false, false}},
      {json{{"mcpCapabilities", {{"http", true}}}}, {true, true, false}},
      {json{{"mcp_capabilities", {{"stdio", false}}}, {"mcpCapabilities", {{"stdio", true}}}}, {false, false, false}},
      {json{{"mcp", nullptr}}, {false, false, false}},
      {json{{"mcp", {{"sse", true}, {"stdio", false}}}}, {true, false, true}},
      {json{{"mcp", {{"http", "true"}, {"stdio", 1}}}}, {false, false, false}},
      {json{{"mcp", json::array()}}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_acp_mcp_capabilities(c.value), c.want);
  }
  EXPECT_EQ(parse_acp_mcp_capabilities(std::nullopt), (McpCapabilities{true, false, false}));
}

}  // namespace
}  // namespace kalvexcore_mcp
