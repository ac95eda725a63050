// The extension hub through the built server: a hub index and its archives
// served by a loopback peer (KALVEX_HUB_INDEX_URL), the /ws events on Node's
// `ws` client, the files the install leaves, the agent row it registers
// (read with sqlite3), uninstall against the process table, and local
// engines with the probe against the ACP agent on the official SDK.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <mutex>

#include "agents/agent_server.hpp"
#include "http_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

extern char** environ;

namespace kalvex::app {
namespace {

using http::test::NodeWsClient;

class HubServer : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
    fs::create_directories(served);
  }
  std::uint16_t start_hub() {
    auto e = env();
    e["KALVEX_HUB_INDEX_URL"] = peer.base() + "/velnor-plugins/index.json";
    server = start_server({"--data-dir", data.string(), "--local"}, e);
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    return port.value_or(0);
  }
  void serve_index(std::string text) {
    std::lock_guard lock(mu);
    index_text = std::move(text);
  }
  // The archive as /velnor-plugins/<file>, and its digest.
  std::string archive(const std::string& file, const std::vector<kalvex_test::ArchiveEntry>& entries) {
    kalvex_test::write_zip(served / file, entries);
    return kalvex_test::sha256_file(served / file);
  }
  std::size_t requests_for(std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path.ends_with(suffix) ? 1 : 0;
    return n;
  }
  json post_data(std::uint16_t port, const std::string& path, const json& body) {
    const auto r = request(port, "POST", path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return data_of(r);
  }
  std::unique_ptr<NodeWsClient> connect(std::uint16_t port) {
    auto ws = std::make_unique<NodeWsClient>("ws://127.0.0.1:" + std::to_string(port) + "/ws", R"([{"sleep":60000}])");
    EXPECT_TRUE(ws->wait_for("\"open\""));
    return ws;
  }
  // The next `n` "hub.state-changed" payloads.
  static std::vector<json> hub_events(NodeWsClient& ws, std::size_t n) {
    std::vector<json> out;
    while (out.size() < n) {
      auto line = ws.next_line(std::chrono::seconds(30));
      if (!line) break;
      const auto event = json::parse(*line);
      if (event.value("event", "") != "message") continue;
      const auto envelope = json::parse(event["data"].get<std::string>());
      if (envelope.value("name", "") == "hub.state-changed") out.push_back(envelope["data"]);
    }
    return out;
  }
  std::vector<std::string> hub_dir_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data / "extensions")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path served = dir.path() / "served";
  std::mutex mu;
  std::string index_text = R"({"extensions":[]})";
  kalvex_test::HttpServer peer{[this](const std::string& path) {
    kalvex_test::HttpResponse r;
    const std::string prefix = "/velnor-plugins/";
    if (path == prefix + "index.json") {
      std::lock_guard lock(mu);
      r.body = index_text;
    } else if (path.starts_with(prefix) && fs::is_regular_file(served / path.substr(prefix.size()))) {
      r.body = kalvex_test::read_file(served / path.substr(prefix.size()));
    } else {
      r.status = 404;
    }
    return r;
  }};
};

constexpr const char* kManifest =
    R"({"name":"demo","version":"1.0.0","contributes":{"acpAdapters":[{"id":"cli","name":"Demo CLI","cliCommand":"bin/run"}]}})";

