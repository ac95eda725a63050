// The live relay's failure table, row by row, through GET /api/stt/stream on a
// real server: a Node `ws` client per session and the scripted speech service
// (tests/live_fake.cjs). Each row checks every message the client got up to
// the close, whether the service was reached, and the one log line the row
// writes (with its field "error"), which never holds a key. A failed send to
// the service is made on purpose by a stand-in that refuses it.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/record.hpp"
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
    // "connect to nothing": a port held closed for the row (one closed again
    // after picking it could be taken by a test beside this one).
    std::optional<kalvex::testkit::ClosedPort> nothing;
    std::string base;
    if (row.service.is_null()) {
      fs::remove(record_);
      fake_.reset();
      nothing.emplace();
      base = "http://127.0.0.1:" + std::to_string(nothing->port());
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

// What the refusing stand-in below was asked to do.
struct StandInCalls {
  int audio = 0;
  int finish = 0;
  bool dropped = false;
};

// A speech service whose audio send or "stop" message fails, as a send to a
// connection that was dropped (or cut at the write limit) does; it never has
// anything to report, so only the failed send can end the session early.
class RefusingStream final : public UpstreamStream {
 public:
  RefusingStream(bool refuse_audio, StandInCalls& calls) : refuse_audio_(refuse_audio), calls_(calls) {}
  ~RefusingStream() override { calls_.dropped = true; }
  boost::asio::awaitable<SttDone> send_audio(std::string) override {
    ++calls_.audio;
    SttDone done;
    if (refuse_audio_) done = std::unexpected(SttError::request_failed("Deepgram audio send failed: the connection is closed"));
    co_return done;
  }
  boost::asio::awaitable<SttDone> finish() override {
    ++calls_.finish;
    SttDone done = std::unexpected(SttError::request_failed("Deepgram CloseStream send failed: the connection is closed"));
    co_return done;
  }
  boost::asio::awaitable<void> wait_ready() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    boost::system::error_code ignored;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  boost::asio::awaitable<std::optional<UpstreamResult>> poll_event() override { co_return std::nullopt; }

 private:
  const bool refuse_audio_;
  StandInCalls& calls_;
};

class RefusingFactory final : public UpstreamFactory {
 public:
  RefusingFactory(bool refuse_audio, StandInCalls& calls) : refuse_audio_(refuse_audio), calls_(calls) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      const kalvex::api::SpeechToTextConfig&, std::uint32_t, std::optional<std::string>) const override {
    std::unique_ptr<UpstreamStream> stream = std::make_unique<RefusingStream>(refuse_audio_, calls_);
    co_return stream;
  }

 private:
  const bool refuse_audio_;
  StandInCalls& calls_;
};

// A failed send_audio or finish ends the session at once with the send's
// error, after "ready" and before anything else is sent to the service; the
// service's connection is dropped, and the relay logs nothing of its own (the
// send's error is the service's). The client stays (its queue open) and the
// idle and finish limits are an hour, so only the failed send can end these
// sessions.
TEST(StreamFailedSend, AFailedSendEndsTheSessionWithItsError) {
  struct Case {
    std::string name;
    bool refuse_audio;
    std::vector<ClientFrame> frames;
    std::string error;
    int audio, finish;
  };
  const ClientFrame start{ClientFrame::Kind::Text, R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})"};
  const ClientFrame audio{ClientFrame::Kind::Binary, std::string(640, '\1')};
  const ClientFrame stop{ClientFrame::Kind::Text, R"({"type":"stop"})"};
  const std::vector<Case> cases{
      {"send_audio", true, {start, audio, audio, audio, stop},
       "STT request failed: Deepgram audio send failed: the connection is closed", 1, 0},
      {"finish", false, {start, audio, stop, audio},
       "STT request failed: Deepgram CloseStream send failed: the connection is closed", 1, 1},
  };
  kalvex::api::SpeechToTextConfig config;
  config.enabled = true;
  config.provider = kalvex::api::SpeechToTextProvider::Deepgram;
  config.deepgram = kalvex::api::DeepgramSpeechToTextConfig{};
  config.deepgram->api_key = kDeepgramKey;
  StreamLimits limits;
  limits.idle = std::chrono::hours(1);
  limits.finish = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInCalls calls;
    const RefusingFactory factory(c.refuse_audio, calls);
    auto [frames_tx, frames] = kalvex::Mpsc<ClientFrame>::make(32);
    auto [out, messages] = kalvex::Mpsc<kalvex::api::SttStreamServerMessage>::make(32);
    for (const auto& f : c.frames) ASSERT_TRUE(frames_tx.try_send(ClientFrame(f)));
    kalvex::testkit::LogCapture logs;
    kalvex::testkit::run_coroutine(run_stream_session(config, factory, frames, out, limits), {.limit = 20s});
    std::vector<json> seen;
    while (auto m = messages.try_recv()) seen.push_back(json::parse(kalvex::to_json_text(*m)));
    EXPECT_EQ(seen, (std::vector<json>{kReady, {{"type", "error"}, {"code", "STT_REQUEST_FAILED"}, {"msg", c.error}}}));
    EXPECT_EQ(calls.audio, c.audio);
    EXPECT_EQ(calls.finish, c.finish);
    EXPECT_TRUE(calls.dropped);
    expect_log(logs, Expected{});
    expect_no_key_logged(logs);
  }
}

}  // namespace
}  // namespace kalvexcore_shell::stream_table
