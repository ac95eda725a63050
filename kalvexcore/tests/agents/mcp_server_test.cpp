// Black-box tests of the MCP routes through the built server: the records
// read back with the sqlite3 CLI, and the servers already configured in each
// agent kind's own configuration found through stand-in agent programs first
// on the server's PATH (their arguments recorded) and files under a
// temporary HOME and XDG_CONFIG_HOME.
#include <sys/stat.h>

#include <future>

#include "agents/agent_server.hpp"
#include "kalvex-testing/ports.hpp"

namespace kalvex::app {
namespace {

using testing::Reply;

class McpServer : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    fs::create_directories(home);
    fs::create_directories(config);
  }
  std::uint16_t start_mcp(std::map<std::string, std::optional<std::string>> extra = {}) {
    auto e = env();
    e["HOME"] = home.string();
    e["XDG_CONFIG_HOME"] = config.string();
    for (auto& [k, v] : extra) e[k] = v;
    server = testing::start_server({"--data-dir", data.string(), "--local"}, e);
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    return port.value_or(0);
  }
  // A stand-in that records its arguments in <name>.argv, then runs `body`.
  void agent(const std::string& name, const std::string& body) {
    add_program(name, "{ echo @@; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                          (dir.path() / (name + ".argv")).string() + "'\n" + body);
  }
  std::string argv_of(const std::string& name) { return testing::read_file(dir.path() / (name + ".argv")); }
  json column(const std::string& id, const std::string& col) {
    const auto out = sqlite(db, "SELECT " + col + " AS v FROM mcp_servers WHERE id='" + id + "'");
    if (text::is_blank(out)) return json();
    return json::parse(out)[0]["v"];
  }
  // The scripted MCP and authorization server of the MCP package's tests;
  // its base URL. Killed when the test ends.
  std::string start_fake_peer() {
    const fs::path fake = fs::path(KALVEX_SOURCE_DIR) / "kalvexcore-mcp" / "tests" / "fixtures" / "mcp_http_fake.py";
    peer = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3", fake.string(), (dir.path() / "requests.jsonl").string(),
                                 (dir.path() / "port").string()},
        std::map<std::string, std::optional<std::string>>{});
    for (int i = 0; i < 1000 && !fs::exists(dir.path() / "port"); ++i) std::this_thread::sleep_for(10ms);
    return "http://127.0.0.1:" + testing::read_file(dir.path() / "port");
  }
  json column_of(const std::string& table, const std::string& key, const std::string& value, const std::string& col) {
    const auto out = sqlite(db, "SELECT " + col + " AS v FROM " + table + " WHERE " + key + "='" + value + "'");
    if (text::is_blank(out)) return json();
    return json::parse(out)[0]["v"];
  }
  std::vector<json> warnings(const std::string& message) {
    std::vector<json> out;
    for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log")))
      if (r["fields"]["message"] == message) out.push_back(r);
    return out;
  }

  fs::path home = dir.path() / "home";
  fs::path config = dir.path() / "config";
  std::unique_ptr<testing::ServerProcess> peer;
};

json mcp_reply_body(const Reply& r) { return json::parse(r.body); }

