// Black-box tests of the workspace file routes and the office previews
// through the built server, with a `/ws` client on Node's `ws` package seeing
// their events.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::request;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileServer, ConfinesReadsWritesAndAnnouncesChangesOverTheRealtimeChannel) {
  if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path tmp = dir.path() / "tmp";
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  fs::create_directories(tmp);
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere/secret.txt") << "secret";
  fs::create_symlink(dir.path() / "elsewhere/secret.txt", ws / "link-out");
  std::ofstream(ws / "a.txt") << "baseline\n";
  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                             {{"HOME", home.string()}, {"TMPDIR", tmp.string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  http::test::NodeWsClient client("ws://127.0.0.1:" + std::to_string(*port) + "/ws",
                                  R"([{"sleep":6000},{"close":[1000,"bye"]}])");
  ASSERT_TRUE(client.wait_for("\"open\""));

  auto post = [&](const std::string& path, const json& body) { return request(*port, "POST", path, body.dump()); };
  const auto out = post("/api/fs/read", {{"path", (ws / "link-out").string()}});
  EXPECT_EQ(out.status, 403) << out.body;
  EXPECT_EQ(post("/api/fs/read", {{"path", (ws / "missing.txt").string()}}).body, R"({"success":true,"data":null})");
  const auto w = post("/api/fs/write", {{"path", (ws / "notes.txt").string()}, {"data", "hello"}, {"workspace", ws.string()}});
  EXPECT_EQ(w.body, R"({"success":true,"data":true})");
  auto event = client.wait_for("fileStream.contentUpdate");
  ASSERT_TRUE(event);
  const auto msg = json::parse(json::parse(*event)["data"].get<std::string>());
  EXPECT_EQ(msg["data"]["relative_path"], "notes.txt");
  EXPECT_EQ(msg["data"]["content"], "hello");
  EXPECT_EQ(post("/api/fs/remove", {{"path", (ws / "notes.txt").string()}, {"workspace", ws.string()}}).status, 200);
  auto removed = client.wait_for("\\\"delete\\\"");
  EXPECT_TRUE(removed);

  // The upload route's own 30 MiB limit; the application's error normaliser
  // turns the route's plain-text refusal into the JSON envelope.
  const auto big = request(*port, "POST", "/api/fs/upload", std::string(31457281, 'x'), "multipart/form-data; boundary=B");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.data()["code"], "PAYLOAD_TOO_LARGE");
  const auto fits = request(*port, "POST", "/api/fs/upload",
                            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.pdf\"\r\n\r\n" +
                                std::string(20 * 1024 * 1024, 'x') + "\r\n--B--\r\n",
                            "multipart/form-data; boundary=B");
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);

  // A snapshot of the workspace, in a hidden repository below TMPDIR.
  EXPECT_EQ(post("/api/fs/snapshot/init", {{"workspace", ws.string()}}).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  std::ofstream(ws / "a.txt") << "changed\n";
  const auto cmp = post("/api/fs/snapshot/compare", {{"workspace", ws.string()}}).data();
  ASSERT_EQ(cmp["data"]["unstaged"].size(), 1u) << cmp.dump();
  EXPECT_EQ(cmp["data"]["unstaged"][0]["relative_path"], "a.txt");
  bool hidden = false;
  for (const auto& e : fs::directory_iterator(tmp)) hidden |= e.path().filename().string().starts_with("kalvexcore-snapshot-");
  EXPECT_TRUE(hidden);

  const auto stopped = stop_server(*server, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// A start over HTTP with its status events, the page through the preview
// proxy, and a stop that leaves no process behind.
TEST(OfficeServer, AWordPreviewStartsIsProxiedAndStops) {
  if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / "report.docx") << "d";
  const fs::path log = dir.path() / "vqdx.log";
  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                             {{"HOME", home.string()},
                              {"KALVEX_VQDX_CLI_PATH", std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-office/tests/fixtures/vqdx-cli"},
                              {"VQDX_FAKE_LOG", log.string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  // Listens until the server's stop closes it: a start that takes long
  // under load must not outlast the client.
  http::test::NodeWsClient client("ws://127.0.0.1:" + std::to_string(*port) + "/ws", R"([{"sleep":600000}])", {},
                                  R"({"limitMs": 600000})");
  ASSERT_TRUE(client.wait_for("\"open\""));
  const auto started = request(*port, "POST", "/api/word-preview/start", json({{"file_path", (home / "report.docx").string()}}).dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.data()["data"]["url"];
  ASSERT_EQ(url.rfind("/api/office-watch-proxy/", 0), 0u) << started.body;
  EXPECT_TRUE(client.wait_for("\\\"starting\\\""));
  EXPECT_TRUE(client.wait_for("\\\"ready\\\""));

  const auto page = request(*port, "GET", url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<head><script>"), std::string::npos) << page.body.substr(0, 100);
  EXPECT_NE(page.head.find("x-frame-options: SAMEORIGIN"), std::string::npos) << page.head;
  // The same page at the address with a trailing slash.
  const auto slashed = request(*port, "GET", url + "/");
  EXPECT_EQ(slashed.status, 200);
  EXPECT_EQ(slashed.body, page.body);

  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  const pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  EXPECT_EQ(request(*port, "POST", "/api/word-preview/stop", json({{"file_path", (home / "report.docx").string()}}).dump()).body,
            R"({"success":true})");
  bool gone = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !gone && std::chrono::steady_clock::now() < until;) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  const auto stopped = stop_server(*server, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace kalvex::app
