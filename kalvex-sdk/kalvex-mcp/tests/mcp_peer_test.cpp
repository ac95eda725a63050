// The engine's MCP client against real servers: the reference server of the
// MCP project in each of its three modes, and scripted servers for answers it
// never gives. Node.js peers come from the npm registry at test time.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kalvex-mcp/manager.hpp"
#include "kalvex-mcp/tool_proxy.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "kalvex-testing/ports.hpp"
#include "support/engine_process_test.hpp"

namespace {

namespace asio = boost::asio;
namespace spawn = kalvexcore_runtime::spawn;
using namespace kalvex_mcp;
using kalvex::json;
using kalvex_config::TransportType;
using kalvex_engine_test::run_mt;

const std::string kPeers = KALVEX_MCP_PEERS_DIR;
const std::string kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

McpServerConfig stdio_server(std::vector<std::string> args, std::string command = "node") {
  McpServerConfig c;
  c.transport = TransportType::Stdio;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

McpServerConfig http_server(TransportType kind, std::string url) {
  McpServerConfig c;
  c.transport = kind;
  c.url = std::move(url);
  return c;
}

std::string slurp_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A server listening on a port of its own choosing (PORT=0), read back once
// it listens; its standard error kept in a file; it is killed with its group
// when the test ends.
class HttpPeer {
 public:
  HttpPeer(asio::io_context& ctx, std::vector<std::string> args, const std::string& log_path) : log_(log_path) {
    spawn::Builder b("node");
    b.args(std::span<const std::string>(args)).env("PORT", "0");
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    b.stdin_mode(spawn::Stdio::Null).stdout_mode(spawn::Stdio::Null).stderr_to_fd(fd);
    auto child = std::move(b).spawn(ctx.get_executor());
    ::close(fd);
    if (!child) throw std::runtime_error("peer did not start: " + child.error().message());
    child_.emplace(std::move(*child));
    const auto port = kalvex::testkit::listening_port_of(child_->pid());
    if (!port) throw std::runtime_error("peer never listened: " + log());
    port_ = *port;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return slurp_file(log_); }

 private:
  int port_ = 0;
  std::string log_;
  std::optional<spawn::Child> child_;
};

class McpPeerTest : public kalvex_engine_test::EngineProcessTest {
 protected:
  kalvex::testkit::TempDir scratch;
};

struct EverythingRun {
  std::vector<std::string> names;
  std::vector<kalvex_types::ToolResult> results;
  std::vector<std::string> after_logging;
  bool resources = false;
  std::size_t resource_count = 0;
};

asio::awaitable<kalvex_types::ToolResult> call_registered(const kalvex_tools::ToolRegistry& reg, std::string tool,
                                                          json args) {
  auto t = reg.get(tool);
  if (!t) co_return kalvex_types::ToolResult::error("no tool " + tool);
  co_return co_await t->execute(std::move(args));
}

asio::awaitable<EverythingRun> exercise_everything(McpServerConfig config) {
  std::map<std::string, McpServerConfig> servers{{"s", config}};
  auto manager = co_await McpManager::connect_all(servers);
  EverythingRun run;
  run.names = manager->server_names();
  if (run.names.empty()) co_return run;
  kalvex_tools::ToolRegistry reg;
  register_mcp_tools(reg, manager, {"Read", "Write"}, servers);
  const std::vector<std::pair<std::string, json>> calls = {
      {"echo", json{{"message", "hi"}}},
      {"get-tiny-image", json::object()},
      {"get-resource-reference", json{{"resourceId", 1}}},
      {"get-resource-links", json::object()},
      {"toggle-simulated-logging", json::object()},
  };
  for (const auto& [tool, args] : calls) {
    auto r = co_await call_registered(reg, tool, args);
    run.results.push_back(std::move(r));
  }
  for (int i = 0; i < 10; ++i) {
    json args{{"message", "n" + std::to_string(i)}};
    auto r = co_await call_registered(reg, "echo", std::move(args));
    run.after_logging.push_back(r.content);
  }
  run.resources = manager->server_supports_resources("s");
  auto listed = co_await manager->list_resources("s");
  if (listed) run.resource_count = listed->size();
  co_return run;
}

void expect_everything(const EverythingRun& run) {
  ASSERT_EQ(run.names, std::vector<std::string>{"s"});
  ASSERT_EQ(run.results.size(), 5u);
  EXPECT_EQ(run.results[0], kalvex_types::ToolResult::success("Echo: hi"));
  EXPECT_NE(run.results[1].content.find("\n[image: image/png]\n"), std::string::npos) << run.results[1].content;
  EXPECT_NE(run.results[2].content.find("[resource]"), std::string::npos) << run.results[2].content;
  EXPECT_TRUE(run.results[3].is_error);
  EXPECT_TRUE(run.results[3].content.starts_with("MCP tool error: Transport error: Failed to parse tool result: "))
      << run.results[3].content;
  EXPECT_FALSE(run.results[4].is_error) << run.results[4].content;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run.after_logging[i], "Echo: n" + std::to_string(i));
  EXPECT_TRUE(run.resources);
  EXPECT_GT(run.resource_count, 0u);
}

TEST_F(McpPeerTest, ReferenceServerOverStdio) {
  // Through a shell that keeps a child: dropping the manager takes the whole group.
  auto config = stdio_server({"-c", "node '" + kEverything + "' stdio; true"}, "sh");
  expect_everything(run_mt(exercise_everything(config)));
}

TEST_F(McpPeerTest, ReferenceServerOverSse) {
  asio::io_context ctx;
  const auto log = (scratch / "sse.log").string();
  HttpPeer peer(ctx, {kEverything, "sse"}, log);
  expect_everything(run_mt(exercise_everything(http_server(TransportType::Sse, peer.base() + "/sse"))));
  // The manager is gone: the event stream was closed.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = peer.log().find("Client Disconnected") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << peer.log();
}

TEST_F(McpPeerTest, ReferenceServerOverStreamableHttp) {
  asio::io_context ctx;
  HttpPeer peer(ctx, {kEverything, "streamableHttp"}, (scratch / "http.log").string());
  expect_everything(run_mt(exercise_everything(http_server(TransportType::StreamableHttp, peer.base() + "/mcp"))));
}

TEST_F(McpPeerTest, TwoServersOfOneToolGetQualifiedNames) {
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    std::map<std::string, McpServerConfig> servers{{"a", stdio_server({kEverything, "stdio"})},
                                                   {"b", stdio_server({kEverything, "stdio"})}};
    servers["b"].deferred = false;
    auto manager = co_await McpManager::connect_all(servers);
    kalvex_tools::ToolRegistry reg;
    register_mcp_tools(reg, manager, {"echo-not"}, servers);
    std::vector<std::string> names;
    for (const auto& t : reg.tools()) {
      if (t->name().ends_with("_echo")) names.push_back(t->name() + (t->is_deferred() ? " deferred" : ""));
    }
    auto a = reg.get("mcp__a_echo");
    json args{{"message", "x"}};
    auto r = co_await call_registered(reg, "mcp__a_echo", std::move(args));
    names.push_back(r.content);
    names.push_back(a->describe(json{{"message", "x"}}));
    co_return names;
  };
  EXPECT_EQ(run_mt(body()), (std::vector<std::string>{"mcp__a_echo deferred", "mcp__b_echo", "Echo: x",
                                                      R"(MCP a/echo: {"message":"x"})"}));
}