TEST_F(McpServer, RecordRoutesKeepTheRecordsAsTheTableSays) {
  const auto port = start_mcp();
  // Create: the typed command line is split and stored as sorted compact JSON.
  auto created = request(port, "POST", "/api/mcp/servers",
                         R"j({"name":"fs","description":"files","transport":{"type":"stdio","command":"npx -y pkg"},)j"
                         R"j("original_json":"{ \"fs\" : 1 }","unknown":1})j");
  ASSERT_EQ(created.status, 201) << created.body;
  const json server = data_of(created);
  const std::string id = server["id"];
  EXPECT_TRUE(id.starts_with("mcp_"));
  EXPECT_EQ(server["enabled"], false);
  EXPECT_EQ(server["transport"], json({{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}}));
  EXPECT_FALSE(server.contains("tools"));
  EXPECT_FALSE(mcp_reply_body(created).contains("message"));
  EXPECT_EQ(column(id, "transport_type"), "stdio");
  EXPECT_EQ(column(id, "transport_config"), R"j({"args":["-y","pkg"],"command":"npx","env":{}})j");
  EXPECT_EQ(column(id, "original_json"), "{ \"fs\" : 1 }");

  // A create of a live name overwrites that record under its id; the tools
  // and the test status found earlier stay.
  exec("UPDATE mcp_servers SET tools='[{\"name\":\"read\"}]', last_test_status='connected', enabled=1 WHERE id='" + id + "'");
  auto again = request(port, "POST", "/api/mcp/servers",
                       R"j({"name":"fs","transport":{"type":"sse","url":"http://h/sse","headers":{"B":"2","A":"1"}}})j");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(data_of(again)["id"], id);
  EXPECT_EQ(data_of(again)["enabled"], false);
  EXPECT_EQ(data_of(again)["tools"], json::parse(R"j([{"name":"read"}])j"));
  EXPECT_EQ(data_of(again)["last_test_status"], "connected");
  EXPECT_FALSE(data_of(again).contains("description"));
  EXPECT_EQ(column(id, "transport_config"), R"j({"headers":{"A":"1","B":"2"},"url":"http://h/sse"})j");

  // Toggle (a body is ignored), edit in its three states.
  EXPECT_EQ(data_of(request(port, "POST", "/api/mcp/servers/" + id + "/toggle", "not json"))["enabled"], true);
  EXPECT_EQ(data_of(request(port, "POST", "/api/mcp/servers/" + id + "/toggle"))["enabled"], false);
  auto edited = request(port, "PUT", "/api/mcp/servers/" + id, R"j({"name":"fs","description":"d","enabled":true})j");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(data_of(edited)["description"], "d");
  EXPECT_EQ(data_of(edited)["enabled"], false);
  EXPECT_EQ(data_of(request(port, "PUT", "/api/mcp/servers/" + id, "{}"))["description"], "d");
  EXPECT_FALSE(data_of(request(port, "PUT", "/api/mcp/servers/" + id, R"j({"description":null})j")).contains("description"));
  auto renamed = request(port, "PUT", "/api/mcp/servers/" + id, R"j({"name":"FS"})j");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(mcp_reply_body(renamed)["error"], "MCP server name cannot be changed during edit; keep 'fs'");
  auto bad_transport = request(port, "PUT", "/api/mcp/servers/" + id, R"j({"transport":{"type":"stdio","command":"npx \"open"}})j");
  EXPECT_EQ(bad_transport.status, 400);
  EXPECT_EQ(mcp_reply_body(bad_transport)["error"], "Unterminated quoted command string");

  // A builtin name is reserved, also once deleted.
  auto builtin = request(port, "POST", "/api/mcp/servers", R"j({"name":"b","builtin":true,"transport":{"type":"http","url":"u"}})j");
  ASSERT_EQ(builtin.status, 201);
  const std::string builtin_id = data_of(builtin)["id"];
  for (int round = 0; round < 2; ++round) {
    auto refused = request(port, "POST", "/api/mcp/servers", R"j({"name":"b","transport":{"type":"http","url":"v"}})j");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(mcp_reply_body(refused), json({{"success", false}, {"error", "Builtin MCP server name 'b' is reserved"}, {"code", "CONFLICT"}}));
    ASSERT_EQ(request(port, "DELETE", "/api/mcp/servers/" + builtin_id).status, round == 0 ? 200 : 404);
  }
  EXPECT_EQ(column(builtin_id, "transport_config"), R"j({"headers":{},"url":"u"})j");

  // Rejected bodies store nothing.
  EXPECT_EQ(request(port, "POST", "/api/mcp/servers", R"j({"name":"x","transport":{"type":"stdio","command":"c"}})j",
                    "text/plain").status,
            415);
  EXPECT_EQ(request(port, "POST", "/api/mcp/servers", R"j({"name":"x","transport":{"type":"ws","url":"u"}})j").status, 400);
  EXPECT_EQ(sqlite(db, "SELECT count(*) AS n FROM mcp_servers WHERE name='x'"), "[{\"n\":0}]\n");

  // Delete, then everything on that id is 404 with the id; a create of the
  // name revives the row.
  auto deleted = request(port, "DELETE", "/api/mcp/servers/" + id);
  EXPECT_EQ(mcp_reply_body(deleted), json({{"success", true}}));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/mcp/servers/" + id}, {"POST", "/api/mcp/servers/" + id + "/toggle"},
           {"PUT", "/api/mcp/servers/" + id}, {"DELETE", "/api/mcp/servers/" + id}}) {
    auto gone = method == "PUT" ? request(port, method, path, "{}") : request(port, method, path);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(mcp_reply_body(gone)["error"], id) << method;
  }
  EXPECT_TRUE(data_of(request(port, "GET", "/api/mcp/servers")).empty());
  auto revived = request(port, "POST", "/api/mcp/servers", R"j({"name":"fs","transport":{"type":"stdio","command":"srv"}})j");
  EXPECT_EQ(data_of(revived)["id"], id);
  EXPECT_EQ(data_of(request(port, "GET", "/api/mcp/servers")).size(), 1u);
  stop();
}

