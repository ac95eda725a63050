// The team tool server through its real sockets (framed TCP and the HTTP
// form), the tool dispatch on a real roster and task board, the error
// mapping and the argument records' texts.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "kalvexcore-team/error.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"
#include "kalvexcore-team/mcp/server.hpp"
#include "kalvexcore-team/runtime_tools.hpp"
#include "kalvexcore-team/tool_executor.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kalvex::json;
using kalvex::api::TeamToolErrorCode;
using testing::member;
using testing::run_coroutine;
using testing::TeamDb;

const std::string kToken = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";

// The service side the tools reach: records calls, answers what a test sets.
class FakeToolService final : public TeamToolService {
 public:
  Result<AgentMessageQueueResult> send_agent_message_from_agent(std::string, std::string from, std::string to,
                                                                std::string message,
                                                                std::optional<std::vector<std::string>>) override {
    std::lock_guard lock(mu);
    sent.push_back(from + ">" + to + ":" + message);
    AgentMessageQueueResult r;
    r.target.slot_id = to;
    co_return r;
  }
  Result<void> wake_leader_after_recovery_message(std::string, std::string, WorkSource) override {
    co_return TeamResult<void>{};
  }
  Result<void> shutdown_agent_in_session(std::string, std::string, std::string, std::optional<std::string>) override {
    co_return TeamResult<void>{};
  }
  std::optional<std::string> get_session_user_id(const std::string&) const override { return "user-1"; }
  Result<void> remove_agent(std::string, std::string, std::string slot) override {
    std::lock_guard lock(mu);
    removed.push_back(slot);
    co_return TeamResult<void>{};
  }
  Result<void> rename_agent(std::string, std::string, std::string, std::string) override {
    co_return TeamResult<void>{};
  }
  Result<std::vector<AvailableAssistant>> list_team_selectable_assistants() override {
    co_return std::vector<AvailableAssistant>{{"word-creator", "Word", "claude", "Writes", {"docx"}}};
  }
  Result<std::string> describe_assistant(std::string id, std::string) override {
    co_return std::unexpected(TeamError::invalid_request("Preset assistant not found: " + id));
  }
  Result<TeamAgent> spawn_agent_in_session(std::string team_id, std::string, std::string, std::string) override {
    co_return std::unexpected(TeamError::session_not_found(team_id));
  }
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> removed;
};

struct ToolFixture : ::testing::Test {
  TeamDb db;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> bus = std::make_shared<testing::RecordingBroadcaster>();
  std::shared_ptr<TeammateManager> roster = std::make_shared<TeammateManager>(
      "team-1",
      std::vector<TeamAgent>{member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)},
      std::make_shared<Mailbox>(db.repo), std::make_shared<TaskBoard>(db.repo), bus);
  std::shared_ptr<FakeToolService> service = std::make_shared<FakeToolService>();

  ToolCallInputs as(std::string slot, TeammateRole role) {
    return ToolCallInputs{roster, service, "team-1", std::move(slot), role, TeamToolOptions{std::chrono::milliseconds(1)}};
  }
  std::expected<std::string, ToolCallError> call(std::string tool, json args, std::string slot = "lead",
                                                 TeammateRole role = TeammateRole::Lead) {
    std::expected<std::string, ToolCallError> out;
    run_coroutine([&]() -> asio::awaitable<void> {
      out = co_await mcp::dispatch_tool(as(slot, role), tool, std::move(args));
    }());
    return out;
  }
};

// ---------------------------------------------------------------------------
// A live server on a thread of its own; clients speak to it blocking.

struct ServerFixture : ToolFixture {
  asio::io_context server_ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(server_ctx);
  std::thread runner;
  std::shared_ptr<mcp::TeamMcpServer> server;
  asio::io_context client_ctx;

