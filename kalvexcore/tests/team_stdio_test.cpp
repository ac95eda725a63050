// `mcp-team-stdio`: the tool catalog, its argument decoding and the answer
// parsers in process; then the built program as an MCP server between a test
// that speaks line-delimited JSON-RPC on its standard streams and the
// scripted framed-TCP team tool server: handshake, default answers, the tool
// list and tool calls with every answer shape, concurrency and the ends of a
// session.
#include <gtest/gtest.h>

#include <algorithm>

#include "kalvex-mcp/manager.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore/cmd_team_stdio.hpp"
#include "mcp_helper_support.hpp"

namespace kalvex::app {
namespace {

using api::TeamToolName;
using testing::FramedFake;
using testing::InteractiveProgram;
using testing::StdioSession;
using testing::team_mcp_env;

// ---------------------------------------------------------------- the catalog

TEST(TeamStdioCatalog, TenToolsWithTheCatalogueTextsAndGeneratedSchemas) {
  const auto& tools = cmd_team_stdio::tool_router();
  ASSERT_EQ(tools.size(), 10u);
  const auto specs = api::tool_specs();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, kalvex::enum_text(specs[i].name));
    EXPECT_EQ(tools[i].description, specs[i].description);
    EXPECT_EQ(cmd_team_stdio::get_tool(tools[i].name), &tools[i]);
  }
  EXPECT_EQ(cmd_team_stdio::get_tool("team_spawn_agent")->description.size(), 1275u);
  EXPECT_EQ(cmd_team_stdio::get_tool("team_list_assistants")->description.size(), 349u);
  EXPECT_EQ(cmd_team_stdio::get_tool("team_describe_assistant")->description.size(), 448u);
  EXPECT_EQ(cmd_team_stdio::get_tool("team_nothing"), nullptr);
  EXPECT_EQ(cmd_team_stdio::get_tool("TEAM_MEMBERS"), nullptr);

  const json empty{{"type", "object"}, {"properties", json::object()}};
  EXPECT_EQ(cmd_team_stdio::get_tool("team_members")->input_schema, empty);
  EXPECT_EQ(cmd_team_stdio::get_tool("team_list_assistants")->input_schema, empty);
  const std::vector<std::pair<std::string, json>> required = {
      {"team_send_message", {"to", "message"}},      {"team_spawn_agent", {"name"}},
      {"team_task_create", {"subject"}},             {"team_task_update", {"task_id"}},
      {"team_rename_agent", {"slot_id", "new_name"}}, {"team_shutdown_agent", {"slot_id"}},
      {"team_describe_assistant", {"assistant_id"}}};
  for (const auto& [name, fields] : required) {
    SCOPED_TRACE(name);
    const json& schema = cmd_team_stdio::get_tool(name)->input_schema;
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_FALSE(schema.contains("title"));
    EXPECT_FALSE(schema.contains("$defs"));
    EXPECT_EQ(schema["required"], fields);
  }
  EXPECT_EQ(cmd_team_stdio::get_tool("team_spawn_agent")->input_schema,
            json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
              "additionalProperties":false,"required":["name"],"properties":{
              "name":{"type":"string","description":"Agent display name."},
              "assistant_id":{"type":["string","null"],"default":null,
                "description":"Assistant identifier from the available assistants catalog."}}})"));
  EXPECT_EQ(cmd_team_stdio::get_tool("team_task_list")->input_schema,
            json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
              "additionalProperties":false,"properties":{
              "owner":{"type":["string","null"],"default":null,
                "description":"Return only tasks owned by this exact agent slot_id."},
              "status":{"anyOf":[{"$ref":"#/$defs/TaskListStatusParam"},{"type":"null"}],
                "description":"Return only tasks with the requested status or statuses."},
              "include_deleted":{"type":["boolean","null"],"default":null,
                "description":"Include deleted tasks when status is omitted. Defaults server-side to true."},
              "limit":{"type":["integer","null"],"format":"int64","default":null,
                "description":"Maximum number of returned tasks. The TCP server validates and clamps."}},
              "$defs":{"TaskListStatusParam":{"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]}}})"));
  const json& send = cmd_team_stdio::get_tool("team_send_message")->input_schema;
  EXPECT_FALSE(send.contains("additionalProperties"));
  EXPECT_EQ(send["properties"]["files"],
            json::parse(R"({"type":"array","items":{"type":"string"},"default":[],
              "description":"Absolute attachment paths to forward to the target agent."})"));
}