TEST_F(McpServer, ImportSkipsBuiltinNamesHonoursEnabledAndKeepsWhatCameBeforeAFailure) {
  const auto port = start_mcp();
  ASSERT_EQ(request(port, "POST", "/api/mcp/servers", R"j({"name":"b","builtin":true,"transport":{"type":"http","url":"u"}})j").status, 201);
  auto imported = request(port, "POST", "/api/mcp/servers/import",
                          R"j({"servers":[{"name":"a","transport":{"type":"stdio","command":"a"}},)j"
                          R"j({"name":"b","enabled":true,"transport":{"type":"stdio","command":"b"}},)j"
                          R"j({"name":"c","enabled":false,"transport":{"type":"stdio","command":"c"}},)j"
                          R"j({"name":"d","enabled":true,"transport":{"type":"sse","url":"http://d"}}]})j");
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json list = data_of(imported);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[2]["enabled"], true);
  EXPECT_EQ(data_of(request(port, "POST", "/api/mcp/servers/import", R"j({"servers":[]})j")), json::array());

  auto failed = request(port, "POST", "/api/mcp/servers/import",
                        R"j({"servers":[{"name":"e","transport":{"type":"stdio","command":"e"}},)j"
                        R"j({"name":"f","transport":{"type":"stdio","command":"f"}},)j"
                        R"j({"name":"g","transport":{"type":"stdio","command":"npx 'open"}}]})j");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(mcp_reply_body(failed)["error"], "Unterminated quoted command string");
  EXPECT_EQ(sqlite(db, "SELECT name FROM mcp_servers WHERE name IN ('e','f','g') ORDER BY name"),
            "[{\"name\":\"e\"},\n{\"name\":\"f\"}]\n");
  stop();
  const auto skipped = warnings("skipping batch import for builtin MCP name");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["name"], "b");
  const auto summary = warnings("batch imported MCP servers");
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary[0]["fields"]["requested_count"], 4);
  EXPECT_EQ(summary[0]["fields"]["imported_count"], 3);
  EXPECT_EQ(summary[0]["fields"]["skipped_reserved_count"], 1);
  EXPECT_EQ(summary[0]["fields"]["enabled_count"], 1);
}

