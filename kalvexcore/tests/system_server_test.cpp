// Black-box tests of keep-awake and runtime preparation through the built
// server, with a scripted stand-in for the helper program.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "node_roots.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using namespace std::chrono_literals;
using testing::request;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kFakeHelper = std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-system/tests/fixtures/fake-keepawake";

json preferences(std::uint16_t port) { return json::parse(request(port, "GET", "/api/settings/client").body)["data"]; }

std::vector<std::string> helper_log(const fs::path& p) { return testing::lines_of(testing::read_file(p)); }

bool running(pid_t pid) {
  const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

std::vector<pid_t> started_pids(const fs::path& log) {
  std::vector<pid_t> out;
  for (const auto& l : helper_log(log))
    if (l.rfind("start ", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(l.substr(6))));
  return out;
}

TEST(KeepAwakeServer, AFirstLaunchStoresTrueRunsTheHelperAndShutdownStopsIt) {
  TempDir dir;
  const auto log = dir.path() / "helper.log";
  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                             {{"KALVEX_KEEPAWKE_PATH", kFakeHelper}, {"FAKE_KEEPAWAKE_LOG", log.string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(eventually([&] { return started_pids(log).size() == 1; }));
  const pid_t helper = started_pids(log).front();
  const auto lines = helper_log(log);
  EXPECT_EQ(lines.front().rfind("recover ", 0), 0u);
  EXPECT_NE(lines.back().find("--watch-parent " + std::to_string(server->pid()) + " --quiet"), std::string::npos)
      << lines.back();
  EXPECT_EQ(preferences(*port)["keepAwake"], true);

  const auto stopped = stop_server(*server, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(running(helper));
  const auto after = helper_log(log);
  EXPECT_NE(std::ranges::find(after, "term " + std::to_string(helper)), after.end());
  const auto messages = testing::log_messages(testing::todays_file(dir.path() / "data" / "logs", "kalvexcore.log"));
  const long off = testing::index_of(messages, "System keep-awake disabled during graceful shutdown");
  EXPECT_GE(off, 0);
  EXPECT_GT(testing::index_of(messages, "Server shut down gracefully"), off);
}

TEST(KeepAwakeServer, AStoredFalseStartsNoHelper) {
  TempDir dir;
  const auto log = dir.path() / "helper.log";
  const std::map<std::string, std::optional<std::string>> env = {{"KALVEX_KEEPAWKE_PATH", kFakeHelper},
                                                                 {"FAKE_KEEPAWAKE_LOG", log.string()}};
  {
    auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"}, env);
    const auto port = server->wait_for_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return started_pids(log).size() == 1; }));
    ASSERT_EQ(request(*port, "PUT", "/api/settings/client", R"({"keepAwake":false})").status, 200);
    EXPECT_FALSE(running(started_pids(log).front()));
    EXPECT_EQ(stop_server(*server).status, 0);
  }
  fs::remove(log);
  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"}, env);
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  // The restore has run once the stored value can be read back unchanged.
  EXPECT_EQ(preferences(*port)["keepAwake"], false);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(started_pids(log).empty());
  EXPECT_EQ(stop_server(*server).status, 0);
}

// A copy of the built server in a folder of its own, where no helper sits
// beside it.
fs::path server_without_helper(const TempDir& dir) {
  const auto copy = dir.path() / "bin" / "kalvexcore";
  fs::create_directories(copy.parent_path());
  fs::copy_file(testing::program_path(), copy);
  return copy;
}

TEST(KeepAwakeServer, WithoutAHelperTheFirstLaunchStillStoresTrueAndSwitchingOnFails) {
  for (const auto& configured : {std::optional<std::string>(), std::optional<std::string>("dir")}) {
    TempDir dir;
    const auto data = dir.path() / "data";
    testing::ServerProcess server(
        {server_without_helper(dir).string(), "--port", "0", "--data-dir", data.string(), "--local"},
        testing::quiet_server_env(
            {{"KALVEX_KEEPAWKE_PATH", configured ? std::optional(dir.path().string()) : std::nullopt}}));
    const auto port = server.wait_for_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return preferences(*port).value("keepAwake", false); }));
    const auto on = request(*port, "PUT", "/api/settings/client", R"({"keepAwake":true,"theme":"dark"})");
    EXPECT_EQ(on.status, 500) << on.body;
    EXPECT_FALSE(preferences(*port).contains("theme"));
    EXPECT_EQ(request(*port, "PUT", "/api/settings/client", R"({"keepAwake":false})").status, 200);
    EXPECT_EQ(stop_server(server).status, 0);
    const auto messages = testing::log_messages(testing::todays_file(data / "logs", "kalvexcore.log"));
    EXPECT_GE(testing::index_of(messages, "Failed to restore system keep-awake assertion"), 0);
    EXPECT_GE(testing::index_of(messages, "First launch: enabling system keep-awake by default"), 0);
  }
}

