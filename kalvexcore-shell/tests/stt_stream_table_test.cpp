// The live relay's failure table, row by row, through GET /api/stt/stream on a
// real server: a Node `ws` client per session and the scripted speech service
// (tests/live_fake.cjs). Each row checks every message the client got up to
// the close, whether the service was reached, and the one log line the row
// writes (with its field "error"), which never holds a key.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-shell/routes.hpp"
#include "kalvexcore-shell/stt_stream.hpp"
#include "store_fixture.hpp"
#include "support/node_peer.hpp"
#include "live_relay_fixture.hpp"

namespace kalvexcore_shell::stream_table {
namespace {

using kalvex::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOpenAiKey = "sk-table-key-7731";
constexpr const char* kDeepgramKey = "dg-table-key-7731";
constexpr int kCloseWithoutStatus = 1005;

class StreamFailureTable : public testing_live::LiveRelay {
 protected:
  // A fresh speech service following `options`, with an empty record; its base URL.
  std::string start_service(json options) {
    fs::remove(record_);
    return fake(std::move(options));
  }
};

json openai_settings(const std::string& base) {
  return {{"enabled", true},
          {"provider", "openai"},
          {"openai", {{"api_key", kOpenAiKey}, {"model", "gpt-4o-transcribe"}, {"base_url", base}}}};
}
json deepgram_settings(const std::string& base) {
  return {{"enabled", true},
          {"provider", "deepgram"},
          {"deepgram", {{"api_key", kDeepgramKey}, {"model", "nova-2"}, {"base_url", base}}}};
}
json start_frame() {
  return {{"send", json({{"type", "start"}, {"format", "pcm16"}, {"sampleRate", 16000}, {"channels", 1}}).dump()}};
}
json text_frame(const std::string& text) { return {{"send", text}}; }
json audio_frame() { return {{"sendHex", std::string(640, '1')}}; }
const json kAwaitReady = {{"await", 1}};
const json kReady = {{"type", "ready"}};

// What the client must see, and what the server logs, for one row.
struct Expected {
  std::string code;  // of the one error message; empty: the session ends without one
  std::string msg;   // the error's text; with `msg_prefix` only its beginning
  bool msg_prefix = false;
  std::string log;        // the one "stt stream: ..." line; empty: none
  std::string log_error;  // the beginning of its field "error"
};

struct Row {
  std::string name;
  json service;  // options of the speech service; null: the settings name no live one
  std::function<json(const std::string& base)> settings;
  json actions;
  bool ready;     // "ready" comes before the end
  bool upstream;  // the service was connected
  Expected expected;
};

// Checks one finished session against `e`; `before` is what precedes the error.
void expect_outcome(const std::vector<json>& messages, const std::vector<json>& before, const Expected& e) {
  std::vector<json> head = messages;
  if (!e.code.empty()) {
    ASSERT_EQ(messages.size(), before.size() + 1) << json(messages).dump();
    const json& error = messages.back();
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["code"], e.code);
    const std::string msg = error["msg"].get<std::string>();
    if (e.msg_prefix) {
      EXPECT_TRUE(msg.starts_with(e.msg) && msg.size() > e.msg.size()) << msg;
    } else {
      EXPECT_EQ(msg, e.msg);
    }
    head.pop_back();
  }
  EXPECT_EQ(head, before);
}

void expect_log(const kalvex::testkit::LogCapture& logs, const Expected& e) {
  std::vector<kalvex::testkit::LogEvent> stream_lines;
  for (auto& ev : logs.events())
    if (ev.message.starts_with("stt stream:")) stream_lines.push_back(ev);
  if (e.log.empty()) {
    EXPECT_TRUE(stream_lines.empty()) << stream_lines.front().message;
    return;
  }
  ASSERT_EQ(stream_lines.size(), 1u) << (stream_lines.empty() ? "no line" : stream_lines.back().message);
  EXPECT_EQ(stream_lines[0].message, e.log);
  EXPECT_EQ(stream_lines[0].level, kalvex::log::Level::warn);
  ASSERT_TRUE(stream_lines[0].fields.contains("error")) << stream_lines[0].fields.dump();
  const std::string error = stream_lines[0].fields["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(e.log_error)) << error;
}

void expect_no_key_logged(const kalvex::testkit::LogCapture& logs) {
  for (const auto& ev : logs.events()) {
    const std::string text = ev.message + " " + ev.fields.dump();
    EXPECT_EQ(text.find(kOpenAiKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kDeepgramKey), std::string::npos) << text;
    EXPECT_EQ(text.find("7731"), std::string::npos) << text;
  }
}

TEST_F(StreamFailureTable, EachRowEndsAsTheTableSays) {
  kalvex::testkit::ScopedEnv finish("KALVEX_STT_STREAM_FINISH_MS", "300");
  rebuild_server();
  const json refuse = {{"refuse", {{"status", 401}, {"body", "Unauthorized"}}}};
  const json closes_on_audio = {{"on", {{"binary", {{{"close", {1000, ""}}}}}}}};
  const json errors_on_append = {
      {"on",
       {{"append",
         {{{"send", {{"type", "error"}, {"error", {{"code", "invalid_api_key"}, {"message", "Incorrect key"}}}}}}}}}}};
  const json quiet = json::object();
  const std::vector<Row> rows{
      {"OpenAI chosen but absent", quiet, [](const std::string&) { return json{{"enabled", true}, {"provider", "openai"}}; },
       {start_frame()}, false, false,
       {"STT_OPENAI_NOT_CONFIGURED", "OpenAI STT is not configured: missing API key", false, "", ""}},
      {"OpenAI key empty", quiet,
       [](const std::string& base) {
         json s = openai_settings(base);
         s["openai"]["api_key"] = "";
         return s;
       },
       {start_frame()}, false, false, {"STT_OPENAI_NOT_CONFIGURED", "OpenAI STT is not configured: missing API key", false, "", ""}},
      {"first frame not JSON", quiet, deepgram_settings, {text_frame("{\"type\": \"start\", ")}, false, false,
       {"STT_STREAM_PROTOCOL", "STT stream protocol error: invalid control frame: ", true,
        "stt stream: rejected start frame", "STT stream protocol error: invalid control frame: "}},
      {"first frame of another type", quiet, deepgram_settings, {text_frame(R"({"type":"pause"})")}, false, false,
       {"STT_STREAM_PROTOCOL", "STT stream protocol error: invalid control frame: ", true,
        "stt stream: rejected start frame", "STT stream protocol error: invalid control frame: "}},
      {"first frame in another format", quiet, deepgram_settings,
       {text_frame(R"({"type":"start","format":"pcm24","sampleRate":16000,"channels":1})")}, false, false,
       {"STT_STREAM_PROTOCOL", "STT stream protocol error: unsupported audio format: pcm24", false,
        "stt stream: rejected start frame", "STT stream protocol error: unsupported audio format: pcm24"}},
      {"client leaves before a start message", quiet, deepgram_settings, {{{"close", {1000, "bye"}}}}, false, false,
       {}},
      {"connect refused", refuse, deepgram_settings, {start_frame()}, false, true,
       {"STT_REQUEST_FAILED", "STT request failed: Deepgram WS handshake returned 401 Unauthorized: Unauthorized", false,
        "stt stream: upstream connect failed",
        "STT request failed: Deepgram WS handshake returned 401 Unauthorized: Unauthorized"}},
      {"connect to nothing", json(), openai_settings, {start_frame()}, false, false,
       {"STT_REQUEST_FAILED", "STT request failed: OpenAI realtime WS connect error: ", true,
        "stt stream: upstream connect failed", "STT request failed: OpenAI realtime WS connect error: "}},
      {"second start", quiet, deepgram_settings, {start_frame(), kAwaitReady, start_frame()}, true, true,
       {"STT_STREAM_PROTOCOL", "STT stream protocol error: unexpected control frame mid-session", false,
        "stt stream: protocol violation", "start frame mid-session"}},
      {"text that is no client message mid-session", quiet, openai_settings,
       {start_frame(), kAwaitReady, text_frame("[1,")}, true, true,
       {"STT_STREAM_PROTOCOL", "STT stream protocol error: unexpected control frame mid-session", false,
        "stt stream: protocol violation", "$: parse error"}},
      {"service closes before stop", closes_on_audio, deepgram_settings, {start_frame(), kAwaitReady, audio_frame()},
       true, true,
       {"STT_REQUEST_FAILED", "STT request failed: upstream closed unexpectedly", false,
        "stt stream: upstream closed before stop", "STT request failed: upstream closed unexpectedly"}},
      {"service never answers stop", quiet, deepgram_settings,
       {start_frame(), kAwaitReady, text_frame(R"({"type":"stop"})")}, true, true,
       {"STT_REQUEST_FAILED", "STT request failed: no final answer from the service within 300 ms of stop", false,
        "stt stream: upstream did not finish",
        "STT request failed: no final answer from the service within 300 ms of stop"}},
      {"service reports an error", errors_on_append, openai_settings, {start_frame(), kAwaitReady, audio_frame()},
       true, true,
       {"STT_REQUEST_FAILED", "STT request failed: OpenAI realtime error (invalid_api_key): Incorrect key", false,
        "stt stream: upstream error", "STT request failed: OpenAI realtime error (invalid_api_key): Incorrect key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // "connect to nothing": a port that was listening and is closed now.
    std::string base;
    if (row.service.is_null()) {
      base = start_service(json::object());
      fake_.reset();
    } else {
      base = start_service(row.service);
    }
    settings(row.settings(base));
    kalvex::testkit::LogCapture logs;
    const Session seen = session(row.actions);
    const std::vector<json> before = row.ready ? std::vector<json>{kReady} : std::vector<json>{};
    expect_outcome(seen.messages, before, row.expected);
    ASSERT_TRUE(seen.close_code) << "the session did not close";
    if (!row.expected.code.empty()) {
      EXPECT_EQ(*seen.close_code, kCloseWithoutStatus);
    }
    if (fake_) {
      EXPECT_EQ(of(recorded(), "upgrade").size(), row.upstream ? 1u : 0u);
    }
    expect_log(logs, row.expected);
    expect_no_key_logged(logs);
  }
}

// A failed send_audio or finish: the service answers the upgrade and resets
// the connection right behind the answer, and audio or "stop", sent before
// "ready" and so already waiting, reaches the relay while it may not have seen
// that end yet. A reset (not a plain close) makes the relay's next write fail
// however late the relay gets to it; with a plain close only a write racing the
// relay's own read failed, which under load hardly ever happened. When a client
// frame and the service's end are both ready the relay picks one at random, so
// a session may also end as the service's end (closed before "stop", a stream
// error, or "done" when "stop" went out before the reset came). Every session
// must end as one of the rows the table allows, with that row's log line, and
// the failed send itself must show up within a bounded number of sessions.
TEST_F(StreamFailureTable, AFailedSendEndsTheSessionWithItsError) {
  const Expected closed_before_stop{"STT_REQUEST_FAILED", "STT request failed: upstream closed unexpectedly", false,
                                    "stt stream: upstream closed before stop",
                                    "STT request failed: upstream closed unexpectedly"};
  const Expected stream_error{"STT_REQUEST_FAILED", "STT request failed: Deepgram stream error: ", true,
                              "stt stream: upstream error", "STT request failed: Deepgram stream error: "};
  const Expected done{};  // "done" instead of an error: no log line either
  struct RacedRow {
    std::string name;
    json actions;
    Expected own;  // the failed send: no log line
    std::vector<Expected> also;
    bool may_end_done;  // "stop" went out before the service's end was seen
  };
  json audio_before_ready = json::array({start_frame()});
  for (int i = 0; i < 20; ++i) audio_before_ready.push_back(audio_frame());
  const std::vector<RacedRow> rows{
      {"send_audio", audio_before_ready,
       {"STT_REQUEST_FAILED", "STT request failed: Deepgram audio send failed: ", true, "", ""},
       {closed_before_stop, stream_error}, false},
      {"finish", json::array({start_frame(), text_frame(R"({"type":"stop"})")}),
       {"STT_REQUEST_FAILED", "STT request failed: Deepgram CloseStream send failed: ", true, "", ""},
       {closed_before_stop, stream_error}, true},
  };
  const json drops = {{"resetAfterAccept", true}, {"acceptDelay", 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool own_seen = false;
    std::map<std::string, int> endings;  // by their last message's text, for the failure report
    for (int attempt = 0; attempt < 50 && !own_seen; ++attempt) {
      settings(deepgram_settings(start_service(drops)));
      kalvex::testkit::LogCapture logs;
      const Session seen = session(row.actions);
      ASSERT_TRUE(seen.close_code) << "the session did not close";
      EXPECT_EQ(*seen.close_code, kCloseWithoutStatus);
      ASSERT_GE(seen.messages.size(), 2u) << json(seen.messages).dump();
      ASSERT_EQ(seen.messages.front(), kReady);
      const json& last = seen.messages.back();
      const std::string msg = last.value("msg", "");
      ++endings[last["type"] == "done" ? "done" : msg];
      // Which of the allowed endings this session took.
      const Expected* ending = nullptr;
      if (last["type"] == "done") {
        if (row.may_end_done) ending = &done;
      } else if (msg.starts_with(row.own.msg)) {
        ending = &row.own;
        own_seen = true;
      } else {
        for (const auto& e : row.also)
          if (msg.starts_with(e.msg)) ending = &e;
      }
      ASSERT_TRUE(ending) << "not an allowed ending: " << last;
      expect_outcome(seen.messages, ending == &done ? std::vector<json>{kReady, last} : std::vector<json>{kReady},
                     *ending);
      expect_log(logs, *ending);
      expect_no_key_logged(logs);
    }
    EXPECT_TRUE(own_seen) << "the send never failed in 50 sessions; they ended as " << json(endings).dump();
  }
}

}  // namespace
}  // namespace kalvexcore_shell::stream_table