TEST_F(McpServer, AgentConfigsListInstalledAgentKindsInOrder) {
  agent("claude",
        "case \"$*\" in 'mcp list') printf 'Checking MCP server health...\\n\\nfs: npx -y @x/fs - \\342\\234\\223 Connected\\n"
        "api: https://h/mcp (HTTP) - \\342\\234\\227 Failed to connect\\n';; esac");
  agent("gemini", "sleep 29.5");
  agent("codex", "echo 'not logged in' >&2; exit 2");
  agent("codebuddy", "");
  agent("kalvexng", "exit 1");
  fs::create_directories(home / ".codebuddy");
  std::ofstream(home / ".codebuddy" / "mcp.json") << R"j({"mcpServers":{"off":{"command":"c","disabled":true}}})j";
  fs::create_directories(config / "opencode");
  std::ofstream(config / "opencode" / "opencode.json") << "// mine\n{\"mcp\": {\"web\": {\"type\": \"sse\", \"url\": \"http://w/sse\"}}}";
  const auto port = start_mcp({{"KALVEX_MCP_CLI_LIST_TIMEOUT_MS", "1500"}});
  ASSERT_EQ(request(port, "POST", "/api/mcp/servers", R"j({"name":"own","transport":{"type":"http","url":"http://o"}})j").status, 201);

  auto reply = request(port, "GET", "/api/mcp/agent-configs");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json configs = data_of(reply);
  std::vector<std::string> sources;
  for (const auto& c : configs) sources.push_back(c["source"]);
  EXPECT_EQ(sources, (std::vector<std::string>{"claude", "codebuddy", "opencode", "kalvexcore"}));
  EXPECT_EQ(configs[0]["servers"][0],
            json::parse(R"j({"id":"detected_fs","name":"fs","enabled":false,"transport":{"type":"stdio","command":"npx -y @x/fs"},)j"
                        R"j("last_test_status":"disconnected","builtin":false,"created_at":0,"updated_at":0,"importable":true})j"));
  EXPECT_EQ(configs[0]["servers"][1]["importable"], false);
  EXPECT_EQ(configs[0]["servers"][1]["import_skip_reason"], "Failed to connect");
  EXPECT_EQ(configs[0]["servers"][1]["transport"], json({{"type", "http"}, {"url", "https://h/mcp"}}));
  EXPECT_EQ(configs[1]["servers"][0]["import_skip_reason"], "Disabled");
  EXPECT_EQ(configs[2]["servers"][0]["importable"], true);
  EXPECT_EQ(configs[3]["servers"][0]["name"], "own");
  EXPECT_EQ(configs[3]["servers"][0]["importable"], true);
  EXPECT_EQ(argv_of("claude"), "@@\nmcp\nlist\n");
  EXPECT_EQ(argv_of("codex"), "@@\nmcp\nlist\n--json\n");
  EXPECT_EQ(argv_of("kalvexng"), "@@\nconfig\npath\n@@\n--config-path\n");
  // The route reads only: nothing of the agents' own files changed.
  EXPECT_EQ(testing::read_file(config / "opencode" / "opencode.json"),
            "// mine\n{\"mcp\": {\"web\": {\"type\": \"sse\", \"url\": \"http://w/sse\"}}}");
  // The stand-in past its limit went with its whole group.
  for (int i = 0; i < 200 && !processes_with("sleep 29.5").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processes_with("sleep 29.5").empty());
  EXPECT_TRUE(processes_with((bin / "gemini").string()).empty());
  stop();
  std::vector<std::string> failed;
  for (const auto& w : warnings("failed to detect existing MCP servers")) {
    EXPECT_EQ(w["level"], "WARN");
    failed.push_back(w["fields"]["agent"]);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"gemini", "codex", "kalvexng"}));
}

TEST_F(McpServer, ASecondDetectionWaitsForTheFirst) {
  const fs::path fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path trace = dir.path() / "trace";
  // Each run marks its start and end; an overlapping run would find the
  // lock directory of the first.
  add_program("claude", "mkdir '" + (dir.path() / "lock").string() + "' || echo overlap >> '" + trace.string() +
                            "'\necho start >> '" + trace.string() + "'\nread line < '" + fifo.string() +
                            "'\necho end >> '" + trace.string() + "'\nrmdir '" + (dir.path() / "lock").string() + "'");
  const auto port = start_mcp();
  auto first = std::async(std::launch::async, [&] { return request(port, "GET", "/api/mcp/agent-configs"); });
  while (testing::read_file(trace).empty()) std::this_thread::sleep_for(10ms);
  auto second = std::async(std::launch::async, [&] { return request(port, "GET", "/api/mcp/agent-configs"); });
  std::this_thread::sleep_for(200ms);  // lets the second request reach the server; the result does not depend on it
  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(first.get().status, 200);
  // The next run has opened the FIFO once it has marked its start.
  auto lines = [&] {
    const std::string text = testing::read_file(trace);
    return std::count(text.begin(), text.end(), '\n');
  };
  while (lines() < 3) std::this_thread::sleep_for(10ms);
  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(testing::read_file(trace), "start\nend\nstart\nend\n");
  stop();
}