  void SetUp() override {
    mcp::TeamMcpServerStart start{server_ctx.get_executor(), "team-1", kToken, roster, service, std::nullopt, {}};
    auto started = mcp::TeamMcpServer::start_with_prompt_dump(std::move(start));
    ASSERT_TRUE(started) << started.error();
    server = *started;
    runner = std::thread([this] { server_ctx.run(); });
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    work.reset();
    server_ctx.stop();
    if (runner.joinable()) runner.join();
  }

  tcp::socket connect(std::uint16_t port) {
    tcp::socket s(client_ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }
  static void send_frame(tcp::socket& s, std::string_view payload) {
    asio::write(s, asio::buffer(mcp::encode_frame(payload)));
  }
  // The next response, or none when the server closed the connection.
  static std::optional<json> next(tcp::socket& s) {
    unsigned char prefix[4];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(prefix), ec);
    if (ec) return std::nullopt;
    const std::size_t n = (std::size_t{prefix[0]} << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
    std::string body(n, '\0');
    asio::read(s, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return json::parse(body);
  }
  static json rpc(tcp::socket& s, const json& request) {
    send_frame(s, request.dump());
    auto r = next(s);
    EXPECT_TRUE(r.has_value());
    return r.value_or(json());
  }
  static json init(std::uint64_t id, const std::string& slot, const std::string& token = kToken) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", {{"auth_token", token}, {"slot_id", slot}}}};
  }
  std::string http(std::string_view request, std::size_t split = 0) {
    auto s = connect(server->http_port());
    if (split) {
      asio::write(s, asio::buffer(request.substr(0, split)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(s, asio::buffer(request.substr(split)));
    } else {
      asio::write(s, asio::buffer(request));
    }
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  static std::string post(const std::string& body, const std::string& headers) {
    return "POST /mcp HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

TEST_F(ServerFixture, FramedHandshakeAndProtocolFaultsTable) {
  auto s = connect(server->tcp_port());
  // Without an id nothing is answered and nothing changes.
  json no_id = init(0, "lead");
  no_id.erase("id");
  send_frame(s, no_id.dump());
  // Before the handshake.
  auto early = rpc(s, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  EXPECT_EQ(early.dump(), R"({"error":{"code":-32600,"message":"Expected 'initialize' as first request"},"id":1,"jsonrpc":"2.0"})");
  // The snake_case key decides even when null.
  auto wrong = rpc(s, json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"},
                           {"params", {{"auth_token", nullptr}, {"authToken", kToken}}}});
  EXPECT_EQ(wrong["error"]["message"], "Authentication failed: invalid auth_token");
  EXPECT_EQ(rpc(s, init(3, "m1", "x" + kToken.substr(1)))["error"]["code"], -32600);
  auto ok = rpc(s, init(4, "m1"));
  EXPECT_EQ(ok.dump(), R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kalvexcore-team-mcp","version":"1.0.0"}}})");

  struct Case {
    json request;
    std::string expected;  // the whole response, compact
  };
  const Case cases[] = {
      {init(5, "lead"), R"({"error":{"code":-32601,"message":"Unknown method: initialize"},"id":5,"jsonrpc":"2.0"})"},
      {json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "notifications/initialized"}}, R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}},
       R"({"error":{"code":-32602,"message":"Missing params for tools/call"},"id":7,"jsonrpc":"2.0"})"},
      {json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/call"}, {"params", {{"name", 3}}}},
       R"({"error":{"code":-32602,"message":"Missing 'name' in tools/call params"},"id":8,"jsonrpc":"2.0"})"},
      {json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "resources/list"}},
       R"({"error":{"code":-32601,"message":"Unknown method: resources/list"},"id":9,"jsonrpc":"2.0"})"},
      {json{{"jsonrpc", "2.0"}, {"id", 10}, {"method", "tools/call"}, {"params", {{"name", "team_foo"}}}},
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: team_foo","type":"text"}],"isError":true,"structuredContent":{"code":"unknown_tool","message":"Unknown tool: team_foo"}}})"},
      // Teammate: the lead-only tool is refused before its arguments are read.
      {json{{"jsonrpc", "2.0"}, {"id", 11}, {"method", "tools/call"}, {"params", {{"name", "team_rename_agent"}}}},
       R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"Only Lead can use team_rename_agent","type":"text"}],"isError":true,"structuredContent":{"code":"permission_denied","message":"Only Lead can use team_rename_agent"}}})"},
      // Arguments absent: an empty object; null: null (which the record refuses).
      {json{{"jsonrpc", "2.0"}, {"id", 12}, {"method", "tools/call"}, {"params", {{"name", "team_task_list"}}}},
       R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"},
      {json{{"jsonrpc", "2.0"}, {"id", 13}, {"method", "tools/call"}, {"params", {{"name", "team_task_list"}, {"arguments", nullptr}}}},
       R"({"id":13,"jsonrpc":"2.0","result":{"content":[{"text":"Invalid params: invalid type: null, expected struct TaskListInput","type":"text"}],"isError":true,"structuredContent":{"code":"schema_validation_failed","message":"Invalid params: invalid type: null, expected struct TaskListInput"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(rpc(s, c.request).dump(), c.expected);
  }
  // The slot stays the first one: a teammate's list of seven.
  auto listed = rpc(s, json{{"jsonrpc", "2.0"}, {"id", 14}, {"method", "tools/list"}});
  ASSERT_EQ(listed["result"]["tools"].size(), 7u);
  EXPECT_TRUE(listed["result"]["tools"][0].contains("input_schema"));
  EXPECT_TRUE(listed["result"]["tools"][0].contains("cli_command"));
}

