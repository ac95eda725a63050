// Black-box tests of the workspace file routes and the office previews
// through the built server, with a `/ws` client on Node's `ws` package seeing
// their events.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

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

// The server, its HOME at dir/home and TMPDIR at dir/tmp (the file routes'
// roots; both made).
std::unique_ptr<testing::ServerProcess> start_with_home(const TempDir& dir) {
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "tmp");
  return start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                      {{"HOME", (dir.path() / "home").string()}, {"TMPDIR", (dir.path() / "tmp").string()}});
}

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
  auto server = start_with_home(dir);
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

// A named pipe in the workspace (an agent's mkfifo) or a device is refused
// before anything waits on it: more such reads than the blocking pool has
// threads all answer at once, the database still serves, and SIGTERM ends the
// server as usual.
TEST(FileServer, NamedPipesAndDevicesAreRefusedWithoutHoldingAThread) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  const fs::path pipe = ws / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A listing reads the ignore files it meets.
  const fs::path listed = home / "listed";
  fs::create_directories(listed);
  ASSERT_EQ(::mkfifo((listed / ".gitignore").c_str(), 0600), 0);
  std::ofstream(listed / "a.txt") << "a";
  auto server = start_with_home(dir);
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  auto post = [&](const std::string& path, const json& body) { return request(*port, "POST", path, body.dump()); };

  struct Case {
    const char* route;
    json body;
    int status;
    const char* error;  // a part of the answer's text
  };
  const Case cases[] = {
      {"/api/fs/read", {{"path", pipe.string()}, {"workspace", ws.string()}}, 400, "is not a regular file"},
      {"/api/fs/read-buffer", {{"path", pipe.string()}, {"workspace", ws.string()}}, 400, "is not a regular file"},
      // An endless device below a workspace of "/dev".
      {"/api/fs/read", {{"path", "/dev/zero"}, {"workspace", "/dev"}}, 400, "is not a regular file"},
      {"/api/fs/image-base64", {{"path", pipe.string()}, {"workspace", ws.string()}}, 404, "not a regular file"},
      {"/api/fs/write", {{"path", pipe.string()}, {"data", "x"}, {"workspace", ws.string()}}, 400, "not a regular file"},
      {"/api/fs/copy", {{"file_paths", {pipe.string()}}, {"workspace", (home).string()}}, 200, "failed_files"},
      {"/api/fs/zip", {{"path", (ws / "out.zip").string()}, {"workspace", ws.string()}, {"files", {{{"name", "p"}, {"file_path", pipe.string()}}}}}, 500, "Internal server error."},
      {"/api/document/convert", {{"file_path", pipe.string()}, {"workspace", ws.string()}, {"to", "excel-json"}}, 200, "not a file"},
      {"/api/fs/list", {{"root", listed.string()}}, 200, "a.txt"},
      // A snapshot walks past the pipe; staging it by name is refused.
      {"/api/fs/snapshot/init", {{"workspace", ws.string()}}, 200, "\"success\":true"},
      {"/api/fs/snapshot/compare", {{"workspace", ws.string()}}, 200, "\"success\":true"},
      {"/api/fs/snapshot/stage-all", {{"workspace", ws.string()}}, 200, "\"success\":true"},
      {"/api/fs/snapshot/stage", {{"workspace", ws.string()}, {"file_path", "pipe"}}, 400, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
    const auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(ws / "out.zip"));

  std::vector<std::thread> readers;
  std::vector<int> statuses(24, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    readers.emplace_back([&, i] { statuses[i] = post("/api/fs/read", {{"path", pipe.string()}, {"workspace", ws.string()}}).status; });
  for (auto& t : readers) t.join();
  for (const int status : statuses) EXPECT_EQ(status, 400);
  EXPECT_EQ(request(*port, "GET", "/api/conversations").status, 200);

  const auto stopped = stop_server(*server, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// Writes that do not fit (the server's file-size limit lowered, as a full
// disk stops them) answer their error and leave the file they would have
// replaced as it was; a write that fits keeps the file itself (a hard link
// to it sees the new text).
TEST(FileServer, AWriteThatDoesNotFitKeepsTheOldFile) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  const std::string old_text(1024, 'o');
  std::ofstream(ws / "a.txt") << old_text;
  fs::create_hard_link(ws / "a.txt", ws / "a-link");
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  auto server = start_with_home(dir);
  ::signal(SIGXFSZ, previous);
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_EQ(request(*port, "GET", "/api/conversations").status, 200);  // past start-up's own writes
  auto post = [&](const std::string& path, const json& body) { return request(*port, "POST", path, body.dump()); };

  struct Case {
    const char* what;
    fs::path path;
    std::string data;
    int status;
    std::optional<std::string> after;  // the file's bytes then; none: no file
  };
  const std::string fits(1536, 'n');
  const Case cases[] = {
      {"100 kB over a 1 KB file", ws / "a.txt", std::string(100 * 1024, 'x'), 500, old_text},
      {"100 kB into a new file", ws / "new.txt", std::string(100 * 1024, 'x'), 500, std::nullopt},
      {"1.5 KB over the file", ws / "a.txt", fits, 200, fits},
  };
  {
    const testing::FileSizeLimit limit(server->pid(), 2048);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto r = post("/api/fs/write", {{"path", c.path.string()}, {"data", c.data}, {"workspace", ws.string()}});
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.after) {
        EXPECT_EQ(testing::read_file(c.path), *c.after);
      } else {
        EXPECT_FALSE(fs::exists(c.path));
      }
    }
  }
  EXPECT_EQ(testing::read_file(ws / "a-link"), fits);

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
