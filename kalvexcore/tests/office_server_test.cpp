// Black-box test of the office previews through the built server: a start
// over HTTP with its status events on `/ws`, the page through the preview
// proxy, and a stop that leaves no process behind.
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
  http::test::NodeWsClient client("ws://127.0.0.1:" + std::to_string(*port) + "/ws",
                                  R"([{"sleep":8000},{"close":[1000,"bye"]}])");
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

  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  const pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  EXPECT_EQ(request(*port, "POST", "/api/word-preview/stop", json({{"file_path", (home / "report.docx").string()}}).dump()).body,
            R"({"success":true})");
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  const auto stopped = stop_server(*server, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace kalvex::app