TEST_F(ServerFixture, FrameLimitIsTenMebibytesAndMalformedInputClosesTheConnection) {
  // Exactly the limit is read (and, being no JSON, closes the connection
  // without an answer); one byte more closes it before the payload.
  for (std::size_t n : {std::size_t{10485760}, std::size_t{10485761}}) {
    SCOPED_TRACE(n);
    auto s = connect(server->tcp_port());
    const std::string prefix{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                             static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    asio::write(s, asio::buffer(prefix));
    if (n == 10485760) {
      // A request of the limit's size that is a valid initialize, padded with blanks.
      std::string body = init(1, "lead").dump();
      body.resize(n, ' ');
      asio::write(s, asio::buffer(body));
      auto r = next(s);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["id"], 1);
    } else {
      EXPECT_FALSE(next(s));
    }
  }
  for (const char* payload : {"", "{", R"({"jsonrpc":"2.0","id":"abc","method":"initialize"})",
                              R"({"jsonrpc":"2.0","id":-1,"method":"initialize"})",
                              R"({"jsonrpc":"2.0","id":1,"method":"initialize","method":"x"})",
                              R"(["2.0",1,"initialize"])"}) {
    SCOPED_TRACE(payload);
    auto s = connect(server->tcp_port());
    send_frame(s, payload);
    EXPECT_FALSE(next(s));
  }
  // The positional form with all four values reads.
  auto s = connect(server->tcp_port());
  send_frame(s, json::array({"2.0", 5, "initialize", json{{"auth_token", kToken}}}).dump());
  auto r = next(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r).contains("result"));
}

