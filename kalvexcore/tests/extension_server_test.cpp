// Extensions through the built server: a data directory written before the
// start (extension folders with hook scripts, a state file), the hooks'
// traces over restarts and a version bump, the list, permission, enable and
// disable routes with their /ws events, a degraded start, the asset and
// logo routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "program_support.hpp"

namespace kalvex::app::extension_server_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Rows of a query through the sqlite3 program, one line each.
std::vector<std::string> query_rows(const fs::path& db, const std::string& sql) {
  const fs::path out = db.parent_path() / "query.out";
  const std::string cmd = "sqlite3 -cmd '.timeout 10000' '" + db.string() + "' \"" + sql + "\" > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(out);
  return testing::lines_of(testing::read_file(out));
}

class ExtensionServer : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path root = data / "extensions";
  fs::path hooks = dir.path() / "hooks.log";
  fs::path states = data / "extension-states.json";
  std::unique_ptr<testing::ServerProcess> server;
  std::uint16_t port = 0;

  // An extension whose four hooks log "<name> <hook> <cwd> <install dir>".
  void extension(const std::string& name, const std::string& version, const std::string& extra = "",
                 const std::string& file = "corlin-extension.json") {
    const fs::path ext = root / name;
    write(ext / file, R"({"name":")" + name + R"(","version":")" + version + R"(","lifecycle":{)" +
                          R"("onInstall":"h/install.sh","onActivate":"h/activate.sh","onDeactivate":"h/deactivate.sh"})" +
                          extra + "}");
    for (const char* hook : {"install", "activate", "deactivate"}) {
      write(ext / "h" / (std::string(hook) + ".sh"),
            "#!/bin/sh\necho \"" + name + " " + hook + " $(pwd) $KALVEX_AGENT_INSTALL_DIR\" >> '" + hooks.string() + "'\n",
            true);
    }
  }

  void start(std::vector<std::string> args = {"--local"}, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    server = testing::start_server(std::move(args), std::move(env));
    port = server->wait_for_port().value_or(0);
    ASSERT_NE(port, 0) << server->err();
    bool serving = false;
    for (int i = 0; i < 600 && !serving; ++i) {
      serving = testing::request(port, "GET", "/health").status == 200;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(serving) << server->err();
  }
  void stop() {
    auto stopped = testing::stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    server.reset();
  }
  std::vector<std::string> hook_lines() {
    auto lines = testing::lines_of(testing::read_file(hooks));
    fs::remove(hooks);
    return lines;
  }
  json data_of(const std::string& path) {
    const auto r = testing::request(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path << r.body;
    return r.data()["data"];
  }
  testing::Reply post(const std::string& path, const std::string& body) {
    return testing::request(port, "POST", path, body);
  }
  std::vector<std::string> log_messages() {
    return testing::log_messages(testing::todays_file(data / "logs", "kalvexcore.log"));
  }
};

TEST_F(ExtensionServer, HooksListsStatesAndChangesOverRestarts) {
  extension("demo", "1.0.0",
            R"(,"permissions":{"network":true},"contributes":{"acpAdapters":[{"id":"lite","name":"Lite","cliCommand":"sqlite3","cliHostPath":true}]})");
  write(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", root / "demo" / "out.txt");
  extension("legacy", "2.0.0", "", "kalvexcore-extension.json");
  extension("beta", "1.0.0-beta.1", R"(,"i18n":{"locales":["en-US"]})");
  write(root / "beta" / "i18n" / "en-US.json", "{not json");
  extension("off", "1.0.0", R"(,"permissions":{"shell":true})");
  // Refused, each with its own warning: an engine it does not fit, an API
  // version from the future, a reserved name, a version that is not one, a
  // broken manifest, an empty folder.
  extension("future", "1.0.0", R"(,"engine":{"velnor":"^9"})");
  extension("api", "1.0.0", R"(,"apiVersion":"1.0.1")");
  extension("System-helper", "1.0.0");
  extension("short", "1.0");
  write(root / "broken" / "corlin-extension.json", "{");
  fs::create_directories(root / "empty");
  write(states, R"({"version":1,"extensions":{"off":{"enabled":false,"installed":true,"lastVersion":"1.0.0"},)"
                R"("gone":{"enabled":true,"installed":true,"lastVersion":"3.0.0"}}})");

  start();
  // Dependency-free, so by name; absent display names and descriptions
  // leave their keys out.
  const auto r = testing::request(port, "GET", "/api/extensions");
  EXPECT_EQ(r.body,
            R"({"success":true,"data":[{"name":"beta","version":"1.0.0-beta.1","enabled":true,"source":"local"},)"
            R"({"name":"demo","version":"1.0.0","enabled":true,"source":"local"},)"
            R"({"name":"legacy","version":"2.0.0","enabled":true,"source":"local"},)"
            R"({"name":"off","version":"1.0.0","enabled":false,"source":"local"}]})");
  const auto first = hook_lines();
  const std::string demo_dir = (root / "demo").string();
  EXPECT_EQ(first, (std::vector<std::string>{
                       "beta install " + (root / "beta").string() + " " + (root / "beta").string(),
                       "beta activate " + (root / "beta").string() + " " + (root / "beta").string(),
                       "demo install " + demo_dir + " " + demo_dir, "demo activate " + demo_dir + " " + demo_dir,
                       "legacy install " + (root / "legacy").string() + " " + (root / "legacy").string(),
                       "legacy activate " + (root / "legacy").string() + " " + (root / "legacy").string()}));
  const auto adapters = data_of("/api/extensions/acp-adapters");
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]["cliCommand"], "sqlite3");
  EXPECT_EQ(post("/api/extensions/risk-level", R"({"name":"off"})").body,
            R"({"success":true,"data":{"riskLevel":"dangerous"}})");
  EXPECT_EQ(post("/api/extensions/risk-level", R"({"name":"demo"})").data()["data"]["riskLevel"], "dangerous");
  // The beta's table does not parse: left out.
  EXPECT_EQ(post("/api/extensions/i18n", R"({"locale":"en-US"})").body, R"({"success":true,"data":{}})");
  // The link out of the folder, a dot-dot part and a backslash are refused.
  for (const char* path : {"/api/extensions/demo/assets/out.txt", "/api/extensions/demo/assets/%2E%2E/legacy/x",
                           "/api/extensions/demo/assets/h%5Cinstall.sh"}) {
    EXPECT_EQ(testing::request(port, "GET", path).status, 403) << path;
  }
  EXPECT_EQ(testing::request(port, "GET", "/api/extensions/demo/assets/h/install.sh").status, 200);
  EXPECT_EQ(testing::request(port, "GET", "/api/extensions/demo/assets/nope").status, 404);
  EXPECT_EQ(testing::request(port, "GET", "/api/extensions/demo/assets/h").status, 500);
  EXPECT_EQ(post("/api/extensions/enable", R"({"name":"nope"})").status, 404);
  EXPECT_EQ(post("/api/extensions/enable", R"({"nome":"demo"})").status, 400);
  EXPECT_EQ(testing::request(port, "POST", "/api/extensions/enable", R"({"name":"demo"})", "text/plain").status, 415);
  EXPECT_EQ(testing::request(port, "GET", "/api/extensions/enable").status, 405);
  // The adapter became an agent row of the extension's package.
  EXPECT_EQ(query_rows(data / "kalvex-backend.db",
                       "SELECT COUNT(*) FROM agent_metadata WHERE agent_source = 'extension' AND "
                       "json_extract(agent_source_info, '$.hub_package_id') = 'demo';"),
            (std::vector<std::string>{"1"}));
  stop();
  auto messages = log_messages();
  for (const char* warning : {"extension filtered out: engine incompatible", "extension filtered out: apiVersion incompatible"}) {
    EXPECT_NE(testing::index_of(messages, warning), -1) << warning;
  }
  EXPECT_GE(std::count(messages.begin(), messages.end(), "skipping extension with invalid manifest"), 4);
  // Every member with its three keys, "gone" dropped, "off" kept as it was.
  EXPECT_EQ(testing::read_file(states),
            "{\n  \"version\": 1,\n  \"extensions\": {\n"
            "    \"beta\": {\n      \"enabled\": true,\n      \"installed\": true,\n      \"lastVersion\": \"1.0.0-beta.1\"\n    },\n"
            "    \"demo\": {\n      \"enabled\": true,\n      \"installed\": true,\n      \"lastVersion\": \"1.0.0\"\n    },\n"
            "    \"legacy\": {\n      \"enabled\": true,\n      \"installed\": true,\n      \"lastVersion\": \"2.0.0\"\n    },\n"
            "    \"off\": {\n      \"enabled\": false,\n      \"installed\": true,\n      \"lastVersion\": \"1.0.0\"\n    }\n"
            "  }\n}");

  // A restart: activation only; a bumped version installs again.
  extension("legacy", "2.1.0", "", "kalvexcore-extension.json");
  start();
  const auto second = hook_lines();
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].rfind("legacy install ", 0), 0u);
  EXPECT_EQ(second[0].rfind("beta activate ", 0), 0u);

  // Enable and disable: /ws events, no hook, persisted; a disable just
  // before the stop is written by the shutdown.
  ASSERT_FALSE(http::test::ensure_node_ws().has_value());
  http::test::NodeWsClient ws("ws://127.0.0.1:" + std::to_string(port) + "/ws",
                              R"([{"sleep":2500},{"close":[1000,"bye"]}])");
  ASSERT_TRUE(ws.wait_for("\"open\""));
  EXPECT_EQ(post("/api/extensions/enable", R"({"name":"off"})").body, R"({"success":true})");
  EXPECT_EQ(post("/api/extensions/enable", R"({"name":"off"})").body, R"({"success":true})");
  EXPECT_EQ(post("/api/extensions/disable", R"({"name":"demo","reason":"testing"})").body, R"({"success":true})");
  EXPECT_TRUE(data_of("/api/extensions/acp-adapters").empty());
  std::vector<std::string> changes;
  for (const auto& line : ws.finish()) {
    const auto e = json::parse(line);
    if (e["event"] != "message") continue;
    const auto msg = json::parse(e["data"].get<std::string>());
    if (msg["name"] == "extensions.state-changed") changes.push_back(msg["data"].dump());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{R"({"enabled":true,"name":"off"})", R"({"enabled":false,"name":"demo"})"}));
  stop();
  EXPECT_TRUE(hook_lines().empty());
  const auto after = testing::read_file(states);
  EXPECT_NE(after.find("\"demo\": {\n      \"enabled\": false"), std::string::npos) << after;
  EXPECT_NE(after.find("\"off\": {\n      \"enabled\": true"), std::string::npos) << after;
}

