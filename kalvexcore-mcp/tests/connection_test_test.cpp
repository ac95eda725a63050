// The connection test: the protocol's messages, answers and result builders,
// and the stdio test against stand-in MCP servers written in sh (banners,
// notifications and requests of the server before the answer, errors, a
// server that exits or never answers), with the process table checked and
// the two diagnostic events read back.
#include <gtest/gtest.h>

#include <signal.h>

#include "agent_programs.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-mcp/connection_test/service.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/process_table.hpp"

namespace kalvexcore_mcp {
namespace {

namespace api = kalvex::api;
namespace protocol = connection_test::protocol;
using kalvex::json;
using testing::AgentPrograms;
using Code = api::McpConnectionTestErrorCode;
using std::chrono::milliseconds;

json as_json(const api::McpConnectionTestResult& r) { return json::parse(kalvex::to_json_text(r)); }

TEST(ConnectionTestProtocol, WritesTheThreeExactLines) {
  EXPECT_EQ(protocol::initialize_request(),
            R"j({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kalvexcore-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})j");
  EXPECT_EQ(protocol::initialized_notification(), R"j({"jsonrpc":"2.0","method":"notifications/initialized"})j");
  EXPECT_EQ(protocol::tools_list_request(), R"j({"jsonrpc":"2.0","id":2,"method":"tools/list"})j");
}

TEST(ConnectionTestProtocol, TakesOnlyAnswersWithAnId) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"j({"jsonrpc":"2.0","id":1,"result":{}})j", true},
      {R"j({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"m","data":1}})j", true},
      {R"j({"id":1,"result":{}})j", false},
      {R"j({"jsonrpc":"2.0","id":"1","result":{}})j", false},
      {R"j({"jsonrpc":"2.0","id":-1,"result":{}})j", false},
      {R"j({"jsonrpc":"2.0","id":1.5,"result":{}})j", false},
      {R"j({"jsonrpc":"2.0","method":"notifications/message"})j", false},
      {R"j({"jsonrpc":"2.0","id":9,"method":"ping"})j", false},
      {R"j({"jsonrpc":"2.0","id":null,"result":{}})j", false},
      {R"j({"jsonrpc":"2.0","id":1} x)j", false},
      {"server starting...", false},
  };
  for (const auto& [text, taken] : cases) EXPECT_EQ(protocol::read_answer(text).has_value(), taken) << text;
}

