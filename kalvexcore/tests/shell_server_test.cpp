// Black-box tests of the shell routes through the built server in local
// mode: one-shot speech recognition against the scripted vendor fake, with
// the settings stored through the preference route, and the opener with a
// recorder program first on the server's PATH (nothing is really opened).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/json.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::request;
using testing::start_server;
using testing::TempDir;
namespace fs = std::filesystem;

std::string form(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& p : parts) body += "--B0und\r\n" + p + "\r\n";
  return body + "--B0und--\r\n";
}
std::string field(const std::string& name, const std::string& value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}
const std::string kFormType = "multipart/form-data; boundary=B0und";

class ShellServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    const fs::path recorder = bin_ / "xdg-open";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << (dir_.path() / "opened.log").string() << "'\n";
    ::chmod(recorder.c_str(), 0755);
    // The vendor fake of the system tests, on a port of its own.
    std::ofstream(dir_.path() / "routes.json") << R"({"*":{"status":200,"body":"{\"text\":\"dictated\"}"}})";
    const std::string cmd = "python3 '" + std::string(KALVEX_SOURCE_DIR) +
                            "/kalvexcore-system/tests/fixtures/vendor_fake.py' '" +
                            (dir_.path() / "routes.json").string() + "' '" + (dir_.path() / "requests.jsonl").string() +
                            "' '" + (dir_.path() / "port").string() + "' > /dev/null 2>&1 & echo $! > '" +
                            (dir_.path() / "fake.pid").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int i = 0; i < 400 && !fs::exists(dir_.path() / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_.path() / "port") >> vendor_port_;
    server_ = start_server({"--data-dir", (dir_.path() / "data").string(), "--local"},
                           {{"PATH", bin_.string() + ":/usr/bin:/bin"}});
    auto port = server_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
    for (int i = 0; i < 300 && request(port_, "GET", "/api/settings/client").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    int pid = 0;
    std::ifstream(dir_.path() / "fake.pid") >> pid;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void speech(const std::string& key, const json& value) {
    json body = {{key, value}};
    ASSERT_EQ(request(port_, "PUT", "/api/settings/client", body.dump()).status, 200);
  }
  json last_vendor_request() const {
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? json() : json::parse(last);
  }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  std::unique_ptr<testing::ServerProcess> server_;
  std::uint16_t port_ = 0;
  int vendor_port_ = 0;
};

TEST_F(ShellServer, OneShotSpeechThroughTheServer) {
  const std::string upload = form({field("fileName", "a.webm"), field("mimeType", "audio/webm"),
                                   "Content-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nAUDIO",
                                   field("languageHint", "pt-BR")});
  auto off = request(port_, "POST", "/api/stt", upload, kFormType);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body, R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})");

  const std::string base = "http://127.0.0.1:" + std::to_string(vendor_port_);
  speech("speechToText", {{"enabled", true},
                          {"provider", "openai"},
                          {"openai", {{"api_key", "sk-1"}, {"model", "whisper-1"}, {"base_url", base + "/v1"}}}});
  auto ok = request(port_, "POST", "/api/stt", upload, kFormType);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.data()["data"], json::parse(R"({"text":"dictated","model":"whisper-1","provider":"openai",
                                               "language":"pt"})"));
  EXPECT_EQ(last_vendor_request()["path"], "/v1/audio/transcriptions");

  // The tools key wins, here with Deepgram.
  speech("tools.speechToText", {{"enabled", true},
                                {"provider", "deepgram"},
                                {"deepgram", {{"api_key", "dg"}, {"model", "nova"}, {"base_url", base}}}});
  ok = request(port_, "POST", "/api/stt", upload, kFormType);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.data()["data"]["provider"], "deepgram");
  EXPECT_EQ(last_vendor_request()["query"], "model=nova&language=pt-BR");

  auto gap = request(port_, "POST", "/api/stt", form({field("fileName", "a")}), kFormType);
  EXPECT_EQ(gap.status, 400);
  EXPECT_EQ(gap.body, R"({"success":false,"error":"Bad request: missing 'file' field","code":"BAD_REQUEST"})");
  EXPECT_EQ(request(port_, "POST", "/api/stt", "{}", "application/json").status, 400);
  const std::string huge = form({field("fileName", "a"), field("mimeType", "audio/webm"),
                                 field("file", std::string(10 * 1024 * 1024 + 10, 'a'))});
  auto too_large = request(port_, "POST", "/api/stt", huge, kFormType);
  EXPECT_EQ(too_large.status, 400) << too_large.body;
}

TEST_F(ShellServer, OpenerRoutesValidateAndHandOnToTheDesktop) {
  auto ok = request(port_, "POST", "/api/shell/open-external", R"({"url":"https://example.com/x"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true})");
  auto refused = request(port_, "POST", "/api/shell/open-external", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.data()["error"], "invalid URL: scheme 'file' is not allowed");
  auto tool = request(port_, "POST", "/api/shell/check-tool-installed", R"({"tool":"terminal"})");
  EXPECT_EQ(tool.body, R"({"success":true,"data":{"installed":true}})");
  EXPECT_EQ(request(port_, "POST", "/api/shell/open-folder-with", R"({"folder_path":"/","tool":"ide"})").status, 400);
  auto opened = testing::read_file(dir_.path() / "opened.log");
  EXPECT_EQ(opened, "https://example.com/x\n");
}

}  // namespace
}  // namespace kalvex::app