TEST_F(McpServer, TestConnectionAnswersByOutcomeAndStoresItOnTheNamedRecord) {
  add_program("mcp-echo",
              "read l\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\nread a\nread b\n"
              "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{\"type\":\"object\"}}]}}'\n"
              "sleep 30");
  add_program("mcp-broken", "read line");  // reads our first line, then ends
  add_program("mcp-silent", "exec sleep 28.5");
  const auto port = start_mcp({{"KALVEX_MCP_TEST_TIMEOUT_MS", "1000"}});
  auto created = request(port, "POST", "/api/mcp/servers", R"j({"name":"fs","transport":{"type":"stdio","command":"mcp-echo"}})j");
  const std::string id = data_of(created)["id"];
  auto test = [&](const std::string& command, std::optional<std::string> with_id) {
    json body{{"name", "fs"}, {"transport", {{"type", "stdio"}, {"command", command}}}};
    if (with_id) body["id"] = *with_id;
    return request(port, "POST", "/api/mcp/test-connection", body.dump());
  };

  auto ok = test("mcp-echo", id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(mcp_reply_body(ok), json::parse(R"j({"success":true,"data":{"success":true,"tools":[{"name":"echo","input_schema":{"type":"object"}}]}})j"));
  EXPECT_EQ(column(id, "last_test_status"), "connected");
  EXPECT_EQ(column(id, "tools"), R"j([{"name":"echo","input_schema":{"type":"object"}}])j");
  const json connected_at = column(id, "last_connected");
  EXPECT_TRUE(connected_at.is_number());
  EXPECT_EQ(data_of(request(port, "GET", "/api/mcp/servers/" + id))["tools"][0]["name"], "echo");

  auto broken = test("mcp-broken", id);
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(mcp_reply_body(broken),
            json::parse(R"j({"success":false,"error":"initialize response: Server closed stdout before responding","code":"MCP_PROTOCOL_ERROR","details":{"stage":"initialize_response","transport":"stdio"}})j"));
  EXPECT_EQ(column(id, "last_test_status"), "error");
  EXPECT_EQ(column(id, "last_connected"), connected_at);
  EXPECT_TRUE(column(id, "tools").is_null());

  auto missing = test("no-such-mcp-server", std::nullopt);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(mcp_reply_body(missing)["code"], "MCP_COMMAND_NOT_FOUND");
  EXPECT_EQ(mcp_reply_body(missing)["details"], json({{"command", "no-such-mcp-server"}, {"runtime", "generic"}}));

  auto silent = test("mcp-silent", std::nullopt);
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(mcp_reply_body(silent),
            json::parse(R"j({"success":false,"error":"Connection test timed out after 1s","code":"MCP_TIMEOUT","details":{"timeout_seconds":1}})j"));
  for (int i = 0; i < 200 && !processes_with("sleep 28.5").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processes_with("sleep 28.5").empty());

  // The test runs, but an id that names no live record fails the request.
  EXPECT_EQ(request(port, "DELETE", "/api/mcp/servers/" + id).status, 200);
  auto gone = test("mcp-echo", id);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(mcp_reply_body(gone)["error"], "Internal server error.");
  EXPECT_EQ(request(port, "POST", "/api/mcp/test-connection", R"j({"name":"x"})j").status, 400);
  stop();
  std::size_t results = 0;
  for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log")))
    if (r["fields"]["message"] == "feedback.runtime.mcp_transport_result") ++results;
  EXPECT_EQ(results, 5u);
}

// The reference MCP server in its three modes: stdio by absolute node path,
// SSE and streamable HTTP on ports of their own.
TEST_F(McpServer, TheReferenceServerPassesTheTestOverStdioSseAndHttpAndALaterFailureClearsItsTools) {
  const fs::path entry = fs::path(KALVEX_MCP_EVERYTHING_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(entry)) << entry;
  // Each binds a port of its own choosing, read back once it listens.
  auto sse = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{"/usr/bin/node", entry.string(), "sse"},
      std::map<std::string, std::optional<std::string>>{{"PORT", "0"}});
  auto http = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{"/usr/bin/node", entry.string(), "streamableHttp"},
      std::map<std::string, std::optional<std::string>>{{"PORT", "0"}});
  const auto sse_listening = kalvex::testkit::listening_port_of(sse->pid());
  const auto http_listening = kalvex::testkit::listening_port_of(http->pid());
  ASSERT_TRUE(sse_listening && http_listening) << sse->err() << http->err();
  const std::uint16_t sse_port = *sse_listening, http_port = *http_listening;
  const auto port = start_mcp();
  const std::vector<std::pair<std::string, json>> transports = {
      {"stdio", {{"type", "stdio"}, {"command", "/usr/bin/node"}, {"args", {entry.string(), "stdio"}}}},
      {"sse", {{"type", "sse"}, {"url", "http://127.0.0.1:" + std::to_string(sse_port) + "/sse"}}},
      {"http", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(http_port) + "/mcp"}}},
  };
  auto has_echo = [](const json& tools) {
    return std::any_of(tools.begin(), tools.end(), [](const json& t) { return t.value("name", "") == "echo"; });
  };
  std::map<std::string, std::pair<std::string, json>> tested;  // kind: id, last_connected
  for (const auto& [kind, transport] : transports) {
    SCOPED_TRACE(kind);
    const std::string id = data_of(request(port, "POST", "/api/mcp/servers",
                                           json{{"name", "everything-" + kind}, {"transport", transport}}.dump()))["id"];
    auto ok = request(port, "POST", "/api/mcp/test-connection",
                      json{{"id", id}, {"name", "everything-" + kind}, {"transport", transport}}.dump());
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(data_of(ok)["success"], true) << ok.body;
    EXPECT_TRUE(has_echo(data_of(ok)["tools"])) << ok.body;
    EXPECT_EQ(column(id, "last_test_status"), "connected");
    EXPECT_TRUE(column(id, "last_connected").is_number());
    EXPECT_TRUE(has_echo(json::parse(column(id, "tools").get<std::string>())));
    tested[kind] = {id, column(id, "last_connected")};
  }

  // Later the servers are gone (the stdio one's script with them).
  sse.reset();
  http.reset();
  for (auto [kind, transport] : transports) {
    SCOPED_TRACE(kind);
    if (kind == "stdio") transport["args"] = {(dir.path() / "gone.js").string(), "stdio"};
    const auto& [id, connected_at] = tested[kind];
    auto failed = request(port, "POST", "/api/mcp/test-connection",
                          json{{"id", id}, {"name", "everything-" + kind}, {"transport", transport}}.dump());
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_EQ(mcp_reply_body(failed)["code"], kind == "stdio" ? "MCP_PROTOCOL_ERROR" : "MCP_CONNECTION_FAILED") << failed.body;
    EXPECT_EQ(column(id, "last_test_status"), "error");
    EXPECT_EQ(column(id, "last_connected"), connected_at);
    EXPECT_TRUE(column(id, "tools").is_null());
  }
  stop();
}