TEST(TeamStdioCatalog, ArgumentsDecodeIntoTheForwardedObjectOrTheDecoderMessage) {
  struct Case {
    TeamToolName tool;
    std::string arguments;
    std::variant<json, std::string> expected;  // the forwarded object, or the message
  };
  const std::vector<Case> cases = {
      {TeamToolName::TaskList, "{}", json::object()},
      {TeamToolName::TaskList, R"({"limit":5})", json{{"limit", 5}}},
      {TeamToolName::TaskList, R"({"limit":-5,"owner":null})", json{{"limit", -5}}},
      {TeamToolName::TaskList, R"({"status":"pending"})", json{{"status", "pending"}}},
      {TeamToolName::TaskList, R"({"status":["pending","completed"]})", json{{"status", {"pending", "completed"}}}},
      {TeamToolName::TaskList, R"({"status":[]})", json{{"status", json::array()}}},
      {TeamToolName::TaskList, R"({"status":null,"include_deleted":false})", json{{"include_deleted", false}}},
      {TeamToolName::TaskList, R"({"status":1})",
       std::string("data did not match any variant of untagged enum TaskListStatusParam")},
      {TeamToolName::TaskList, R"({"status":[1]})",
       std::string("data did not match any variant of untagged enum TaskListStatusParam")},
      {TeamToolName::TaskList, R"({"owners":"x"})",
       std::string("unknown field `owners`, expected one of `owner`, `status`, `include_deleted`, `limit`")},
      {TeamToolName::TaskList, R"({"limit":10.0})", std::string("invalid type: floating point `10.0`, expected i64")},
      {TeamToolName::TaskList, R"({"limit":"10"})", std::string("invalid type: string \"10\", expected i64")},
      {TeamToolName::TaskList, R"({"limit":9223372036854775808})",
       std::string("invalid value: integer `9223372036854775808`, expected i64")},
      {TeamToolName::TaskList, R"({"include_deleted":"yes"})",
       std::string("invalid type: string \"yes\", expected a boolean")},
      {TeamToolName::TaskCreate, R"({"subject":"s","owners":"x"})",
       json{{"subject", "s"}, {"description", nullptr}, {"owner", nullptr}, {"blocked_by", nullptr}}},
      {TeamToolName::TaskCreate, R"({"subject":"s","blocked_by":["a",2]})",
       std::string("invalid type: integer `2`, expected a string")},
      {TeamToolName::TaskUpdate, R"({"task_id":"t","status":"anything"})",
       json{{"task_id", "t"}, {"status", "anything"}, {"description", nullptr}, {"owner", nullptr}, {"blocked_by", nullptr}}},
      {TeamToolName::SpawnAgent, R"({"name":"n","model":"m"})",
       std::string("unknown field `model`, expected `name` or `assistant_id`")},
      {TeamToolName::SpawnAgent, R"({"assistant_id":"a"})", std::string("missing field `name`")},
      {TeamToolName::SpawnAgent, R"({"name":"n"})", json{{"name", "n"}, {"assistant_id", nullptr}}},
      {TeamToolName::SpawnAgent, R"({"name":true})", std::string("invalid type: boolean `true`, expected a string")},
      {TeamToolName::SpawnAgent, R"({"name":null})", std::string("invalid type: null, expected a string")},
      {TeamToolName::SendMessage, R"({})", std::string("missing field `to`")},
      {TeamToolName::SendMessage, R"({"to":"a","message":"m","files":null})",
       std::string("invalid type: null, expected a sequence")},
      {TeamToolName::SendMessage, R"({"to":"a","message":"m","files":{}})",
       std::string("invalid type: map, expected a sequence")},
      {TeamToolName::SendMessage, R"({"to":"a","message":"m","cc":1})",
       json{{"to", "a"}, {"message", "m"}, {"files", json::array()}}},
      {TeamToolName::DescribeAssistant, R"({"assistant_id":"a","model":1})",
       std::string("unknown field `model`, expected `assistant_id` or `locale`")},
      {TeamToolName::DescribeAssistant, R"({"assistant_id":["a"]})",
       std::string("invalid type: sequence, expected a string")},
      {TeamToolName::RenameAgent, R"({"slot_id":"s","new_name":"n"})", json{{"slot_id", "s"}, {"new_name", "n"}}},
      {TeamToolName::ShutdownAgent, R"({"slot_id":"s"})", json{{"slot_id", "s"}, {"reason", nullptr}}},
      {TeamToolName::Members, R"({"anything":[1,2]})", json::object()},
      {TeamToolName::ListAssistants, R"({"x":null})", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kalvex::enum_text(c.tool)) + " " + c.arguments);
    const auto got = cmd_team_stdio::decode_arguments(c.tool, json::parse(c.arguments));
    if (const auto* object = std::get_if<json>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *object);
    } else {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(TeamStdioCatalog, TheFirstFaultInDocumentOrderIsReported) {
  const json arguments = json::parse(R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(cmd_team_stdio::decode_arguments(TeamToolName::SpawnAgent, arguments, {"zeta", "alpha"}).error(),
            "unknown field `zeta`, expected `name` or `assistant_id`");
  EXPECT_EQ(cmd_team_stdio::decode_arguments(TeamToolName::SpawnAgent, arguments).error(),
            "unknown field `alpha`, expected `name` or `assistant_id`");
}

// ---------------------------------------------------------------- the answer parsers

TEST(TeamStdioAnswers, ToolCallAnswersBecomeTextOrErrors) {
  struct Case {
    std::string name;
    std::string payload;
    json expected;  // the tool result
  };
  const auto remote = [](std::optional<json> upstream, std::optional<json> domain) {
    return cmd_team_stdio::tool_error(CliErrorKind::mcp_tool_remote_error, "local team tool returned an error",
                                      upstream, domain);
  };
  const json unexpected = cmd_team_stdio::tool_error(CliErrorKind::mcp_tool_response_unexpected,
                                                     "unexpected local team tool response", std::nullopt, std::nullopt);
  const std::vector<Case> cases = {
      {"a string result", R"({"jsonrpc":"2.0","id":2,"result":"plain"})", cmd_team_stdio::tool_success("plain")},
      {"text items joined, others skipped",
       R"({"id":2,"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"text":7},{"type":"text","text":"b"}]}})",
       cmd_team_stdio::tool_success("a\nb")},
      {"structured content of a success is dropped",
       R"({"id":2,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{"k":1}}})",
       cmd_team_stdio::tool_success("{}")},
      {"isError with a structured code",
       R"({"id":2,"result":{"isError":true,"content":[],"structuredContent":{"code":"permission_denied","message":"no"}}})",
       remote(std::nullopt, json("permission_denied"))},
      {"isError codes on the result itself",
       R"({"id":2,"result":{"isError":true,"upstreamCode":5,"errorCode":"e","structuredContent":{"x":1}}})",
       remote(json(5), json("e"))},
      {"isError that is not the boolean true is no error",
       R"({"id":2,"result":{"isError":"true","content":[{"type":"text","text":"t"}]}})", cmd_team_stdio::tool_success("t")},
      {"an error with data codes", R"({"id":2,"error":{"code":-32602,"message":"m","data":{"code":"c","domainCode":"d"}}})",
       remote(json(-32602), json("d"))},
      {"an error with a numeric errorCode", R"({"id":2,"error":{"code":-32602,"message":"m","data":{"errorCode":17}}})",
       remote(json(-32602), json(17))},
      {"an error with a refused token", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Authentication failed"}})",
       remote(json(-32600), std::nullopt)},
      {"error and result both", R"({"id":2,"result":"x","error":{"code":"E"}})", remote(json("E"), std::nullopt)},
      {"an empty content array", R"({"id":2,"result":{"content":[]}})", unexpected},
      {"an empty result object", R"({"id":2,"result":{}})", unexpected},
      {"no result and no error", R"({"id":2})", unexpected},
      {"not an object", R"([1])", unexpected},
      {"an empty payload", "", unexpected},
      {"not JSON", "{\"id\":", unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = cmd_team_stdio::tool_call_text(c.payload);
    const json result = text ? cmd_team_stdio::tool_success(*text) : cmd_team_stdio::tool_error_for(text.error());
    EXPECT_EQ(result, c.expected);
  }
}