TEST_F(HubServer, InstallListUninstallThroughTheServer) {
  using E = kalvex_test::ArchiveEntry;
  const auto sum = archive("demo.zip", {{E::Type::File, "corlin-extension.json", kManifest},
                                        {E::Type::File, "bin/run", "#!/bin/sh\nexec sleep 300\n", 0755}});
  // The keyed layout; the label orders the list ("Alpha" before "demo").
  serve_index(R"({"schemaVersion":1,"extensions":{
    "demo":{"version":"1.0.0","dist":{"tarball":"demo.zip","integrity":"sha256-)" + sum + R"(","unpackedSize":400},
            "contributes":{"acpAdapters":["cli"]}},
    "zed":{"displayName":"Alpha","version":"2.0.0","tags":["t"]}}})");
  const auto port = start_hub();
  const auto list = data_of(request(port, "GET", "/api/hub/extensions"));
  EXPECT_EQ(list, json::parse(R"([
    {"name":"zed","version":"2.0.0","display_name":"Alpha","tags":["t"],"bundled":false,"status":"not_installed"},
    {"name":"demo","version":"1.0.0","bundled":false,"hubs":["acpAdapters"],"status":"not_installed"}])"))
      << list.dump();

  auto ws = connect(port);
  EXPECT_EQ(post_data(port, "/api/hub/install", {{"name", "demo"}}), json::parse(R"({"success":true})"));
  EXPECT_EQ(hub_events(*ws, 2), (std::vector<json>{json::parse(R"({"error":null,"name":"demo","status":"installing"})"),
                                                   json::parse(R"({"error":null,"name":"demo","status":"installed"})")}));
  const auto ext = data / "extensions" / "demo";
  // The archive's 0755 under the server's owner-only umask.
  EXPECT_EQ(fs::status(ext / "bin" / "run").permissions() & fs::perms::mask, static_cast<fs::perms>(0700));
  EXPECT_EQ(hub_dir_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "demo", "index.json"}));
  const auto row = db_row(db, "ext:demo:cli");
  EXPECT_EQ(row["agent_source"], "extension") << row.dump();
  EXPECT_EQ(row["command"], (ext / "bin" / "run").string());
  EXPECT_EQ(json::parse(row["agent_source_info"].get<std::string>())["hub_package_id"], "demo");
  EXPECT_EQ(data_of(request(port, "GET", "/api/hub/extensions"))[1]["status"], "installed");

  // A second install downloads nothing.
  EXPECT_EQ(post_data(port, "/api/hub/install", {{"name", "demo"}})["success"], true);
  EXPECT_EQ(requests_for("demo.zip"), 1u);
  hub_events(*ws, 2);

  // Uninstall kills what runs from the folder, spares a sibling whose name
  // starts the same, removes the folder and the agent row.
  const auto sibling_dir = data / "extensions" / "demobar" / "bin";
  fs::create_directories(sibling_dir);
  fs::copy_file("/bin/sleep", sibling_dir / "sleep");
  fs::copy_file("/bin/sleep", ext / "bin" / "sleep");
  const std::string own = (ext / "bin" / "sleep").string();
  const std::string sleeper = (sibling_dir / "sleep").string();
  pid_t inside = -1, sibling = -1;
  char* a1[] = {const_cast<char*>(own.c_str()), const_cast<char*>("300"), nullptr};
  char* a2[] = {const_cast<char*>(sleeper.c_str()), const_cast<char*>("300"), nullptr};
  ASSERT_EQ(::posix_spawn(&inside, own.c_str(), nullptr, nullptr, a1, environ), 0);
  ASSERT_EQ(::posix_spawn(&sibling, sleeper.c_str(), nullptr, nullptr, a2, environ), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(post_data(port, "/api/hub/uninstall", {{"name", "demo"}}), json::parse(R"({"success":true})"));
  EXPECT_EQ(hub_events(*ws, 1), (std::vector<json>{json::parse(R"({"error":null,"name":"demo","status":"uninstalled"})")}));
  int status = 0;
  ASSERT_EQ(::waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(alive(sibling));
  EXPECT_FALSE(fs::exists(ext));
  EXPECT_TRUE(db_row(db, "ext:demo:cli").is_null());
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);

  // The list layout: an invalid remote index keeps the file.
  serve_index("{broken");
  EXPECT_TRUE(data_of(request(port, "POST", "/api/hub/check-updates")).empty());
  EXPECT_EQ(data_of(request(port, "GET", "/api/hub/extensions")).size(), 2u);
  EXPECT_EQ(kalvex_test::read_file(data / "extensions" / ".index.json.tmp"), "{broken");
  ws.reset();
  stop();
}