TEST_F(ServerFixture, HttpFormAnswersWithItsFixedBytes) {
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  EXPECT_EQ(http(post("not json", auth)), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(http(post(R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", auth)),
            "HTTP/1.1 204 No Content\r\n\r\n");
  const auto body_of = [](const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(answer.size() - at - 4) + "\r\n\r\n"));
    return answer.substr(at + 4);
  };
  struct Case {
    std::string headers;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      // The token before the method.
      {"", R"({"id":"a","method":"no/such"})",
       R"({"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"},"id":"a","jsonrpc":"2.0"})"},
      {"authorization: bearer " + kToken + "\r\n", R"({"method":"initialize"})",
       R"({"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"},"id":null,"jsonrpc":"2.0"})"},
      {"Authorization: Basic x\r\nAuthorization: Bearer " + kToken + "\r\n", R"({"id":2,"method":"initialize"})",
       R"({"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"},"id":2,"jsonrpc":"2.0"})"},
      {"AUTHORIZATION: Bearer " + kToken + "\r\n", R"({"id":3,"method":"no/such"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {auth, R"({"id":4,"method":"tools/call"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":true,"structuredContent":{"code":"unknown_tool","message":"Unknown tool: "}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.body);
    EXPECT_EQ(body_of(http(post(c.body, c.headers))), c.expected);
  }
  // Without a slot the caller is a teammate; the HTTP form lists MCP entries.
  auto listed = json::parse(body_of(http(post(R"({"method":"tools/list"})", auth))));
  ASSERT_EQ(listed["result"]["tools"].size(), 7u);
  EXPECT_EQ(listed["result"]["tools"][0].size(), 3u);
  EXPECT_TRUE(listed["result"]["tools"][0].contains("inputSchema"));
  auto lead = json::parse(body_of(http(post(R"({"method":"tools/list"})", auth + "X-Slot-Id:  lead \r\n"))));
  EXPECT_EQ(lead["result"]["tools"].size(), 10u);
  // A request whose body arrives in a second segment, and one over 64 KiB.
  const std::string call = R"({"id":9,"method":"tools/call","params":{"name":"team_members"}})";
  const std::string split = post(call, auth);
  auto members = json::parse(body_of(http(split, split.size() - call.size())));
  EXPECT_EQ(members["result"]["content"][0]["type"], "text");
  auto roster = json::parse(members["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(roster[0]["slot_id"], "lead");
  std::string big = R"({"id":10,"method":"tools/call","params":{"name":"team_members","arguments":{"pad":")" +
                    std::string(200000, 'x') + R"("}}})";
  EXPECT_EQ(json::parse(body_of(http(post(big, auth))))["id"], 10);
  // A second blank line ends the body.
  EXPECT_EQ(json::parse(body_of(http(post(R"({"id":11,"method":"initialize"})", auth) + "\r\n\r\ntrailing")))["id"], 11);
}

TEST_F(ServerFixture, StopEndsBothListenersButNotOpenConnections) {
  auto open = connect(server->tcp_port());
  EXPECT_TRUE(rpc(open, init(1, "lead")).contains("result"));
  const auto tcp_port = server->tcp_port();
  const auto http_port = server->http_port();
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto port : {tcp_port, http_port}) {
    tcp::socket s(client_ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << port;
  }
  EXPECT_EQ(rpc(open, json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}})["result"]["tools"].size(), 10u);
}

// ---------------------------------------------------------------------------
// Tools on a real roster and board.

TEST_F(ToolFixture, TwoConcurrentCreatesBlockedByOneTaskBothLand) {
  auto first = call("team_task_create", json{{"subject", "base"}});
  ASSERT_TRUE(first) << first.error().message;
  const std::string base = json::parse(*first)["task"]["task_id"];
  asio::io_context ctx;
  std::vector<std::future<std::expected<std::string, ToolCallError>>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(asio::co_spawn(ctx,
                                   mcp::dispatch_tool(as("m1", TeammateRole::Teammate), "team_task_create",
                                                      json{{"subject", "dep " + std::to_string(i)}, {"blocked_by", {base}}}),
                                   asio::use_future));
  }
  std::thread helper([&] { ctx.run(); });
  ctx.run();
  helper.join();
  std::vector<std::string> ids;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back(json::parse(*r)["task"]["task_id"]);
  }
  auto listed = call("team_task_list", json::object());
  ASSERT_TRUE(listed);
  auto rows = json::parse(*listed);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], base);
  std::vector<std::string> blocks = rows[0]["blocks"];
  std::sort(blocks.begin(), blocks.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(blocks, ids);
}