TEST(TeamStdioAnswers, ToolListsReadBothSchemaSpellingsAndRefuseBadEntries) {
  const auto listed = cmd_team_stdio::parse_tools_list_response(
      R"({"id":2,"result":{"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"},"extra":1},
                                    {"name":"b","input_schema":{"type":"object","properties":{}}}]}})");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (json{{"name", "a"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}));
  EXPECT_EQ((*listed)[1], (json{{"name", "b"}, {"description", ""}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}));
  EXPECT_EQ(cmd_team_stdio::parse_tools_list_response(R"({"result":{"tools":[]}})").value(), std::vector<json>{});
  for (const std::string bad : {
           R"({"result":{"tools":[{"name":"a"}]}})",
           R"({"result":{"tools":[{"name":"a","description":null,"inputSchema":{}}]}})",
           R"({"result":{"tools":[{"name":"a","inputSchema":{},"input_schema":{}}]}})",
           R"({"result":{"tools":[{"name":"a","inputSchema":true}]}})",
           R"({"result":{"tools":[{"inputSchema":{}}]}})",
           R"({"result":{"tools":{}}})",
           R"({"result":{}})",
       }) {
    SCOPED_TRACE(bad);
    const auto got = cmd_team_stdio::parse_tools_list_response(bad);
    ASSERT_FALSE(got.has_value());
    const auto* boundary = std::get_if<CliBoundaryError>(&got.error());
    ASSERT_NE(boundary, nullptr);
    EXPECT_EQ(boundary->kind(), CliErrorKind::mcp_tool_response_unexpected);
  }
}

