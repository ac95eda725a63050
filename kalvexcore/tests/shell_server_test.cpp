// Black-box tests of the shell routes through the built server in local
// mode: one-shot speech recognition against a Node stand-in of both vendors
// that reads each form with busboy and records every request (the vendors'
// own npm clients check the stand-in once, ShellVendorSdk.oneshot), with the
// settings stored through the preference route; and the opener with a
// recorder program first on the server's PATH (nothing is really opened).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/json.hpp"
#include "program_support.hpp"
#include "support/node_peer.hpp"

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
// An audio part with its own file name and content type, when given.
std::string clip(const std::string& name, const std::string& file_name = "", const std::string& type = "",
                 const std::string& data = "AUDIO") {
  std::string p = "Content-Disposition: form-data; name=\"" + name + "\"";
  if (!file_name.empty()) p += "; filename=\"" + file_name + "\"";
  p += "\r\n";
  if (!type.empty()) p += "Content-Type: " + type + "\r\n";
  return p + "\r\n" + data;
}
const std::string kFormType = "multipart/form-data; boundary=B0und";

// The one-shot stand-in, installed once per build tree (npm ci on its lock).
fs::path oneshot_fake_dir() {
  const fs::path dest = fs::path(KALVEX_BINARY_DIR) / "kalvexcore-shell" / "oneshot-fake";
  const std::string cmd = "mkdir -p '" + dest.string() + "' && flock '" + (dest / ".lock").string() + "' sh '" +
                          std::string(KALVEX_SOURCE_DIR) + "/scripts/install-node-fixture.sh' '" +
                          std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-shell/tests/fixtures/oneshot-fake' '" +
                          dest.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not install the one-shot speech fake");
  return dest;
}

class ShellServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    const fs::path recorder = bin_ / "xdg-open";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << (dir_.path() / "opened.log").string() << "'\n";
    ::chmod(recorder.c_str(), 0755);
    fs::create_directories(vendor_dir_);
    vendor_.emplace(oneshot_fake_dir() / "oneshot_fake.mjs", std::vector<std::string>{vendor_dir_.string()});
    server_ = start_server({"--data-dir", (dir_.path() / "data").string(), "--local"},
                           {{"PATH", bin_.string() + ":/usr/bin:/bin"}});
    auto port = server_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
    for (int i = 0; i < 300 && request(port_, "GET", "/api/settings/client").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both settings keys at once; null deletes one.
  void settings(const json& tools, const json& plain) {
    json body = {{"tools.speechToText", tools}, {"speechToText", plain}};
    ASSERT_EQ(request(port_, "PUT", "/api/settings/client", body.dump()).status, 200);
  }
  void answer(int status, const std::string& body) {
    std::ofstream(vendor_dir_ / "answers.json") << json({{"*", {{"status", status}, {"body", body}}}}).dump();
  }
  std::vector<json> vendor_requests() const {
    std::vector<json> out;
    std::ifstream in(vendor_dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::string base() const { return vendor_->base(); }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path vendor_dir_ = dir_.path() / "vendor";
  std::optional<kalvex_test::NodePeer> vendor_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::uint16_t port_ = 0;
};

json openai_settings(const json& openai) { return {{"enabled", true}, {"provider", "openai"}, {"openai", openai}}; }
json deepgram_settings(const json& deepgram) {
  return {{"enabled", true}, {"provider", "deepgram"}, {"deepgram", deepgram}};
}
json patched(json value, const json& patch) {
  value.merge_patch(patch);
  return value;
}
// The form parts as the stand-in read them: [kind, name, filename or value, mimeType].
json form_parts(const json& req) {
  json out = json::array();
  for (const auto& p : req.value("parts", json::array())) {
    out.push_back(p["kind"] == "file" ? json{p["name"], p["filename"], p["mimeType"], p["data"]}
                                      : json{p["name"], p["value"]});
  }
  return out;
}

TEST_F(ShellServer, OneShotSpeechTable) {
  const std::string b = base();
  const std::string key = "sk-XYZZY-123";
  const json openai = openai_settings({{"api_key", key}, {"model", "whisper-1"}, {"base_url", b}});
  const json deepgram = deepgram_settings({{"api_key", "dg-XYZZY"}, {"model", "nova-2"}, {"base_url", b}});
  const std::string full = form({field("fileName", "a.webm"), field("mimeType", "audio/webm"), clip("file")});
  const std::string dg_results =
      R"({"metadata":{"model_info":{"b2":{"name":"second"},"a1":{"name":"general-nova-2"}}},)"
      R"("results":{"channels":[{"alternatives":[{"transcript":"bonjour"}]}]}})";

  struct Case {
    std::string name = {};
    json tools = nullptr;  // the two settings keys (null: not stored)
    json plain = nullptr;
    std::string body = {};
    int vendor_status = 200;
    std::string vendor_body = R"({"text":"dictated"})";
    int status = 200;
    std::string answer = {};                            // the exact answer, when given
    json data = nullptr;                                // else the "data" of a success
    std::function<void(const json& sent)> sent = {};   // the one request the vendor got
  };
  const std::vector<Case> cases = {
      {.name = "audio part names itself",
       .tools = openai,
       .body = form({clip("audio", "own.ogg", "audio/ogg")}),
       .data = R"({"text":"dictated","model":"whisper-1","provider":"openai"})"_json,
       .sent =
           [](const json& r) {
             EXPECT_EQ(r["path"], "/v1/audio/transcriptions");
             EXPECT_EQ(form_parts(r), R"([["file","own.ogg","audio/ogg","AUDIO"],["model","whisper-1"]])"_json);
           }},
      {.name = "explicit parts win before and after the clip",
       .tools = openai,
       .body = form({field("mimeType", "audio/webm"), clip("file", "own.ogg", "audio/ogg"),
                     field("fileName", "named.webm")}),
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r)[0], R"(["file","named.webm","audio/webm","AUDIO"])"_json); }},
      {.name = "the first gap, even disabled",
       .body = form({field("fileName", "a")}),
       .status = 400,
       .answer = R"({"success":false,"error":"Bad request: missing 'file' field","code":"BAD_REQUEST"})"},
      {.name = "no MIME type",
       .tools = openai,
       .body = form({clip("file"), field("fileName", "a")}),
       .status = 400,
       .answer = R"({"success":false,"error":"Bad request: missing 'mimeType' field","code":"BAD_REQUEST"})"},
      {.name = "disabled",
       .tools = patched(openai, {{"enabled", false}}),
       .body = full,
       .status = 400,
       .answer = R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})"},
      {.name = "an empty hint counts as none",
       .tools = openai,
       .body = form({field("languageHint", ""), field("fileName", "a.webm"), field("mimeType", "audio/webm"),
                     clip("file")}),
       .data = R"({"text":"dictated","model":"whisper-1","provider":"openai"})"_json,
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r).size(), 2u); }},
      {.name = "OpenAI: the settings language over the hint",
       .tools = patched(openai, {{"openai", {{"language", "de"}}}}),
       .body = form({field("fileName", "a.webm"), field("mimeType", "audio/webm"), clip("file"),
                     field("languageHint", "fr-CA")}),
       .data = R"({"text":"dictated","model":"whisper-1","provider":"openai","language":"de"})"_json,
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r)[2], R"(["language","de"])"_json); }},
      {.name = "OpenAI: the hint cut, a later empty hint ignored",
       .tools = openai,
       .body = form({field("fileName", "a.webm"), field("mimeType", "audio/webm"), clip("file"),
                     field("languageHint", "fr-CA"), field("languageHint", "")}),
       .data = R"({"text":"dictated","model":"whisper-1","provider":"openai","language":"fr"})"_json,
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r)[2], R"(["language","fr"])"_json); }},
      {.name = "OpenAI: base trimmed, MIME cut, prompt, temperature 0",
       .tools = openai_settings({{"api_key", key}, {"model", "m"}, {"base_url", "  " + b + "/v1/v1/ "},
                                 {"prompt", "names"}, {"temperature", 0}}),
       .body = form({field("fileName", "a.webm"), field("mimeType", " audio/webm ;codecs=opus"), clip("file")}),
       .sent =
           [&](const json& r) {
             EXPECT_EQ(r["path"], "/v1/audio/transcriptions");
             EXPECT_EQ(r["headers"]["authorization"], "Bearer " + key);
             EXPECT_EQ(form_parts(r), R"([["file","a.webm","audio/webm","AUDIO"],["model","m"],["prompt","names"],
                                          ["temperature","0"]])"_json);
           }},
      {.name = "temperature 0.5",
       .tools = patched(openai, {{"openai", {{"temperature", 0.5}}}}),
       .body = full,
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r).back(), R"(["temperature","0.5"])"_json); }},
      {.name = "temperature 1",
       .tools = patched(openai, {{"openai", {{"temperature", 1.0}}}}),
       .body = full,
       .sent = [](const json& r) { EXPECT_EQ(form_parts(r).back(), R"(["temperature","1"])"_json); }},
      {.name = "the vendor refuses the key",
       .tools = openai,
       .body = full,
       .vendor_status = 401,
       .vendor_body = R"({"error":"bad key"})",
       .status = 502,
       .answer = R"({"success":false,"error":"STT request failed: OpenAI API returned 401 Unauthorized: {\"error\":\"bad key\"}","code":"STT_REQUEST_FAILED"})"},
      {.name = "no transcript",
       .tools = openai,
       .body = full,
       .vendor_body = R"({"other":1})",
       .data = R"({"text":"","model":"whisper-1","provider":"openai"})"_json},
      {.name = "an empty MIME type",
       .tools = openai,
       .body = form({field("fileName", "a"), field("mimeType", ""), clip("file")}),
       .status = 500,
       .answer = R"({"success":false,"error":"STT unknown error: invalid MIME type: ","code":"STT_UNKNOWN"})"},
      {.name = "a line break in the key: nothing sent",
       .tools = patched(openai, {{"openai", {{"api_key", key + "\r\nX-Evil: 1"}}}}),
       .body = full,
       .status = 502,
       .answer = R"({"success":false,"error":"STT request failed: OpenAI request error: the API key is no valid header value","code":"STT_REQUEST_FAILED"})"},
      {.name = "Deepgram: the hint first and uncut, the base's /v1 kept, the model from the metadata",
       .tools = patched(deepgram, {{"deepgram", {{"base_url", " " + b + "/v1/ "}, {"language", "de"},
                                                          {"punctuate", true}, {"smart_format", false}}}}),
       .body = form({field("fileName", "a.webm"), field("mimeType", "audio/webm;codecs=opus"), clip("file"),
                     field("languageHint", "fr-CA")}),
       .vendor_body = dg_results,
       .data = R"({"text":"bonjour","model":"general-nova-2","provider":"deepgram","language":"fr-CA"})"_json,
       .sent =
           [](const json& r) {
             EXPECT_EQ(r["path"], "/v1/v1/listen");
             EXPECT_EQ(r["query"], "model=nova-2&language=fr-CA&punctuate=true");
             EXPECT_EQ(r["headers"]["authorization"], "Token dg-XYZZY");
             EXPECT_EQ(r["headers"]["content-type"], "audio/webm;codecs=opus");
             EXPECT_EQ(r["body"], "AUDIO");
           }},
      {.name = "Deepgram: a hint sent in latin-1 reaches the vendor as UTF-8",
       .tools = deepgram,
       .body = form({field("fileName", "a"), field("mimeType", "audio/wav"), clip("file"),
                     "Content-Disposition: form-data; name=\"languageHint\"\r\n"
                     "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nfran\xE7" "ais"}),
       .vendor_body = R"({"results":{"channels":[]}})",
       .data = R"({"text":"","model":"nova-2","provider":"deepgram","language":"fran\u00e7ais"})"_json,
       .sent = [](const json& r) { EXPECT_EQ(r["query"], "model=nova-2&language=fran%C3%A7ais"); }},
      {.name = "Deepgram: an empty hint, the settings language",
       .tools = patched(deepgram, {{"deepgram", {{"language", "de"}}}}),
       .body = form({field("fileName", "a"), field("mimeType", "audio/wav"), clip("file"), field("languageHint", "")}),
       .vendor_body = R"({"results":{"channels":[]}})",
       .data = R"({"text":"","model":"nova-2","provider":"deepgram","language":"de"})"_json,
       .sent = [](const json& r) { EXPECT_EQ(r["query"], "model=nova-2&language=de"); }},
      {.name = "Deepgram: a line break in the MIME type: nothing sent",
       .tools = deepgram,
       .body = form({field("fileName", "a"), field("mimeType", "audio/wav\r\nX-Evil: 1"), clip("file")}),
       .status = 502,
       .answer = R"({"success":false,"error":"STT request failed: Deepgram request error: the API key or MIME type is no valid header value","code":"STT_REQUEST_FAILED"})"},
      {.name = "the tools key wins",
       .tools = deepgram,
       .plain = openai,
       .body = full,
       .vendor_body = dg_results,
       .sent = [](const json& r) { EXPECT_EQ(r["path"], "/v1/listen"); }},
      {.name = "the tools key wins even malformed",
       .tools = "a string",
       .plain = openai,
       .body = full,
       .status = 400,
       .answer = R"({"success":false,"error":"STT is not enabled","code":"STT_DISABLED"})"},
      {.name = "the plain key alone",
       .plain = openai,
       .body = full,
       .data = R"({"text":"dictated","model":"whisper-1","provider":"openai"})"_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.tools, c.plain);
    answer(c.vendor_status, c.vendor_body);
    const auto before = vendor_requests().size();
    auto reply = request(port_, "POST", "/api/stt", c.body, kFormType);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
    if (!c.data.is_null()) {
      EXPECT_EQ(reply.data()["data"], c.data) << reply.body;
    }
    // No secret in what the client is told.
    EXPECT_EQ(reply.body.find("XYZZY"), std::string::npos) << reply.body;
    const auto sent = vendor_requests();
    const bool expect_sent = c.status == 200 || c.vendor_status != 200;
    ASSERT_EQ(sent.size(), before + (expect_sent ? 1 : 0));
    if (c.sent) c.sent(sent.back());
  }
  // Nor in what the server logs.
  const std::string log = server_->out() + server_->err();
  EXPECT_NE(log.find("ignoring malformed speechToText config"), std::string::npos);
  EXPECT_EQ(log.find("XYZZY"), std::string::npos) << log.substr(log.rfind('\n', log.find("XYZZY")) + 1, 600);
}