TEST_F(McpPeerTest, StartupLimitAndConnectionFailures) {
  const auto scripted = kPeers + "/scripted.mjs";
  auto silent = stdio_server({scripted, "silent"});
  silent.startup_timeout_ms = 200;
  McpServerConfig no_command;
  auto bad_header = http_server(TransportType::StreamableHttp, "http://127.0.0.1:1/mcp");
  bad_header.headers = std::map<std::string, std::string>{{"X-Token", "sec\nret"}};
  auto bad_name = http_server(TransportType::Sse, "http://127.0.0.1:1/sse");
  bad_name.headers = std::map<std::string, std::string>{{"Bad Name", "v"}};
  struct Case {
    const char* name;
    McpServerConfig config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"silent", silent, "Transport error: MCP server 's' startup timed out after 200ms; set startup_timeout_ms to increase it"},
      {"banner", stdio_server({scripted, "banner"}), "(checked below)"},
      {"init-error", stdio_server({scripted, "init-error"}), "JSON-RPC error -32603: initialize refused"},
      {"no command", no_command, "Initialization failed: stdio transport requires 'command'"},
      {"spawn", stdio_server({}, "/nonexistent/mcp-server"),
       "Transport error: Failed to spawn '/nonexistent/mcp-server': No such file or directory"},
      {"header value", bad_header, "Transport error: Invalid header value 'X-Token': failed to parse header value"},
      {"header name", bad_name, "Transport error: Invalid header name 'Bad Name': invalid HTTP header name"},
      {"refused", http_server(TransportType::Sse, "http://127.0.0.1:1/sse"), "Transport error: SSE connection failed: "},
  };
  for (const auto& c : cases) {
    auto cfg = c.config;
    auto limit = cfg.startup_timeout_ms;
    auto r = run_mt(McpManager::with_startup_timeout("s", limit, McpManager::connect_server("s", cfg)));
    ASSERT_FALSE(r) << c.name;
    if (std::string(c.name) == "banner") {
      EXPECT_TRUE(r.error().display().ends_with("\xE2\x80\x94 raw: Starting scripted server v1")) << r.error().display();
      EXPECT_TRUE(r.error().display().starts_with("Transport error: Failed to parse JSON-RPC response: "));
    } else if (std::string(c.name) == "refused") {
      EXPECT_TRUE(r.error().display().starts_with(c.want)) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.want) << c.name;
    }
    EXPECT_EQ(r.error().display().find("sec\nret"), std::string::npos);
  }
  McpServerConfig sse_no_url;
  sse_no_url.transport = TransportType::Sse;
  auto r = run_mt(McpManager::connect_server("s", sse_no_url));
  EXPECT_EQ(r.error().display(), "Initialization failed: SSE transport requires 'url'");
  // All failing: a manager without servers, never an error.
  std::map<std::string, McpServerConfig> servers{{"s", silent}, {"x", no_command}};
  auto manager = run_mt(McpManager::connect_all(servers));
  EXPECT_TRUE(manager->server_names().empty());
  EXPECT_TRUE(manager->all_tools().empty());
}