TEST_F(McpServer, OAuthLoginStoresSealedTokensAndAnswersStatusListAndLogout) {
  // The scripted authorization server; the opener stand-in follows the
  // authorization page's redirect to the server's loopback listener.
  const std::string base = start_fake_peer();
  add_program("xdg-open", "echo \"$1\" >> '" + (dir.path() / "opened").string() + "'\ncurl -s -o /dev/null -L \"$1\"");
  const auto port = start_mcp({{"KALVEX_MCP_OAUTH_WAIT_MS", "3000"}});
  auto login = [&](const std::string& mode) {
    return request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-" + mode}}.dump());
  };
  auto status = [&](const std::string& mode) {
    return data_of(request(port, "POST", "/api/mcp/oauth/check-status", json{{"server_url", base + "/oauth-" + mode}}.dump()));
  };

  auto ok = login("ok");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(mcp_reply_body(ok), json::parse(R"({"success":true,"data":{"success":true}})"));
  const auto rows = json::parse(sqlite(db, "SELECT * FROM oauth_tokens"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["server_url"], base + "/oauth-ok");
  EXPECT_EQ(rows[0]["token_type"], "bearer");
  EXPECT_TRUE(rows[0]["expires_at"].is_number());
  EXPECT_EQ(rows[0]["access_token"].get<std::string>().find("at-ok"), std::string::npos);
  EXPECT_EQ(rows[0]["refresh_token"].get<std::string>().find("rt-ok"), std::string::npos);
  const std::string opened = testing::read_file(dir.path() / "opened");
  EXPECT_NE(opened.find("code_challenge_method=S256"), std::string::npos) << opened;
  EXPECT_NE(opened.find("client_id=kalvexcore"), std::string::npos) << opened;
  EXPECT_EQ(status("ok"), json({{"authenticated", true}}));

  EXPECT_EQ(data_of(login("noexp"))["success"], true);
  EXPECT_TRUE(column_of("oauth_tokens", "server_url", base + "/oauth-noexp", "expires_at").is_null());
  EXPECT_EQ(data_of(login("zero"))["success"], true);
  EXPECT_EQ(status("zero"), json({{"authenticated", false}}));
  EXPECT_EQ(status("none"), json({{"authenticated", false}}));

  // Failures after the browser was opened are answers; before it, errors.
  const auto refused = data_of(login("error"));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("OAuth error: Token exchange failed: ")) << refused;
  // A redirect with another state is not this login's: the browser is told
  // so and the login waits on for its own.
  EXPECT_EQ(data_of(login("state")),
            json({{"success", false}, {"error", "OAuth error: OAuth callback timed out \u2014 no redirect received within 3s"}}));
  // Discovery follows the metadata's redirects; the code exchange none, so
  // the code and the verifier reach only the discovered token endpoint.
  EXPECT_EQ(data_of(login("moved"))["success"], true);
  EXPECT_EQ(status("moved"), json({{"authenticated", true}}));
  EXPECT_EQ(data_of(login("tokmoved")),
            json({{"success", false},
                  {"error", "OAuth error: Token exchange failed: Server returned error response (HTTP 307)"}}));
  {
    const std::string seen = testing::read_file(dir.path() / "requests.jsonl");
    const auto moved_token = seen.rfind("\"path\": \"/moved?status=307");
    ASSERT_NE(moved_token, std::string::npos) << seen;
    EXPECT_EQ(seen.find("\"path\": \"/token", moved_token), std::string::npos) << seen;
  }
  // An authorization endpoint that is no web address never reaches the
  // opener; the caller learns why.
  auto file = login("file");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(mcp_reply_body(file),
            json({{"success", false}, {"error", "OAuth error: Invalid auth URL: file:///etc/passwd"}, {"code", "BAD_REQUEST"}}));
  EXPECT_EQ(request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/nothing"}}.dump()).status, 500);

  auto listed = data_of(request(port, "GET", "/api/mcp/oauth/authenticated"));
  EXPECT_EQ(listed, json({base + "/oauth-ok", base + "/oauth-noexp", base + "/oauth-zero", base + "/oauth-moved"}));
  for (int round = 0; round < 2; ++round) {
    auto out = request(port, "POST", "/api/mcp/oauth/logout", json{{"server_url", base + "/oauth-ok"}}.dump());
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(mcp_reply_body(out), json({{"success", true}, {"data", nullptr}}));
  }
  EXPECT_EQ(status("ok"), json({{"authenticated", false}}));
  stop();
}

TEST_F(McpServer, OAuthDiscoveryAndTokenRequestsEndAtTheConnectionTestsLimit) {
  const std::string base = start_fake_peer();
  add_program("xdg-open", "curl -s -o /dev/null -L \"$1\"");
  // A limit a loaded machine's metadata and redirect stay well within, far
  // below the peer's stall and the client's own limit.
  const auto port = start_mcp({{"KALVEX_MCP_TEST_TIMEOUT_MS", "10000"}, {"KALVEX_MCP_OAUTH_WAIT_MS", "60000"}});
  // Metadata that never comes: the login fails before any listener or opener.
  auto discovery = request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-stall"}}.dump());
  EXPECT_EQ(discovery.status, 500) << discovery.body;
  EXPECT_EQ(mcp_reply_body(discovery)["error"], "Internal server error.");
  // A token endpoint that never answers: the redirect came, the exchange ends.
  auto token = request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-tokstall"}}.dump());
  ASSERT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(data_of(token),
            json({{"success", false}, {"error", "OAuth error: Token exchange failed: no answer within 10s"}}));
  EXPECT_EQ(data_of(request(port, "GET", "/api/mcp/oauth/authenticated")), json::array());
  stop();
}

TEST_F(McpServer, OAuthLoginTakesItsRedirectPastStrayConnections) {
  const std::string base = start_fake_peer();
  // The opener stand-in first holds a connection that says nothing, then
  // sends requests that are not this login's redirect, each answered at once,
  // and only then lets the authorization page redirect the "browser".
  const fs::path seen = dir.path() / "strays";
  const fs::path script = dir.path() / "stray_opener.py";
  std::ofstream(script) << R"py(import socket, sys, urllib.parse, urllib.request
socket.setdefaulttimeout(60)
url, out = sys.argv[1], sys.argv[2]
redirect = urllib.parse.urlparse(urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["redirect_uri"][0])
silent = socket.create_connection(("127.0.0.1", redirect.port))
state = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["state"][0]
def status(raw):
    s = socket.create_connection(("127.0.0.1", redirect.port))
    s.sendall(raw)
    head = s.recv(4096).split(b"\r\n")[0].decode()
    s.close()
    return head or "closed"
lines = [status(b"GET /favicon.ico HTTP/1.1\r\n\r\n"),
         status(b"GET /callback?code=forged&state=wrong HTTP/1.1\r\n\r\n"),
         status(b"GET /callback?code=forged HTTP/1.1\r\n\r\n"),
         status(("GET /elsewhere?code=forged&state=" + state + " HTTP/1.1\r\n\r\n").encode()),
         status(b"\r\n")]
with urllib.request.urlopen(url) as page:
    lines.append(str(page.status) + " " + page.read().decode())
silent.close()
with open(out + ".tmp", "w") as f:
    f.write("\n".join(lines))
import os
os.rename(out + ".tmp", out)
)py";
  add_program("xdg-open", "exec python3 '" + script.string() + "' \"$1\" '" + seen.string() + "'");
  const auto port = start_mcp({{"KALVEX_MCP_OAUTH_WAIT_MS", "60000"}});
  auto login = request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-ok"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(data_of(login), json({{"success", true}}));
  EXPECT_EQ(data_of(request(port, "GET", "/api/mcp/oauth/authenticated")), json({base + "/oauth-ok"}));
  for (int i = 0; i < 6000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::read_file(seen),
            "HTTP/1.1 404 Not Found\nHTTP/1.1 400 Bad Request\nHTTP/1.1 400 Bad Request\nHTTP/1.1 404 Not Found\n"
            "HTTP/1.1 404 Not Found\n200 <html><body><h1>Authorization successful!</h1><p>You can close this window and "
            "return to Kalvex.</p></body></html>");
  stop();
}