TEST(TeamStdioAnswers, TheProtocolVersionIsEchoedOnlyWhenKnown) {
  for (const std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    EXPECT_EQ(cmd_team_stdio::negotiate_protocol_version(json{{"protocolVersion", v}}), v);
  }
  EXPECT_EQ(cmd_team_stdio::negotiate_protocol_version(json{{"protocolVersion", "2099-01-01"}}), "2025-11-25");
  EXPECT_EQ(cmd_team_stdio::negotiate_protocol_version(json{{"protocolVersion", 5}}), "2025-11-25");
  EXPECT_EQ(cmd_team_stdio::negotiate_protocol_version(json::object()), "2025-11-25");
  const json info = cmd_team_stdio::server_info(json::object());
  EXPECT_EQ(info["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(info["serverInfo"]["name"], "kalvexcore");
  EXPECT_FALSE(info.contains("instructions"));
}

// ---------------------------------------------------------------- the program

TEST(TeamStdio, EnvironmentFailuresEndBeforeStandardInputIsRead) {
  InteractiveProgram::Options o;
  o.env = {{"TEAM_MCP_PORT", "+8080"}, {"TEAM_AGENT_SLOT_ID", "s"}};
  InteractiveProgram p({"mcp-team-stdio"}, o);  // standard input stays open: it is never read
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.err(), "MCP_ENV_MISSING subcommand=mcp-team-stdio env=TEAM_MCP_TOKEN: missing required environment variable\n");
  o.env = {{"TEAM_MCP_PORT", "65536"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}};
  InteractiveProgram q({"mcp-team-stdio"}, o);
  EXPECT_EQ(q.wait(), 2);
  EXPECT_EQ(q.err(), "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP helper port\n");
}

TEST(TeamStdio, AHandshakeThatNeverHappensFailsWithOne) {
  for (const std::string input : {"", "not json\n", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"}) {
    SCOPED_TRACE(input);
    InteractiveProgram::Options o;
    o.env = team_mcp_env(1);
    InteractiveProgram p({"mcp-team-stdio"}, o);
    p.write(input);
    p.close_stdin();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "MCP_STDIO_SERVE_FAILED subcommand=mcp-team-stdio: failed to start MCP stdio server\n");
  }
}

TEST(TeamStdio, HandshakeAndDefaultAnswersNeedNoToolServer) {
  const kalvex::testkit::ClosedPort closed;  // nothing can listen there meanwhile
  const int port = closed.port();
  StdioSession s(port);
  s.initialize("2025-06-18");
  const json other = s.request("initialize", json{{"protocolVersion", "1999-01-01"}});
  EXPECT_EQ(other["result"]["protocolVersion"], "2025-11-25");
  struct Case {
    std::string method;
    json result;  // or an error with the method as message
  };
  const std::vector<Case> cases = {
      {"ping", json::object()},
      {"completion/complete", json{{"completion", {{"values", json::array()}}}}},
      {"prompts/list", json{{"prompts", json::array()}}},
      {"resources/list", json{{"resources", json::array()}}},
      {"resources/templates/list", json{{"resourceTemplates", json::array()}}},
      {"prompts/get", nullptr},       {"resources/read", nullptr},   {"resources/subscribe", nullptr},
      {"resources/unsubscribe", nullptr}, {"logging/setLevel", nullptr}, {"tasks/get", nullptr},
      {"tasks/list", nullptr},        {"tasks/result", nullptr},     {"tasks/cancel", nullptr},
      {"frob/nothing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const json answer = s.request(c.method);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    if (c.result.is_null()) {
      EXPECT_EQ(answer["error"], (json{{"code", -32601}, {"message", c.method}}));
    } else {
      EXPECT_EQ(answer["result"], c.result);
    }
  }
  // The tool list needs the tool server, which is not there.
  EXPECT_EQ(s.request("tools/list")["error"], (json{{"code", -32603}, {"message", "failed to list local team tools"}}));
  // A call is still answered, as a tool error.
  const json call = s.call("team_members", json::object());
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["structuredContent"]["code"], "MCP_TCP_CONNECT_FAILED");
  s.program().close_stdin();
  EXPECT_EQ(s.program().wait(), 0);
  EXPECT_EQ(s.program().err(), "MCP_TCP_CONNECT_FAILED subcommand=mcp-team-stdio host=127.0.0.1 port=" +
                                   std::to_string(port) + ": failed to connect to local MCP TCP listener\n");
}