TEST_F(ToolFixture, TaskBoardToolsFiltersAndTexts) {
  auto created = call("team_task_create", json{{"subject", "a"}, {"owner", "m1"}, {"extra", 1}});
  ASSERT_TRUE(created);
  auto task = json::parse(*created);
  EXPECT_EQ(task["status"], "ok");
  EXPECT_EQ(task["task"].size(), 5u);  // blocked_by, owner, status, subject, task_id
  const std::string id = task["task"]["task_id"];
  EXPECT_TRUE(created->starts_with("{\n  \"status\": \"ok\",\n  \"task\": {\n    \"blocked_by\": [],"));
  ASSERT_TRUE(call("team_task_create", json{{"subject", "b"}}));
  // An unknown status leaves the task as it was; deleted keeps it on the board.
  auto same = call("team_task_update", json{{"task_id", id}, {"status", "Done"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(json::parse(*same)["task"]["status"], "pending");
  ASSERT_TRUE(call("team_task_update", json{{"task_id", id}, {"status", "deleted"}}));
  struct Case {
    json args;
    std::vector<std::string> subjects;
    std::string failure;
  };
  const Case cases[] = {
      {json::object(), {"a", "b"}, ""},
      {json{{"include_deleted", false}}, {"b"}, ""},
      {json{{"status", "deleted"}, {"include_deleted", false}}, {"a"}, ""},
      {json{{"status", json::array({"pending", "deleted"})}, {"limit", 1}}, {"a"}, ""},
      {json{{"owner", "m1"}}, {"a"}, ""},
      {json{{"owner", "M1"}}, {}, ""},
      {json{{"limit", 500}}, {"a", "b"}, ""},
      {json{{"limit", 0}}, {}, "Invalid params: limit must be greater than 0"},
      {json{{"limit", -1}}, {}, "Invalid params: limit must be greater than 0"},
      {json{{"status", "Pending"}}, {}, "Invalid params: unsupported task status 'Pending'"},
      {json{{"status", json::array()}}, {}, "Invalid params: status must not be empty"},
      {json{{"status", 3}}, {}, "Invalid params: data did not match any variant of untagged enum TaskListStatusInput"},
      {json{{"mine", true}}, {},
       "Invalid params: unknown field `mine`, expected one of `owner`, `status`, `include_deleted`, `limit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call("team_task_list", c.args, "m1", TeammateRole::Teammate);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> subjects;
    for (const auto& row : json::parse(*r)) subjects.push_back(row["subject"]);
    EXPECT_EQ(subjects, c.subjects);
  }
  auto missing = call("team_task_update", json{{"task_id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Task not found: nope");
  auto blocked = call("team_task_create", json{{"subject", "c"}, {"blocked_by", {"ghost"}}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Blocked task not found: ghost");
}

TEST_F(ToolFixture, MessagesShutdownsAndMembershipTools) {
  auto members = call("team_members", json{{"ignored", true}}, "m1", TeammateRole::Teammate);
  ASSERT_TRUE(members);
  auto list = json::parse(*members);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (json{{"assistant_id", nullptr}, {"model", ""}, {"name", "Lead"}, {"role", "lead"},
                           {"slot_id", "lead"}, {"status", "idle"}}));
  // Broadcast: every other member, the sender never.
  auto sent = call("team_send_message", json{{"to", "*"}, {"message", "hi"}}, "m1", TeammateRole::Teammate);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(service->sent, (std::vector<std::string>{"m1>lead:hi"}));
  EXPECT_TRUE(sent->starts_with(R"({"team_run_id":null,"target":{"slot_id":"lead",)"));
  struct Case {
    std::string tool;
    json args;
    std::string failure;
  };
  const Case cases[] = {
      {"team_send_message", json{{"to", "Mia"}, {"message", "x"}},
       "Invalid agent target 'Mia': expected slot_id or \"*\". Call team_members to get slot_id."},
      {"team_send_message", json{{"to", " * "}, {"message", "x"}},
       "Invalid agent target ' * ': expected slot_id or \"*\". Call team_members to get slot_id."},
      {"team_send_message", json{{"to", "m1"}, {"message", "x"}, {"files", nullptr}},
       "Invalid params: invalid type: null, expected a sequence"},
      {"team_send_message", json::array({"m1"}), "Invalid params: invalid length 1, expected struct SendMessageInput with 3 elements"},
      {"team_shutdown_agent", json{{"slot_id", "*"}},
       "Invalid agent target '*': expected slot_id. Call team_members to get slot_id."},
      {"team_spawn_agent", json{{"name", "x"}, {"backend", 1}, {"model", nullptr}}, "backend is no longer accepted; use assistant_id"},
      {"team_spawn_agent", json{{"name", "x"}, {"model", nullptr}},
       "model is no longer accepted; use the assistant configuration or UI model selector"},
      {"team_spawn_agent", json{{"name", "x"}, {"assistant_id", "a"}, {"assistantId", "b"}},
       "Invalid params: duplicate field `assistant_id`"},
      {"team_spawn_agent", json{{"name", "x"}, {"role", "y"}},
       "Invalid params: unknown field `role`, expected one of `name`, `assistantId`, `assistant_id`"},
      {"team_spawn_agent", json{{"name", "x"}, {"assistantId", "  "}}, "Missing required field: assistant_id"},
      {"team_spawn_agent", json{{"name", "x"}, {"assistantId", "word-creator"}}, "Session not found: team-1"},
      {"team_list_assistants", json{{"x", 1}}, "team_list_assistants does not accept arguments"},
      {"team_describe_assistant", json{{"assistantId", "a"}}, "Missing required field: assistant_id"},
      {"team_describe_assistant", json{{"assistant_id", "a"}, {"custom_agent_id", nullptr}},
       "custom_agent_id is no longer accepted; use assistant_id"},
      {"team_describe_assistant", json{{"assistant_id", " zz "}}, "Invalid request: Preset assistant not found: zz"},
      {"team_rename_agent", json{{"slot_id", "*"}, {"new_name", "x"}},
       "Invalid agent target '*': expected slot_id. Call team_members to get slot_id."},
      {"team_task_create", json::object(), "Invalid params: missing field `subject`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.failure);
  }
  auto listed = call("team_list_assistants", nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(*listed)["assistants"][0]["assistant_id"], "word-creator");
  // The shutdown replies are intercepted whatever "to" says.
  auto approved = call("team_send_message", json{{"to", "nobody"}, {"message", "\n shutdown_approved \t"}}, "m1",
                       TeammateRole::Teammate);
  ASSERT_TRUE(approved);
  EXPECT_EQ(*approved, R"({"status":"shutdown_approved_received"})");
  auto rejected = call("team_send_message", json{{"to", "nobody"}, {"message", "shutdown_rejected:"}}, "m1",
                       TeammateRole::Teammate);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, R"({"action":"shutdown_rejected","reason":"","status":"ok"})");
  run_coroutine([&]() -> asio::awaitable<void> {
    Mailbox mailbox(db.repo);
    auto mail = co_await mailbox.peek_unread("team-1", "lead");
    EXPECT_EQ(mail->size(), 1u);
    if (!mail->empty()) {
      EXPECT_EQ(mail->front().content, "Teammate 'Mia' declined shutdown: ");
    }
  }());
  auto asked = call("team_shutdown_agent", json{{"slot_id", "m1"}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(json::parse(*asked), (json{{"action", "shutdown_requested"}, {"reason", nullptr}, {"status", "ok"},
                                       {"target_slot_id", "m1"}}));
}

TEST_F(ToolFixture, ServiceGoneFailuresMapToTransportUnavailable) {
  service.reset();
  struct Case {
    std::string tool;
    json args;
    std::string message;
  };
  const Case cases[] = {
      {"team_send_message", json{{"to", "m1"}, {"message", "x"}}, "Team service not available; cannot wake target"},
      {"team_shutdown_agent", json{{"slot_id", "m1"}}, "Team service not available; cannot wake shutdown target"},
      {"team_list_assistants", json::object(), "Team service not available"},
      {"team_spawn_agent", json{{"name", "x"}, {"assistant_id", "a"}}, "Team service not available; cannot spawn agent"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(tool_executor::map_tool_error(r.error()).code, TeamToolErrorCode::TransportUnavailable);
  }
  // The rename still happens on the roster alone.
  auto renamed = call("team_rename_agent", json{{"slot_id", "m1"}, {"new_name", "Max"}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(json::parse(*renamed)["agent"]["name"], "Max");
  EXPECT_TRUE(call("team_list_assistants", nullptr).error().details == std::nullopt);
}

TEST(ToolErrors, MappingAndPublicDetails) {
  struct Case {
    std::string message;
    TeamToolErrorCode code;
  };
  const Case cases[] = {
      {"Unknown tool: x", TeamToolErrorCode::UnknownTool},
      {"unknown tool: x", TeamToolErrorCode::RuntimeContextMissing},
      {"Only Lead can use team_spawn_agent", TeamToolErrorCode::PermissionDenied},
      {"Invalid params: missing field `subject`", TeamToolErrorCode::SchemaValidationFailed},
      {"Missing required field: assistant_id", TeamToolErrorCode::SchemaValidationFailed},
      {"x Missing required field", TeamToolErrorCode::RuntimeContextMissing},
      {"team_list_assistants does not accept arguments", TeamToolErrorCode::SchemaValidationFailed},
      {"backend is no longer accepted; use assistant_id", TeamToolErrorCode::SchemaValidationFailed},
      {"Invalid agent target 'x': expected slot_id. Call team_members to get slot_id.", TeamToolErrorCode::AgentNotFound},
      {"No active session for team t1", TeamToolErrorCode::TeamNotFound},
      {"Team service not available; cannot spawn agent", TeamToolErrorCode::TransportUnavailable},
      {"database is locked", TeamToolErrorCode::RuntimeContextMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_executor::map_tool_error(ToolCallError::from_message(c.message)).code, c.code) << c.message;
  }
  EXPECT_EQ(ToolCallError::from_message("Preset assistant not found: w1").details, (json{{"assistant_id", "w1"}}));
  EXPECT_EQ(ToolCallError::from_message("agent_type is no longer accepted; use assistant_id").details,
            (json{{"field", "agent_type"}, {"required_field", "assistant_id"}}));
  EXPECT_EQ(ToolCallError::from_message("Team service not available; cannot spawn agent").details, std::nullopt);
  EXPECT_EQ(error::classify_public_error("Team service not available")->code, "TEAM_SERVICE_UNAVAILABLE");
  auto payload = tool_executor::map_tool_error(ToolCallError::from_message("Only Lead can use x"));
  EXPECT_EQ(kalvex::to_json_text(payload), R"({"code":"permission_denied","message":"Only Lead can use x"})");
  auto unknown = tool_executor::team_tool_call_from_name("team_foo", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown tool: team_foo");

  const std::vector<TeamAgent> team{member("a", "A", TeammateRole::Lead), member("b", "B", TeammateRole::Teammate)};
  kalvex::api::TeamSessionBinding binding;
  EXPECT_EQ(runtime_tools::agent_for_conversation(team, "conv-b", binding)->slot_id, "b");
  binding.slot_id = "a";
  EXPECT_EQ(runtime_tools::agent_for_conversation(team, "conv-b", binding).error().code,
            TeamToolErrorCode::PermissionDenied);
  EXPECT_EQ(runtime_tools::agent_for_conversation(team, "conv-x", binding).error().message,
            "caller agent not found in team");
}

TEST(ToolErrors, BearerTokenRules) {
  EXPECT_EQ(mcp::http_bearer_token("POST / HTTP/1.1\r\nAuthorization:   Bearer  abc \r\n\r\n"), "abc");
  EXPECT_EQ(mcp::http_bearer_token("POST / HTTP/1.1\r\nauthorization: bearer abc\r\n"), std::nullopt);
  EXPECT_EQ(mcp::http_bearer_token("Authorization: Bearer \r\n"), std::nullopt);
  EXPECT_EQ(mcp::http_bearer_token("x\r\n\r\n{}\nAuthorization: Bearer body\n"), "body");
}

}  // namespace
}  // namespace kalvexcore_team