TEST(ConnectionTestProtocol, BuildsEveryResult) {
  EXPECT_EQ(as_json(protocol::success_result(json::parse(
                R"j({"tools":[{"name":"echo","description":"e","inputSchema":{"type":"object"},"x":1},["add",null]],"nextCursor":"n"})j"))),
            json::parse(R"j({"success":true,"tools":[{"name":"echo","description":"e","input_schema":{"type":"object"}},{"name":"add"}]})j"));
  for (const char* odd : {"null", R"j({"tools":[{"description":"no name"}]})j", R"j({"tools":{}})j", R"j({"x":1})j"})
    EXPECT_EQ(as_json(protocol::success_result(json::parse(odd))), json::parse(R"j({"success":true,"tools":[]})j")) << odd;
  EXPECT_EQ(as_json(protocol::success_result(std::nullopt)), json::parse(R"j({"success":true,"tools":[]})j"));
  EXPECT_EQ(as_json(protocol::timeout_result(milliseconds(30000))),
            json::parse(R"j({"success":false,"error":"Connection test timed out after 30s","code":"TIMEOUT","details":{"timeout_seconds":30}})j"));
  EXPECT_EQ(as_json(protocol::rpc_error_result("initialize", {-32602, "Unsupported protocol version"})),
            json::parse(R"j({"success":false,"error":"initialize error: Unsupported protocol version (code -32602)","code":"RPC_ERROR","details":{"method":"initialize","rpc_code":-32602}})j"));
  EXPECT_EQ(as_json(protocol::auth_result("Bearer realm=\"x\"")),
            json::parse(R"j({"success":false,"needs_auth":true,"auth_method":"oauth","www_authenticate":"Bearer realm=\"x\""})j"));
  EXPECT_EQ(as_json(protocol::auth_result("Basic realm=x"))["auth_method"], "basic");
  EXPECT_EQ(as_json(protocol::auth_result(std::nullopt)), json::parse(R"j({"success":false,"needs_auth":true})j"));
  EXPECT_EQ(as_json(protocol::auth_result("Bearer \x01")), json::parse(R"j({"success":false,"needs_auth":true})j"));

  const auto missing = protocol::spawn_error_result("uvx", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.code, Code::CommandNotFound);
  EXPECT_EQ(missing.details, json({{"command", "uvx"}, {"runtime", "uv"}}));
  EXPECT_EQ(*missing.error,
            "Command not found: uvx. Install uv, then restart Kalvex or configure this MCP server to use an absolute command path.");
  const auto denied = protocol::spawn_error_result("./s", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(*denied.error, "Permission denied: ./s");
  EXPECT_EQ(denied.details, json({{"command", "./s"}}));
  const auto other = protocol::spawn_error_result("npx", std::make_error_code(std::errc::io_error), "download failed");
  EXPECT_EQ(other.code, Code::CommandStartFailed);
  EXPECT_EQ(*other.error, "Failed to start 'npx': download failed");
}

TEST(ConnectionTestProtocol, NamesTheRuntimeOfAMissingCommand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uvx", "uv"},     {"/opt/bin/Python3", "python"}, {"C:\\tools\\npx.cmd", "node"}, {"python3.12", "generic"},
      {"bunx", "bun"},   {"deno", "deno"},              {"pnpx", "node"},                {"", "generic"},
      {"dir/", "generic"}, {"NODE.EXE", "node"},
  };
  for (const auto& [command, runtime] : cases) EXPECT_EQ(protocol::missing_command_runtime(command), runtime) << command;
  EXPECT_EQ(connection_test::runtime_resolution_error("Unsupported platform"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(connection_test::runtime_resolution_error("download failed: 404"), std::errc::io_error);
}

class StdioTests : public AgentPrograms {
 protected:
  // As the server does at start: a server that exits before reading makes
  // the write fail with EPIPE instead of a signal.
  StdioTests() { ::signal(SIGPIPE, SIG_IGN); }
  // A stand-in server: sh reading our lines and printing `answers`.
  std::string server(const std::string& name, const std::string& body) { return program(name, body).string(); }
  api::McpConnectionTestResult test(const std::string& command, milliseconds limit = milliseconds(10000),
                                    std::map<std::string, std::string> env = {}) {
    McpConnectionTestService service(nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(), limit);
    return run(service.test_connection_with_runtime_scope("srv", api::McpStdioTransport{command, {"--flag"}, env},
                                                          std::nullopt));
  }
};

constexpr const char* kInitAnswer = R"j({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})j";

TEST_F(StdioTests, ListsToolsPastBannersNotificationsAndRequestsOfTheServer) {
  const auto s = server("good", std::string("read init\necho 'starting up'\necho '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}'\n") +
                                    "echo '" + kInitAnswer + "'\nread note\nread list\n" +
                                    "printf '%s\\n%s\\n%s\\n' \"$init\" \"$note\" \"$list\" > '" + (dir / "lines").string() +
                                    "'\nprintf '%s' \"${JWT_SECRET-unset}\" > '" + (dir / "secret").string() + "'\n" +
                                    "echo '{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}'\n" +
                                    "echo '{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{}}'\n" +
                                    "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"echo\"}]}}'\n" +
                                    "sleep 30");
  env.set("JWT_SECRET", "server-secret");
  kalvex::testkit::LogCapture logs;
  const auto result = test(s, milliseconds(10000), {{"API_KEY", "sk-very-secret"}});
  EXPECT_EQ(as_json(result), json::parse(R"j({"success":true,"tools":[{"name":"echo"}]})j"));
  EXPECT_EQ(testing::read_file(dir / "lines"), protocol::initialize_request() + "\n" +
                                                   protocol::initialized_notification() + "\n" +
                                                   protocol::tools_list_request() + "\n");
  EXPECT_EQ(testing::read_file(dir / "secret"), "unset");
  EXPECT_EQ(calls("good"), (std::vector<testing::Argv>{{"--flag"}}));
  const auto start = logs.find("feedback.runtime.mcp_transport_start");
  const auto end = logs.find("feedback.runtime.mcp_transport_result");
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->target, "kalvexcore_feedback_diagnostics");
  EXPECT_EQ(start->fields, json({{"diagnostic_event", "feedback.runtime.mcp_transport_start"},
                                 {"mcp_server_id", "srv"},
                                 {"transport_type", "stdio"}}));
  EXPECT_EQ(end->level, kalvex::log::Level::warn);
  EXPECT_EQ(end->fields["status"], "success");
  EXPECT_EQ(end->fields["error_class"], "none");
  EXPECT_EQ(end->fields["tool_count"], 1);
  for (const auto& e : logs.events()) EXPECT_EQ(e.fields.dump().find("sk-very-secret"), std::string::npos) << e.message;

  // A last answer without its line feed is read once the output ends.
  const auto unterminated = server("unterminated", std::string("read l\necho '") + kInitAnswer +
                                                       "'\nread a\nread b\nprintf '%s' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}'");
  EXPECT_EQ(as_json(test(unterminated)), json::parse(R"j({"success":true,"tools":[]})j"));
}

TEST_F(StdioTests, EachFailureIsAResultWithItsStage) {
  struct Case {
    std::string label;
    std::string body;
    json want;
  };
  const std::vector<Case> cases = {
      {"exits after reading", "read l",
       json::parse(R"j({"success":false,"error":"initialize response: Server closed stdout before responding","code":"PROTOCOL_ERROR","details":{"stage":"initialize_response","transport":"stdio"}})j")},
      {"init error", "read l\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"Unsupported protocol version\"}}'",
       json::parse(R"j({"success":false,"error":"initialize error: Unsupported protocol version (code -32602)","code":"RPC_ERROR","details":{"method":"initialize","rpc_code":-32602}})j")},
      {"list error", std::string("read l\necho '") + kInitAnswer + "'\nread a\nread b\necho '{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}'",
       json::parse(R"j({"success":false,"error":"tools/list error: Method not found (code -32601)","code":"RPC_ERROR","details":{"method":"tools/list","rpc_code":-32601}})j")},
      {"exits after init", std::string("read l\necho '") + kInitAnswer + "'\nread a\nread b",
       json::parse(R"j({"success":false,"error":"tools/list response: Server closed stdout before responding","code":"PROTOCOL_ERROR","details":{"stage":"tools_list_response","transport":"stdio"}})j")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(as_json(test(server("s", c.body))), c.want);
  }
  const auto not_found = test("uvx");
  EXPECT_EQ(not_found.code, Code::CommandNotFound);
  EXPECT_EQ(not_found.details, json({{"command", "uvx"}, {"runtime", "uv"}}));
  const auto plain = dir.write("plain.sh", "echo hi");
  const auto denied = test(plain.string());
  EXPECT_EQ(denied.code, Code::CommandPermissionDenied);
  EXPECT_EQ(*denied.error, "Permission denied: " + plain.string());
}

// A tool schema nested deeper than any JSON is read here: the answer can
// never be read, so the test ends at once instead of at its limit, and the
// server (which would have gone on) is stopped.
TEST_F(StdioTests, AnAnswerNestedTooDeepIsAProtocolErrorAtOnce) {
  const std::string deep = "s='{}'\ni=0\nwhile [ $i -lt 1000 ]; do s=\"{\\\"items\\\":$s}\"; i=$((i+1)); done\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tools_list_response", std::string("read l\necho '") + kInitAnswer + "'\nread a\nread b\n" + deep +
                                  "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"deep\",\"inputSchema\":'\"$s\"'}]}}'\n"
                                  "sleep 30"},
      {"initialize_response", "read l\n" + deep + "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":'\"$s\"'}'\nsleep 30"},
  };
  for (const auto& [stage, body] : cases) {
    SCOPED_TRACE(stage);
    const auto result = test(server("deep", body), milliseconds(20000));
    EXPECT_EQ(result.code, Code::ProtocolError) << as_json(result);
    EXPECT_EQ(result.details, json({{"stage", stage}, {"transport", "stdio"}}));
    EXPECT_EQ(result.error, (stage == "initialize_response" ? "initialize" : "tools/list") +
                                std::string(" response: Invalid JSON-RPC response: nesting deeper than 256 levels"));
  }
}