TEST(TeamStdio, ToolListsComeFromTheToolServerOnANewConnectionEachTime) {
  const json tools = json::parse(R"([{"name":"team_members","description":"d","inputSchema":{"type":"object"}},
                                     {"name":"team_x","input_schema":{"type":"object"},"other":1}])");
  FramedFake fake(json{{"tools/list", {{"result", {{"tools", tools}}}}}});
  StdioSession s(fake.port(), "");
  s.initialize();
  const json first = s.request("tools/list", json{{"cursor", "abc"}});
  EXPECT_EQ(first["result"], json::parse(R"({"tools":[
      {"name":"team_members","description":"d","inputSchema":{"type":"object"}},
      {"name":"team_x","description":"","inputSchema":{"type":"object"}}]})"));
  (void)s.request("tools/list");
  const auto frames = fake.wait_frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["payload"], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"","slot_id":"slot-1"}})");
  EXPECT_EQ(frames[1]["payload"], R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(frames[2]["conn"], 2);

  // A refused handshake stops before the list is asked for.
  fake.set_script(json{{"initialize", {{"error", {{"code", -32600}, {"message", "Authentication failed: invalid auth_token"}}}}}});
  EXPECT_EQ(s.request("tools/list")["error"], (json{{"code", -32603}, {"message", "failed to list local team tools"}}));
  EXPECT_EQ(fake.wait_frames(5).size(), 5u);
  EXPECT_EQ(fake.frames().back()["payload"],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"","slot_id":"slot-1"}})");
  for (const json& bad : {json::parse(R"({"tools/list":{"raw":""}})"),
                          json::parse(R"({"tools/list":{"result":{"tools":[{"name":"x"}]}}})")}) {
    fake.set_script(bad);
    EXPECT_EQ(s.request("tools/list")["error"]["code"], -32603);
  }
}