// The helper built beside the server, on a simulated machine on AC power: the
// server finds and starts it by itself, and once the server is killed the
// helper notices its parent gone and releases.
TEST(KeepAwakeServer, TheHelperBesideTheServerReleasesOnceTheServerIsKilled) {
  TempDir dir;
  const auto machine = dir.path() / "machine";
  fs::create_directories(machine);
  std::ofstream(machine / "power") << "AC Power\n";
  const auto data = dir.path() / "data";
  const auto pid_file = data / "keepawake.session.json";
  auto server = start_server({"--data-dir", data.string(), "--local"},
                             {{"KALVEX_KEEPAWKE_PATH", std::nullopt}, {"VELNOR_KEEPAWAKE_SIM_DIR", machine.string()}});
  ASSERT_TRUE(server->wait_for_port());
  ASSERT_TRUE(eventually([&] { return testing::read_file(pid_file).find("\"lidClosedAwake\": true") != std::string::npos; }));
  const auto text = testing::read_file(pid_file);
  const auto at = text.find("\"pid\": ");
  ASSERT_NE(at, std::string::npos);
  const auto helper = static_cast<pid_t>(std::stol(text.substr(at + 7)));
  // The server's own child, watching it.
  const auto stat = testing::read_file("/proc/" + std::to_string(helper) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  EXPECT_EQ(parent, server->pid());
  const auto calls = [&] { return helper_log(machine / "calls.log"); };
  const auto before = calls();
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + 2),
            (std::vector<std::string>{"assertion acquire 1", "clamshell 1"}));

  server->signal(SIGKILL);
  EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(pid_file); }, 5s));
  EXPECT_TRUE(eventually([&] { return !running(helper); }, 5s));
  const auto after = calls();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "clamshell 0");
  EXPECT_EQ(after.back(), "assertion release 1");
}

}  // namespace
}  // namespace kalvex::app

namespace kalvex::app {
namespace {

using http::test::NodeWsClient;

// The "runtime.statusChanged" payloads a client received, in order.
std::vector<json> status_events(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    const auto e = json::parse(l);
    if (e["event"] != "message") continue;
    const auto msg = json::parse(e["data"].get<std::string>());
    if (msg["name"] == "runtime.statusChanged") out.push_back(msg["data"]);
  }
  return out;
}

// A server in bundled mode over a scripted Node.js root, once its own
// start-up preparation has ended, and a /ws client that stays 8 s.
struct PreparedServer {
  TempDir dir;
  std::unique_ptr<testing::ServerProcess> server;
  std::uint16_t port = 0;

  // `bundle`: export node and tools with prepare-managed-resources first
  // (as a release does), else only the scripted Node.js root is there.
  PreparedServer(void (*make_root)(const std::filesystem::path&), bool bundle) {
    const auto root = (bundle ? dir.path() / "source" : dir.path() / "resources");
    make_root(root / "node" / testing::node_dir_name());
    if (bundle) {
      const auto r = testing::run_program({"--data-dir", (dir.path() / "export-data").string(),
                                           "--managed-resources-mode", "bundled", "prepare-managed-resources",
                                           "--bundle-out", (dir.path() / "resources").string()},
                                          {{"KALVEX_BUNDLED_MANAGED_RESOURCES", root.string()}});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    server = start_server({"--data-dir", (dir.path() / "data").string(), "--local", "--managed-resources-mode",
                           "bundled"},
                          {{"KALVEX_BUNDLED_MANAGED_RESOURCES", (dir.path() / "resources").string()}});
    port = server->wait_for_port().value_or(0);
    const auto log = dir.path() / "data" / "logs";
    eventually([&] {
      const auto file = testing::todays_file(log, "kalvexcore.log");
      const auto text = testing::read_file(file);
      return text.find("startup: managed runtime background preparation") != std::string::npos &&
             (text.find("preparation completed") != std::string::npos ||
              text.find("preparation failed") != std::string::npos);
    });
  }
};

TEST(RuntimePreparationServer, ProgressReachesWebSocketClientsWithTheRequestsScope) {
  if (auto missing = http::test::ensure_node_ws()) {
    GTEST_SKIP() << *missing;
  }
  PreparedServer s(testing::make_offline_npm_node_root, true);
  ASSERT_NE(s.port, 0);
  NodeWsClient ws("ws://127.0.0.1:" + std::to_string(s.port) + "/ws", R"([{"sleep":4000},{"close":[1000,"bye"]}])");
  ASSERT_TRUE(ws.wait_for("\"open\""));

  const auto node = request(s.port, "POST", "/api/system/ensure-node-runtime",
                            R"({"scope":{"kind":"conversation","id":"c1"}})");
  EXPECT_EQ(node.status, 200);
  EXPECT_EQ(node.body, R"({"success":true,"data":{"ready":true}})");
  const auto tool = request(s.port, "POST", "/api/system/ensure-managed-acp-tool",
                            R"({"tool_id":"codex-acp","scope":{"kind":"custom_agent","id":"a1"}})");
  EXPECT_EQ(tool.status, 200) << tool.body;
  const auto wrong = request(s.port, "POST", "/api/system/ensure-managed-acp-tool",
                             R"({"tool_id":"Codex-acp","scope":{"kind":"mcp","id":"m1"}})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error"], "Unsupported managed ACP tool 'Codex-acp'");
  EXPECT_EQ(request(s.port, "POST", "/api/system/ensure-node-runtime", R"({"scope":{"kind":"team","id":"t"}})").status,
            400);