TEST_F(StdioTests, ASilentServerTimesOutAndLeavesNoProcess) {
  kalvex_test::become_subreaper();
  // An answer without "jsonrpc" is never heard.
  const auto s = server("silent", "read l\necho '{\"id\":1,\"result\":{}}'\nsleep 30 &\nsleep 30");
  kalvex::testkit::LogCapture logs;
  EXPECT_EQ(as_json(test(s, milliseconds(1000))),
            json::parse(R"j({"success":false,"error":"Connection test timed out after 1s","code":"TIMEOUT","details":{"timeout_seconds":1}})j"));
  const auto left = kalvex_test::settle_descendants();
  EXPECT_TRUE(left.empty()) << kalvex_test::describe(left);
  EXPECT_EQ(logs.find("feedback.runtime.mcp_transport_result")->fields["error_class"], "timeout");
}

class CapturedEvents final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage message) override { messages.push_back(std::move(message)); }
  std::vector<kalvex::realtime::WebSocketMessage> messages;
};

TEST(ConnectionTestRuntime, ProgressGoesOutForTheTestsScope) {
  auto events = std::make_shared<CapturedEvents>();
  McpConnectionTestService service(events, kalvexcore_runtime::http_client::AsyncHttpClient(), milliseconds(1000));
  auto reporter = service.runtime_reporter("scope-1");
  kalvexcore_runtime::node_runtime::NodeRuntimeProgress step;
  step.message = "downloading";
  reporter(step);
  ASSERT_EQ(events->messages.size(), 1u);
  EXPECT_EQ(events->messages[0].name, "runtime.statusChanged");
  EXPECT_EQ(events->messages[0].data["scope"], json({{"kind", "mcp"}, {"id", "scope-1"}}));
  EXPECT_EQ(events->messages[0].data["resource"], "node");
}

}  // namespace
}  // namespace kalvexcore_mcp