TEST_F(McpPeerTest, ScriptedAnswers) {
  struct Seen {
    bool resources = true;
    std::vector<std::string> texts;
  };
  auto body = []() -> asio::awaitable<Seen> {
    std::map<std::string, McpServerConfig> servers{{"s", stdio_server({kPeers + "/scripted.mjs", "resources-null"})}};
    auto manager = co_await McpManager::connect_all(servers);
    kalvex_tools::ToolRegistry reg;
    register_mcp_tools(reg, manager, {}, servers);
    Seen seen;
    seen.resources = manager->server_supports_resources("s");
    for (std::string tool : {"fail", "empty"}) {
      auto r = co_await call_registered(reg, tool, json::object());
      seen.texts.push_back(r.content + (r.is_error ? " [error]" : ""));
    }
    seen.texts.push_back(reg.get("fail")->description() + "|" + (reg.get("fail")->is_deferred() ? "deferred" : ""));
    auto unknown = co_await manager->call_tool("nope", "x", json::object());
    seen.texts.push_back(unknown.error().display());
    auto resources = co_await manager->list_resources("s");
    seen.texts.push_back(resources.error().display());
    co_return seen;
  };
  auto seen = run_mt(body());
  EXPECT_FALSE(seen.resources);
  EXPECT_EQ(seen.texts, (std::vector<std::string>{
                            "MCP tool error: JSON-RPC error -32602: Invalid params [error]",
                            "MCP tool error: Transport error: No result in tool call response [error]",
                            "|deferred",
                            "Server not found: nope",
                            "JSON-RPC error -32601: Method not found",
                        }));
}

TEST_F(McpPeerTest, AcceptedWithAnEmptyBodyIsNoAnswer) {
  asio::io_context ctx;
  HttpPeer peer(ctx, {kPeers + "/scripted.mjs", "accepted"}, (scratch / "accepted.log").string());
  auto r = run_mt(McpManager::connect_server("s", http_server(TransportType::StreamableHttp, peer.base() + "/mcp")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Transport error: Parse JSON response failed: ")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with(" \xE2\x80\x94 raw: ")) << r.error().display();
}

TEST_F(McpPeerTest, AnEndedEventStreamFailsTheWaitingCall) {
  asio::io_context ctx;
  HttpPeer peer(ctx, {kPeers + "/scripted.mjs", "sse-drop"}, (scratch / "drop.log").string());
  auto body = [](std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::map<std::string, McpServerConfig> servers{{"d", http_server(TransportType::Sse, url)}};
    auto manager = co_await McpManager::connect_all(servers);
    std::vector<std::string> seen = manager->server_names();
    kalvex_tools::ToolRegistry reg;
    register_mcp_tools(reg, manager, {}, servers);
    // The stream ends instead of the answer: the call fails at once, and so does a later one.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await call_registered(reg, "hang", json::object());
      seen.push_back(r.content);
    }
    co_return seen;
  };
  EXPECT_EQ(run_mt(body(peer.base() + "/sse")),
            (std::vector<std::string>{"d", "MCP tool error: Transport error: Response channel closed unexpectedly",
                                      "MCP tool error: Transport error: Response channel closed unexpectedly"}));
}

TEST_F(McpPeerTest, ConcurrentRequestsOnOneStdioServerGetTheirOwnAnswers) {
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    std::map<std::string, McpServerConfig> servers{{"s", stdio_server({kEverything, "stdio"})}};
    auto manager = co_await McpManager::connect_all(servers);
    using namespace asio::experimental::awaitable_operators;
    const json a = {{"message", "a"}};
    const json b = {{"message", "b"}};
    auto [ra, rb, rc] = co_await kalvex::serialized(manager->call_tool("s", "echo", a) &&
                                                    manager->call_tool("s", "echo", b) && manager->list_resources("s"));
    std::vector<std::string> seen;
    for (auto* r : {&ra, &rb}) seen.push_back(r->has_value() ? std::get<McpTextContent>((*r)->content[0]).text : "error");
    seen.push_back(rc.has_value() && !rc->empty() ? "resources" : "none");
    co_return seen;
  };
  EXPECT_EQ(run_mt(body()), (std::vector<std::string>{"Echo: a", "Echo: b", "resources"}));
}

}  // namespace