TEST_F(McpServer, TwoOAuthLoginsAtOnceBothSucceed) {
  const std::string base = start_fake_peer();
  // Each opener follows its authorization page only once both logins wait.
  const fs::path opened = dir.path() / "opened";
  add_program("xdg-open", "echo \"$1\" >> '" + opened.string() + "'\nfor i in $(seq 1 600); do\n  [ \"$(wc -l < '" +
                              opened.string() + "')\" -ge 2 ] && break\n  sleep 0.1\ndone\ncurl -s -o /dev/null -L \"$1\"");
  const auto port = start_mcp({{"KALVEX_MCP_OAUTH_WAIT_MS", "90000"}});
  auto login = [&](const std::string& mode) {
    return request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-" + mode}}.dump());
  };
  auto first = std::async(std::launch::async, login, "ok");
  auto second = std::async(std::launch::async, login, "noexp");
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(mcp_reply_body(a), json::parse(R"({"success":true,"data":{"success":true}})")) << a.body;
  EXPECT_EQ(mcp_reply_body(b), json::parse(R"({"success":true,"data":{"success":true}})")) << b.body;
  // Two listeners: the redirect URIs name two ports.
  const std::string urls = testing::read_file(opened);
  const auto port_of = [&](std::size_t from) {
    const auto at = urls.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A", from);
    return at == std::string::npos ? std::string() : urls.substr(at + 38, urls.find("%2F", at + 38) - at - 38);
  };
  const std::string p1 = port_of(0);
  const std::string p2 = port_of(urls.find('\n'));
  EXPECT_FALSE(p1.empty());
  EXPECT_NE(p1, p2) << urls;
  auto listed = data_of(request(port, "GET", "/api/mcp/oauth/authenticated"));
  EXPECT_EQ(listed.size(), 2u) << listed;
  stop();
}

TEST_F(McpServer, OAuthLoginWithoutARedirectEndsAtTheWaitAndFreesItsListener) {
  const std::string base = start_fake_peer();
  add_program("xdg-open", "echo \"$1\" > '" + (dir.path() / "opened").string() + "'");
  const auto port = start_mcp({{"KALVEX_MCP_OAUTH_WAIT_MS", "1000"}});
  auto login = request(port, "POST", "/api/mcp/oauth/login", json{{"server_url", base + "/oauth-ok"}}.dump());
  EXPECT_EQ(data_of(login),
            json({{"success", false}, {"error", "OAuth error: OAuth callback timed out \u2014 no redirect received within 1s"}}));
  // The redirect URI's listener is closed once the wait ended.
  const std::string opened = testing::read_file(dir.path() / "opened");
  const auto at = opened.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
  ASSERT_NE(at, std::string::npos) << opened;
  const int callback_port = std::stoi(opened.substr(at + 38));
  EXPECT_FALSE(testing::Client(static_cast<std::uint16_t>(callback_port)).connected());
  stop();
}

}  // namespace
}  // namespace kalvex::app