  const auto events = status_events(ws.finish());
  ASSERT_FALSE(events.empty());
  // The node request: node events with its scope and no resource id.
  EXPECT_EQ(events.front()["resource"], "node");
  EXPECT_EQ(events.front()["scope"], json::parse(R"({"kind":"conversation","id":"c1"})"));
  EXPECT_FALSE(events.front().contains("resource_id"));
  // The tool request: node events first, then the tool's, all with its scope.
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (e["scope"]["id"] == "m1") {
      ADD_FAILURE() << "an unknown tool published " << e.dump();
    }
    if (e["scope"]["id"] != "a1") continue;
    order.push_back(e["resource"].get<std::string>());
    if (e["resource"] == "acp_tool") {
      EXPECT_EQ(e["resource_id"], "codex-acp");
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "node");
  EXPECT_EQ(order.back(), "acp_tool");
  const auto first_tool = std::ranges::find(order, "acp_tool");
  EXPECT_TRUE(std::all_of(order.begin(), first_tool, [](auto& r) { return r == "node"; }));
  EXPECT_TRUE(std::all_of(first_tool, order.end(), [](auto& r) { return r == "acp_tool"; }));
  EXPECT_EQ(stop_server(*s.server).status, 0);
}

TEST(RuntimePreparationServer, AFailingToolInstallAnswersItsText) {
  PreparedServer s(testing::make_failing_npm_node_root, false);
  ASSERT_NE(s.port, 0);
  const auto tool = request(s.port, "POST", "/api/system/ensure-managed-acp-tool",
                            R"({"tool_id":"claude-agent-acp","scope":{"kind":"conversation","id":"c1"}})");
  EXPECT_EQ(tool.status, 400);
  const auto error = json::parse(tool.body)["error"].get<std::string>();
  EXPECT_EQ(error.rfind("bundled managed Claude ACP artifact missing under ", 0), 0u) << error;
  EXPECT_EQ(stop_server(*s.server).status, 0);
}

}  // namespace
}  // namespace kalvex::app

namespace kalvex::app {
namespace {

// A Node.js download mirror that holds every request until `flag` exists and
// then answers 404; it writes its port to `port_file`.
constexpr const char* kHoldingMirror = R"(
import http.server, os, sys, time
flag, port_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        while not os.path.exists(flag):
            time.sleep(0.05)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)";

TEST(RuntimePreparationServer, AStartUpDownloadRefusedWithAStatusReachesClientsAsAFailedEvent) {
  if (auto missing = http::test::ensure_node_ws()) {
    GTEST_SKIP() << *missing;
  }
  TempDir dir;
  const auto flag = dir.path() / "answer-now";
  const auto port_file = dir.path() / "mirror.port";
  testing::ServerProcess mirror({"/usr/bin/python3", "-c", kHoldingMirror, flag.string(), port_file.string()}, {});
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }));
  const std::string mirror_url = "http://127.0.0.1:" + testing::read_file(port_file);

  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                             {{"KALVEX_NODE_DIST_MIRROR", mirror_url}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  NodeWsClient ws("ws://127.0.0.1:" + std::to_string(*port) + "/ws", R"([{"sleep":5000},{"close":[1000,"bye"]}])");
  ASSERT_TRUE(ws.wait_for("\"open\""));
  std::ofstream(flag) << "";
  const auto events = status_events(ws.finish());
  const auto failed = std::ranges::find_if(events, [](const json& e) { return e["phase"] == "failed"; });
  ASSERT_NE(failed, events.end()) << json(events).dump();
  EXPECT_EQ((*failed)["failure_kind"], "http_status");
  EXPECT_EQ((*failed)["status_code"], 404);
  EXPECT_EQ((*failed)["resource"], "node");
  EXPECT_EQ((*failed)["scope"], json::parse(R"({"id":"startup","kind":"custom_agent"})"));
  EXPECT_EQ(stop_server(*server).status, 0);
  mirror.signal(SIGKILL);
  mirror.wait_exit();
}

}  // namespace
}  // namespace kalvex::app