TEST_F(HubServer, AnInstallKilledBeforeItsSwapLeavesNothingLoadedAfterARestart) {
  using E = kalvex_test::ArchiveEntry;
  const auto sum = archive("demo.zip", {{E::Type::File, "corlin-extension.json", kManifest},
                                        {E::Type::File, "bin/run", "#!/bin/sh\nexec sleep 300\n", 0755}});
  serve_index(R"({"extensions":[{"name":"demo","version":"1.0.0",)"
              R"("dist":{"tarball":"demo.zip","integrity":")" + sum + R"(","unpackedSize":400}}]})");
  const auto port = start_hub();
  // Serving: start-up has passed its own use of the lock.
  ASSERT_EQ(data_of(request(port, "GET", "/api/hub/extensions")).size(), 1u);
  // Holding the install lock stops the install right before its swap: the
  // archive is fetched and unpacked into its staging folder first.
  const auto hub = data / "extensions";
  fs::create_directories(hub);
  const int lock_fd = ::open((hub / ".hub-install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::thread install([&] { (void)request(port, "POST", "/api/hub/install", R"({"name":"demo"})"); });
  auto unpacked = [&] {
    for (const auto& e : fs::directory_iterator(hub)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".staging-demo-") && fs::exists(e.path() / "corlin-extension.json") &&
          fs::exists(e.path() / "bin" / "run") && !fs::exists(e.path() / "extension.zip")) {
        return true;
      }
    }
    return false;
  };
  const bool staged = eventually(unpacked);
  const std::string said = server->out() + server->err();
  ::kill(server->pid(), SIGKILL);
  server.reset();
  install.join();
  ::close(lock_fd);
  ASSERT_TRUE(staged) << "the install did not unpack before taking the lock\n" << said;

  // The next start removes the dead install's folder before anything loads it.
  const auto again = start_hub();
  EXPECT_TRUE(data_of(request(again, "GET", "/api/extensions")).empty());
  EXPECT_EQ(data_of(request(again, "GET", "/api/hub/extensions"))[0]["status"], "not_installed");
  EXPECT_EQ(hub_dir_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "index.json"}));
  EXPECT_TRUE(db_row(db, "ext:demo:cli").is_null());
  // And a new install works as ever.
  EXPECT_EQ(post_data(again, "/api/hub/install", {{"name", "demo"}}), json::parse(R"({"success":true})"));
  EXPECT_EQ(db_row(db, "ext:demo:cli")["command"], (hub / "demo" / "bin" / "run").string());
  EXPECT_EQ(hub_dir_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "demo", "index.json"}));
  stop();
}

TEST_F(HubServer, ALocalEngineOverTheSdkAgentIsProbedCreatedAndListed) {
  ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
  const auto wrapper = add_sdk_wrapper();
  const auto port = start_hub();
  const auto probe = post_data(port, "/api/hub/local-engines/probe", {{"command", "sdk-wrapper"}});
  EXPECT_EQ(probe["found"], true) << probe.dump();
  EXPECT_EQ(probe["resolved_path"], wrapper.string());
  // The SDK agent reads "--version" as one more argument and speaks ACP.
  ASSERT_TRUE(probe["steps"].is_array()) << probe.dump();
  EXPECT_EQ(probe["steps"][0], json::parse(R"({"id":"initialize","ok":true})")) << probe.dump();
  EXPECT_EQ(probe["steps"][1], json::parse(R"({"id":"session/new","ok":true})")) << probe.dump();
  EXPECT_EQ(probe["steps"][2], json::parse(R"({"id":"session/prompt","ok":true})")) << probe.dump();
  EXPECT_FALSE(agents_left()) << "the probe's agent is gone";

  auto ws = connect(port);
  const json adapter = {{"id", "sdk"}, {"name", "SDK agent"}, {"cliCommand", wrapper.string()}};
  EXPECT_EQ(post_data(port, "/api/hub/local-engines", {{"name", "local-sdk"}, {"adapter", adapter}}),
            json::parse(R"({"success":true,"agent_id":"ext:local-sdk:sdk"})"));
  EXPECT_EQ(hub_events(*ws, 1), (std::vector<json>{json::parse(R"({"error":null,"name":"local-sdk","status":"installed"})")}));
  const auto row = db_row(db, "ext:local-sdk:sdk");
  EXPECT_EQ(row["command"], wrapper.string()) << row.dump();
  EXPECT_EQ(row["agent_source"], "extension");
  EXPECT_EQ(post_data(port, "/api/hub/local-engines", {{"name", "local-sdk"}, {"adapter", adapter}})["msg"],
            "An engine named 'local-sdk' already exists");
  ws.reset();
  stop();
  // The engine is loaded at the next start like any extension.
  const auto again = start_hub();
  const auto adapters = data_of(request(again, "GET", "/api/extensions/acp-adapters"));
  ASSERT_EQ(adapters.size(), 1u) << adapters.dump();
  EXPECT_EQ(adapters[0]["_extensionName"], "local-sdk");
  stop();
}