TEST(TeamStdio, ToolCallsForwardTheDecodedArgumentsAndTurnAnswersIntoResults) {
  FramedFake fake(json{{"tools/call", {{"result", {{"content", {{{"type", "text"}, {"text", "{\"ok\":true}"}}}}}}}}});
  StdioSession s(fake.port(), "tok-9");
  s.initialize();
  EXPECT_EQ(s.call("team_task_list", json::object())["result"], cmd_team_stdio::tool_success("{\"ok\":true}"));
  (void)s.call("team_task_list", json{{"limit", 5}});
  (void)s.call("team_task_create", json{{"subject", "s"}});
  (void)s.call("team_send_message", json{{"to", "lead"}, {"message", "hi"}});
  // Any catalogue name is forwarded; the tool server decides who may call it.
  (void)s.call("team_shutdown_agent", json{{"slot_id", "x"}});
  const auto frames = fake.wait_frames(10);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0]["payload"], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"tok-9","slot_id":"slot-1"}})");
  const std::vector<std::string> calls = {
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"team_task_list"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"limit":5},"name":"team_task_list"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"blocked_by":null,"description":null,"owner":null,"subject":"s"},"name":"team_task_create"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"files":[],"message":"hi","to":"lead"},"name":"team_send_message"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"reason":null,"slot_id":"x"},"name":"team_shutdown_agent"}})",
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(frames[2 * i + 1]["payload"], calls[i]);
    EXPECT_EQ(frames[2 * i + 1]["conn"], static_cast<int>(i + 1));
  }
  EXPECT_EQ(s.program().err(), "");
}

TEST(TeamStdio, CallsThatNeverReachTheToolServer) {
  FramedFake fake;
  StdioSession s(fake.port());
  s.initialize();
  const json decode = s.call("team_spawn_agent", json{{"name", "n"}, {"model", "m"}});
  EXPECT_EQ(decode["result"], json::parse(R"({"content":[{"type":"text",
      "text":"failed to deserialize parameters: unknown field `model`, expected `name` or `assistant_id`"}],"isError":true})"));
  EXPECT_EQ(s.call("team_spawn_agent", json::object())["result"]["content"][0]["text"],
            "failed to deserialize parameters: missing field `name`");
  // Document order: the first key written is the one reported.
  s.program().write(R"({"jsonrpc":"2.0","id":"doc","method":"tools/call",)"
                    R"("params":{"name":"team_describe_assistant","arguments":{"zzz":1,"aaa":2}}})"
                    "\n");
  EXPECT_EQ(s.await_answer("doc")["result"]["content"][0]["text"],
            "failed to deserialize parameters: unknown field `zzz`, expected `assistant_id` or `locale`");
  EXPECT_EQ(s.call("team_unknown", json::object())["error"], (json{{"code", -32602}, {"message", "tool not found"}}));
  EXPECT_EQ(s.request("tools/call", json{{"name", "team_members"}, {"task", {{"ttl", 1}}}})["error"],
            (json{{"code", -32602}, {"message", "Tool does not support task-based invocation"}}));
  EXPECT_EQ(s.request("tools/call", json{{"name", "team_unknown"}, {"task", json::object()}})["error"],
            (json{{"code", -32603}, {"message", "Task processing not implemented"}}));
  EXPECT_TRUE(fake.frames().empty());
}