TEST_F(ShellServer, OneShotRefusalsBeforeTheHandler) {
  EXPECT_EQ(request(port_, "POST", "/api/stt", "{}", "application/json").status, 400);
  const std::string huge = form({field("fileName", "a"), field("mimeType", "audio/webm"),
                                 clip("file", "", "", std::string(10 * 1024 * 1024 + 10, 'a'))});
  auto too_large = request(port_, "POST", "/api/stt", huge, kFormType);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body,
            R"({"success":false,"error":"Bad request: failed to read file: length limit exceeded","code":"BAD_REQUEST"})");
  EXPECT_TRUE(vendor_requests().empty());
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

// Outside local mode every route of the group, the upgrade included, wants a
// signed-in user before its handler runs.
TEST(ShellServerSignedOut, EveryRouteNeedsASignedInUser) {
  TempDir dir;
  auto server = start_server({"--data-dir", (dir.path() / "data").string()});
  auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  const std::string csrf = std::string(64, 'a');
  const auto send = [&](const std::string& head) {
    testing::Client c(*port);
    EXPECT_TRUE(c.send(head));
    const std::string text = c.read_until("\x01never");
    return text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0;
  };
  for (const std::string path : {"/api/shell/open-file", "/api/shell/show-item-in-folder", "/api/shell/open-external",
                                 "/api/shell/check-tool-installed", "/api/shell/open-folder-with", "/api/stt"}) {
    SCOPED_TRACE(path);
    int status = 0;
    for (int i = 0; i < 100 && (status = send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                              "Cookie: kalvexcore-csrf-token=" + csrf + "\r\nX-CSRF-Token: " + csrf +
                                              "\r\n\r\n{}")) == 503;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status, 401);
  }
  EXPECT_EQ(send("GET /api/stt/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
            401);
}