namespace kalvexcore_mcp {
namespace {

// The scripted HTTP and SSE server of fixtures/mcp_http_fake.py, stopped
// with its group when the test ends.
class HttpPeer : public AgentPrograms {
 protected:
  void SetUp() override {
    namespace spawn = kalvexcore_runtime::spawn;
    spawn::Builder b("python3");
    b.args({std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-mcp/tests/fixtures/mcp_http_fake.py",
            (dir / "requests.jsonl").string(), (dir / "port").string()});
    b.stdin_mode(spawn::Stdio::Null).stdout_mode(spawn::Stdio::Null).stderr_mode(spawn::Stdio::Null);
    auto child = std::move(b).spawn(ctx_.get_executor());
    ASSERT_TRUE(child) << child.error().message();
    peer_.emplace(std::move(*child));
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    base_ = "http://127.0.0.1:" + testing::read_file(dir / "port");
  }
  api::McpConnectionTestResult test(const McpServerTransport& t, milliseconds limit = milliseconds(10000)) {
    McpConnectionTestService service(nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(), limit);
    return run(service.test_connection_with_runtime_scope("srv", t, std::nullopt));
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(testing::read_file(dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  boost::asio::io_context ctx_;
  std::optional<kalvexcore_runtime::spawn::Child> peer_;
  std::string base_;
};

const json kEchoTools = json::parse(
    R"j({"success":true,"tools":[{"name":"echo","description":"Echoes","input_schema":{"type":"object"}}]})j");

TEST_F(HttpPeer, StreamableHttpCarriesTheSessionAndReadsEitherBody) {
  EXPECT_EQ(as_json(test(api::McpHttpTransport{base_ + "/mcp", {{"X-Key", "k"}, {"Accept", "text/plain"}, {"Bad", "a\nb"}}})),
            kEchoTools);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["body"], protocol::initialize_request());
  EXPECT_FALSE(seen[0]["headers"].contains("mcp-session-id"));
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(seen[0]["headers"]["x-key"], "k");
  EXPECT_FALSE(seen[0]["headers"].contains("bad"));
  EXPECT_EQ(seen[1]["body"], protocol::initialized_notification());
  EXPECT_EQ(seen[1]["headers"]["mcp-session-id"], "session-1");
  EXPECT_EQ(seen[2]["headers"]["mcp-session-id"], "session-1");
  EXPECT_EQ(as_json(test(api::McpHttpTransport{base_ + "/mcp-sse-body", {}})), kEchoTools);
}

TEST_F(HttpPeer, HttpFailuresAreResults) {
  EXPECT_EQ(as_json(test(api::McpHttpTransport{base_ + "/auth", {}})),
            json::parse(R"j({"success":false,"needs_auth":true,"auth_method":"oauth","www_authenticate":"Bearer resource_metadata=\"x\""})j"));
  EXPECT_EQ(as_json(test(api::McpHttpTransport{base_ + "/forbidden", {}})),
            json::parse(R"j({"success":false,"error":"HTTP 403 Forbidden from server","code":"HTTP_ERROR","details":{"status":403}})j"));
  const auto accepted = test(api::McpHttpTransport{base_ + "/accepted", {}});
  EXPECT_EQ(accepted.code, Code::ProtocolError);
  EXPECT_TRUE(accepted.error->starts_with("Invalid JSON-RPC response: ")) << *accepted.error;
  const auto refused = test(api::McpHttpTransport{"http://127.0.0.1:9/mcp", {}});
  EXPECT_EQ(refused.code, Code::ConnectionFailed);
  EXPECT_EQ(refused.details, json({{"transport", "http"}}));
  EXPECT_TRUE(refused.error->starts_with("Connection failed: ")) << *refused.error;
}

TEST_F(HttpPeer, EveryRequestFollowsUpToTenRedirects) {
  // A 307 keeps the method and the body of each post.
  EXPECT_EQ(as_json(test(api::McpHttpTransport{base_ + "/moved?status=307&to=/mcp", {{"X-Key", "k"}}})), kEchoTools);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(seen[i]["path"], "/moved?status=307&to=/mcp");
    EXPECT_EQ(seen[i + 1]["path"], "/mcp");
    EXPECT_EQ(seen[i + 1]["method"], "POST");
    EXPECT_EQ(seen[i + 1]["body"], seen[i]["body"]);
    EXPECT_EQ(seen[i + 1]["headers"]["x-key"], "k");
  }
  EXPECT_EQ(seen[5]["headers"]["mcp-session-id"], "session-1");

  // The stream opens at the redirect's target; the endpoint is read against
  // the configured URL, whose origin it shares.
  std::filesystem::remove(dir / "requests.jsonl");
  EXPECT_EQ(as_json(test(api::McpSseTransport{base_ + "/moved?to=/sse", {}})), kEchoTools);
  seen = requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1]["path"], "/sse");
  EXPECT_EQ(seen[2]["path"], "/messages?sessionId=42");