TEST(TeamStdio, FailedExchangesAreToolErrorsWithALineOnStandardError) {
  struct Case {
    std::string name;
    json script;
    json structured;
    bool line;
  };
  const std::string read_failed = "failed to read MCP frame from TCP listener";
  const std::vector<Case> cases = {
      {"a refused token", json{{"tools/call", {{"error", {{"code", -32600}, {"message", "Authentication failed: invalid auth_token"}}}}}},
       json{{"code", "MCP_TOOL_REMOTE_ERROR"}, {"message", "local team tool returned an error"}, {"upstreamCode", -32600}},
       false},
      {"a domain error", json{{"tools/call", {{"result", {{"isError", true}, {"structuredContent", {{"code", "permission_denied"}}}}}}}},
       json{{"code", "MCP_TOOL_REMOTE_ERROR"}, {"message", "local team tool returned an error"}, {"domainCode", "permission_denied"}},
       false},
      {"a zero-length answer", json{{"tools/call", {{"raw", ""}}}},
       json{{"code", "MCP_TOOL_RESPONSE_UNEXPECTED"}, {"message", "unexpected local team tool response"}}, true},
      {"an oversized answer", json{{"tools/call", {{"announce", 10485761}}}},
       json{{"code", "MCP_TCP_READ_FAILED"}, {"message", read_failed}}, true},
      {"a close after the handshake", json{{"tools/call", {{"close", true}}}},
       json{{"code", "MCP_TCP_READ_FAILED"}, {"message", read_failed}}, true},
      {"an answer cut short", json{{"tools/call", {{"partial", 40}}}},
       json{{"code", "MCP_TCP_READ_FAILED"}, {"message", read_failed}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramedFake fake(c.script);
    StdioSession s(fake.port());
    s.initialize();
    const json result = s.call("team_members", json::object())["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"], c.structured);
    EXPECT_EQ(result["content"], (json{{{"type", "text"}, {"text", c.structured["message"]}}}));
    s.program().close_stdin();
    EXPECT_EQ(s.program().wait(), 0);
    const std::string code = c.structured["code"];
    EXPECT_EQ(s.program().err(),
              c.line ? code + " subcommand=mcp-team-stdio: " + c.structured["message"].get<std::string>() + "\n" : "");
  }
}

TEST(TeamStdio, ASlowCallDoesNotHoldUpAFastOne) {
  FramedFake fake(json{{"tools/call:team_members", {{"result", "slow"}, {"delay_ms", 1500}}},
                       {"tools/call:team_task_list", {{"result", "fast"}}}});
  StdioSession s(fake.port());
  s.initialize();
  s.send(json{{"jsonrpc", "2.0"}, {"id", 100}, {"method", "tools/call"}, {"params", {{"name", "team_members"}}}});
  s.send(json{{"jsonrpc", "2.0"}, {"id", 101}, {"method", "tools/call"}, {"params", {{"name", "team_task_list"}}}});
  const json first = s.next_answer();
  const json second = s.next_answer();
  EXPECT_EQ(first["id"], 101);
  EXPECT_EQ(first["result"], cmd_team_stdio::tool_success("fast"));
  EXPECT_EQ(second["id"], 100);
  EXPECT_EQ(second["result"], cmd_team_stdio::tool_success("slow"));
}

TEST(TeamStdio, AnswersInFlightAreWrittenBeforeTheSessionEnds) {
  FramedFake fake(json{{"tools/call", {{"result", "late"}, {"delay_ms", 500}}}});
  StdioSession s(fake.port());
  s.initialize();
  s.send(json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "team_members"}}}});
  s.program().close_stdin();
  EXPECT_EQ(s.program().wait(), 0);
  EXPECT_EQ(json::parse(s.program().out())["id"], 7);
  EXPECT_EQ(s.program().err(), "");
}

// The engine's own MCP client starts the command as one of its stdio servers.
TEST(TeamStdio, TheEnginesMcpClientListsAndCallsTheTeamTools) {
  FramedFake fake(json::parse(R"({
      "tools/list": {"result": {"tools": [{"name": "team_members", "description": "who", "inputSchema": {"type": "object"}}]}},
      "tools/call:team_members": {"result": {"content": [{"type": "text", "text": "{\"members\":[]}"}]}}})"));
  kalvex_config::McpServerConfig config;
  config.command = testing::program_path().string();
  config.args = std::vector<std::string>{"mcp-team-stdio"};
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : team_mcp_env(fake.port())) env[k] = *v;
  config.env = env;
  std::map<std::string, kalvex_config::McpServerConfig> servers{{"kalvexcore-team", config}};
  auto outcome = kalvex::testkit::run_coroutine(
      [&]() -> boost::asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        auto manager = co_await kalvex_mcp::McpManager::connect_all(servers);
        std::vector<std::string> names;
        for (const auto& [server, tool] : manager->all_tools()) names.push_back(server + "/" + tool->name);
        auto called = co_await manager->call_tool("kalvexcore-team", "team_members", json::object());
        std::string text = called && !called->content.empty()
                               ? std::get<kalvex_mcp::McpTextContent>(called->content[0]).text
                               : std::string("no answer");
        co_return std::pair{std::move(names), std::move(text)};
      }(),
      {.threads = 2});
  EXPECT_EQ(outcome.first, std::vector<std::string>{"kalvexcore-team/team_members"});
  EXPECT_EQ(outcome.second, "{\"members\":[]}");
}

}  // namespace
}  // namespace kalvex::app