// Live sessions whose waits never end by themselves: eight clients whose "stop"
// the service never answers and eight that stop reading while the service
// floods them with transcripts hold all 16 places (the 17th is refused); each
// ends within its limit (lowered here through the settings), and a 17th
// session is accepted afterwards.
TEST(ShellServerLive, HangingSessionsEndAndGiveTheirPlacesBack) {
  ASSERT_FALSE(http::test::ensure_node_ws().has_value());
  TempDir dir;
  const fs::path record = dir.path() / "service.jsonl";
  const fs::path go = dir.path() / "go";
  const fs::path resume = dir.path() / "resume";
  // A Deepgram stand-in: nothing after CloseStream; on audio, 64 KiB partial
  // transcripts sent as fast as they are taken.
  const json flood = {{"send", {{"type", "Results"}, {"is_final", false},
                                {"channel", {{"alternatives", json::array({{{"transcript", std::string(64 * 1024, 'x')}}})}}}}},
                      {"times", 4000}};
  kalvex_test::NodePeer service(
      fs::path(KALVEX_SOURCE_DIR) / "kalvexcore-shell/tests/live_fake.cjs",
      {json({{"record", record.string()}, {"quiet", true}, {"on", {{"binary:1", {flood}}}}}).dump()},
      {"NODE_PATH=" + std::string(KALVEX_BINARY_DIR) + "/node-tests/node_modules"});
  auto server = start_server({"--data-dir", (dir.path() / "data").string(), "--local"},
                             {{"KALVEX_STT_STREAM_FINISH_MS", "1500"}, {"KALVEX_STT_STREAM_WRITE_MS", "1500"}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port);
  for (int i = 0; i < 300 && request(*port, "GET", "/api/settings/client").status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const json settings = {{"tools.speechToText",
                          deepgram_settings({{"api_key", "dg-key"}, {"model", "nova-2"}, {"base_url", service.base()}})}};
  ASSERT_EQ(request(*port, "PUT", "/api/settings/client", settings.dump()).status, 200);

  const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/api/stt/stream";
  const json start = {{"send", R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})"}};
  const json wait_go = {{"waitFile", go.string()}};
  const json waiting_actions = json::array({start, {{"await", 1}}, wait_go, {{"send", R"({"type":"stop"})"}}});
  const json deaf_actions = json::array({start, {{"await", 1}}, {{"pause", true}}, wait_go,
                                         {{"sendHex", std::string(640, '0')}}, {{"waitFile", resume.string()}},
                                         {{"resume", true}}});
  std::vector<std::unique_ptr<http::test::NodeWsClient>> waiting, deaf;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<http::test::NodeWsClient>(url, waiting_actions.dump()));
    deaf.push_back(std::make_unique<http::test::NodeWsClient>(url, deaf_actions.dump(), std::vector<std::string>{},
                                                              R"({"quiet":true,"limitMs":90000})"));
  }
  for (auto& c : waiting) ASSERT_TRUE(c->wait_for(R"(\"type\":\"ready\")", std::chrono::seconds(30)));
  for (auto& c : deaf) ASSERT_TRUE(c->wait_for(R"("action":"pause")", std::chrono::seconds(30)));
  {
    testing::Client extra(*port);
    ASSERT_TRUE(extra.send("GET /api/stt/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::string refused = extra.read_until("STT_STREAM_BUSY");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
    EXPECT_NE(refused.find("STT_STREAM_BUSY"), std::string::npos) << refused;
  }

  std::ofstream(go) << "go";
  const auto went = std::chrono::steady_clock::now();
  // Those waiting for the service's answer ("ready" was read above): told so
  // once the finish limit has passed, then closed.
  for (auto& c : waiting) {
    std::vector<json> messages;
    std::optional<int> close_code;
    while (auto line = c->next_line(std::chrono::seconds(30))) {
      const json ev = json::parse(*line);
      if (ev["event"] == "message") messages.push_back(json::parse(ev["data"].get<std::string>()));
      if (ev["event"] == "close") {
        close_code = ev["code"].get<int>();
        break;
      }
    }
    ASSERT_TRUE(close_code) << "a session waiting for the service after stop never ended";
    EXPECT_EQ(*close_code, 1005);
    ASSERT_EQ(messages.size(), 1u) << json(messages).dump();
    EXPECT_EQ(messages[0], json({{"type", "error"},
                                 {"code", "STT_REQUEST_FAILED"},
                                 {"msg", "STT request failed: no final answer from the service within 1500 ms of stop"}}));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - went, std::chrono::milliseconds(1500));

  // Every session's service connection is dropped: those of the readers that
  // stopped reading too, once a write to them had waited for the write limit.
  const auto closes = [&] {
    std::size_t n = 0;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) n += line.find(R"("ev":"close")") != std::string::npos;
    return n;
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       closes() < 16 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closes(), 16u);

  // A 17th session is accepted and relayed (its places come back as the
  // sessions' threads end, so it may take a few tries).
  bool relayed = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !relayed && std::chrono::steady_clock::now() < until;) {
    http::test::NodeWsClient next(url, json::array({start, {{"await", 1}}, {{"close", {1000, "bye"}}}}).dump());
    const auto seen = next.wait_for("event", std::chrono::seconds(30));
    ASSERT_TRUE(seen);
    if (seen->find("unexpected-response") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    relayed = next.wait_for(R"(\"type\":\"ready\")", std::chrono::seconds(30)).has_value();
    ASSERT_TRUE(relayed);
  }
  EXPECT_TRUE(relayed);

  // The readers, reading again, find their connection dropped, not closed.
  std::ofstream(resume) << "go";
  for (auto& c : deaf) {
    const auto closed = c->wait_for(R"("event":"close")", std::chrono::seconds(60));
    ASSERT_TRUE(closed);
    EXPECT_EQ(json::parse(*closed)["code"], 1006);
  }
}

}  // namespace
}  // namespace kalvex::app