// A local engine wraps a program of the user's own, which may not be there
// yet: the create succeeds, and the agent is listed as missing with the
// command it looks for (by the management list and by the doctor), never
// dropped in silence. A refused create leaves nothing behind.
TEST_F(HubServer, ALocalEngineWhoseCommandIsMissingIsListedUnavailableWithItsReason) {
  ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
  const auto wrapper = add_sdk_wrapper();
  const auto absent = (dir.path() / "not-installed" / "agent").string();
  const struct {
    std::string name, command;
    bool installed;
  } cases[] = {
      {"absent-path", absent, false},
      {"absent-name", "no-such-engine-cli", false},
      {"present", wrapper.string(), true},
      {"present-name", "sdk-wrapper", true},
  };
  const auto port = start_hub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json adapter = {{"id", "cli"}, {"name", c.name}, {"cliCommand", c.command}};
    EXPECT_EQ(post_data(port, "/api/hub/local-engines", {{"name", c.name}, {"adapter", adapter}}),
              json({{"success", true}, {"agent_id", "ext:" + c.name + ":cli"}}));
    const auto row = row_of(management(port), "ext:" + c.name + ":cli");
    ASSERT_TRUE(row.is_object()) << "not listed";
    EXPECT_EQ(row["installed"], c.installed) << row.dump();
    EXPECT_EQ(row["agent_type"], "acp");
    if (c.installed) continue;
    EXPECT_EQ(row["status"], "missing") << row.dump();
    EXPECT_EQ(row["last_check_error_code"], "command_missing") << row.dump();
    EXPECT_EQ(row["last_check_error_message"], "spawn command `" + c.command + "` not on $PATH") << row.dump();
  }

  // The one that is there chats.
  const auto created = request(port, "POST", "/api/conversations",
                               json({{"type", "acp"}, {"name", "engine"}, {"extra", {{"agent_id", "ext:present:cli"}}}}).dump());
  ASSERT_EQ(created.status / 100, 2) << created.body;
  const auto conversation = data_of(created)["id"].get<std::string>();
  const auto sent = request(port, "POST", "/api/conversations/" + conversation + "/messages",
                            json({{"content", "hello engine"}}).dump());
  EXPECT_EQ(sent.status, 202) << sent.body;
  // The SDK agent echoes the prompt (after the rules the server puts before it).
  EXPECT_TRUE(eventually([&] {
    const auto messages = data_of(request(port, "GET", "/api/conversations/" + conversation + "/messages"));
    for (const auto& m : messages["items"]) {
      const auto text = m["content"].value("content", "");
      if (m["position"] == "left" && text.starts_with("echo:") && text.ends_with("hello engine")) return true;
    }
    return false;
  })) << request(port, "GET", "/api/conversations/" + conversation + "/messages").body;

  // Refusals write nothing: no folder, no extension, no agent.
  const auto before = hub_dir_entries();
  const json refused[] = {
      {{"name", "blank"}, {"adapter", {{"id", "cli"}, {"name", "Blank"}, {"cliCommand", "  "}}}},
      {{"name", "system-x"}, {"adapter", {{"id", "cli"}, {"name", "X"}, {"cliCommand", "sdk-wrapper"}}}},
      {{"name", "bad-icon"}, {"adapter", {{"id", "cli"}, {"name", "X"}, {"cliCommand", "sdk-wrapper"}}},
       {"icon_svg", "not an svg"}},
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.dump());
    const auto answer = post_data(port, "/api/hub/local-engines", body);
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_TRUE(answer["msg"].is_string()) << answer.dump();
    EXPECT_FALSE(row_of(management(port), "ext:" + body["name"].get<std::string>() + ":cli").is_object());
  }
  EXPECT_EQ(hub_dir_entries(), before);
  const auto extensions = request(port, "GET", "/api/extensions").body;
  for (const auto* name : {"\"blank\"", "\"system-x\"", "\"bad-icon\""})
    EXPECT_EQ(extensions.find(name), std::string::npos) << name << " " << extensions;
  stop();

  // The doctor names the missing ones and their reason.
  const auto doctor = testing::run_program({"--data-dir", data.string(), "doctor"}, env());
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  for (const auto& c : cases) {
    std::string line;
    for (const auto& l : testing::lines_of(doctor.out))
      if (l.starts_with("ext:" + c.name + ":cli ")) line = l;
    ASSERT_FALSE(line.empty()) << c.name << "\n" << doctor.out;
    EXPECT_NE(line.find(c.installed ? " available " : " missing "), std::string::npos) << line;
    if (!c.installed) {
      EXPECT_NE(line.find(c.command), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kalvex::app