TEST_F(ExtensionServer, ADegradedStartKeepsTheStateFileAndTheAgentRows) {
  extension("demo", "1.0.0");
  start();
  stop();
  hook_lines();
  // A row of a package that is no longer loaded, planted between starts.
  query_rows(data / "kalvex-backend.db",
             "INSERT INTO agent_metadata (id, name, agent_type, agent_source, agent_source_info, created_at, updated_at) "
             "VALUES ('ext-old', 'Old', 'acp', 'extension', '{\\\"hub_package_id\\\":\\\"old\\\"}', 1, 1);");
  const std::string v2 = R"({"version":2,"extensions":{"demo":{"enabled":true}}})";
  write(states, v2);
  start();
  EXPECT_EQ(data_of("/api/extensions"), json::array());
  stop();
  EXPECT_EQ(testing::read_file(states), v2);
  EXPECT_TRUE(hook_lines().empty());
  auto records = testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log"));
  bool degraded = false;
  for (const auto& r : records) {
    degraded = degraded || (r["fields"]["message"] == "extension registry initialize failed" &&
                            r["fields"]["code"] == "BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY");
  }
  EXPECT_TRUE(degraded);
  EXPECT_EQ(query_rows(data / "kalvex-backend.db", "SELECT id FROM agent_metadata WHERE id = 'ext-old';"),
            (std::vector<std::string>{"ext-old"}));
  // A working start removes it.
  fs::remove(states);
  start();
  stop();
  EXPECT_TRUE(query_rows(data / "kalvex-backend.db", "SELECT id FROM agent_metadata WHERE id = 'ext-old';").empty());
  EXPECT_NE(testing::index_of(log_messages(), "startup: removed stale extension agent rows"), -1);
}