  std::filesystem::remove(dir / "requests.jsonl");
  for (const McpServerTransport& t : {McpServerTransport(api::McpHttpTransport{base_ + "/loop", {}}),
                                      McpServerTransport(api::McpSseTransport{base_ + "/loop", {}})}) {
    const auto looped = test(t);
    EXPECT_EQ(looped.code, Code::ConnectionFailed);
    EXPECT_TRUE(looped.error->starts_with("Connection failed: ")) << *looped.error;
  }
  seen = requests();
  ASSERT_EQ(seen.size(), 22u);  // each: the first request and ten redirects
  EXPECT_EQ(seen[0]["method"], "POST");
}

TEST_F(HttpPeer, SseFindsItsEndpointOnTheStreamEvenOneByteAtATime) {
  for (const char* path : {"/sse", "/sse-bytes"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(as_json(test(api::McpSseTransport{base_ + path, {{"Accept", "application/json"}}})), kEchoTools);
  }
  const auto seen = requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(seen[1]["path"], "/messages?sessionId=42");
  EXPECT_EQ(seen[1]["headers"]["content-type"], "application/json");
}

TEST_F(HttpPeer, SseRefusesAnotherOriginAndTimesOutWithoutAnEndpoint) {
  const auto elsewhere = test(api::McpSseTransport{base_ + "/sse-elsewhere", {{"Authorization", "Bearer secret"}}});
  EXPECT_EQ(elsewhere.code, Code::ProtocolError);
  EXPECT_EQ(elsewhere.details, json({{"stage", "endpoint"}, {"transport", "sse"}}));
  EXPECT_EQ(*elsewhere.error, "SSE endpoint is on another origin: http://127.0.0.2:9/messages?sessionId=42");
  EXPECT_EQ(as_json(test(api::McpSseTransport{base_ + "/sse-silent", {}}, milliseconds(1000))),
            json::parse(R"j({"success":false,"error":"Connection test timed out after 1s","code":"TIMEOUT","details":{"timeout_seconds":1}})j"));
  EXPECT_EQ(connection_test::resolve_endpoint_url("http://h:1/mcp/sse", "messages").value(), "http://h:1/mcp/messages");
  EXPECT_EQ(connection_test::resolve_endpoint_url("http://h:1/sse?x=1", "/m?s=2").value(), "http://h:1/m?s=2");
  EXPECT_TRUE(connection_test::resolve_endpoint_url("not a url", "/m").error().starts_with("Invalid base URL: "));
}

}  // namespace
}  // namespace kalvexcore_mcp