TEST_F(ExtensionServer, ListedRootsAndDependencyOrder) {
  const fs::path listed = dir.path() / "listed";
  root = listed;
  extension("zeta", "1.0.0", R"(,"dependencies":{"alpha":"^1.0.0"})");
  extension("alpha", "1.0.0");
  extension("cyc-a", "1.0.0", R"(,"dependencies":{"cyc-b":"*"})");
  extension("cyc-b", "1.0.0", R"(,"dependencies":{"cyc-a":"*"})");
  root = data / "extensions";
  extension("local-only", "1.0.0");
  start({"--local"}, {{"KALVEX_EXTENSIONS_PATH", listed.string()}, {"KALVEX_E2E_TEST", "1"}});
  const auto list = data_of("/api/extensions");
  ASSERT_EQ(list.size(), 4u);
  for (const auto& e : list) EXPECT_EQ(e["source"], "env");
  stop();
  const auto lines = hook_lines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  EXPECT_LT(at("alpha activate"), at("zeta install"));
  EXPECT_LT(at("cyc-a activate"), static_cast<long>(lines.size()));
  EXPECT_EQ(at("local-only"), static_cast<long>(lines.size()));
  EXPECT_NE(testing::index_of(log_messages(), "dependency validation found issues"), -1);
}

TEST_F(ExtensionServer, LogosNeedNoSignIn) {
  start({});
  EXPECT_EQ(testing::request(port, "GET", "/api/extensions").status, 401);
  const auto logo = testing::request(port, "GET", "/api/assets/logos/brand/kalvex.svg");
  EXPECT_EQ(logo.status, 200);
  EXPECT_NE(logo.head.find("etag: \""), std::string::npos) << logo.head;
  EXPECT_EQ(testing::request(port, "GET", "/api/assets/logos/brand/%2E%2E/x.svg").status, 403);
  stop();
}

}  // namespace
}  // namespace kalvex::app::extension_server_test
