// The live speech relay: its URL, query and payload rules as tables, and whole
// sessions through GET /api/stt/stream on a real server, with Node's `ws` as
// the client and a scripted `ws` speech service (tests/live_fake.cjs) that
// records every frame it receives, over plain TCP and TLS with a test CA.
#include "kalvexcore-shell/stt_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-shell/routes.hpp"
#include "store_fixture.hpp"
#include "support/node_peer.hpp"
#include "live_relay_fixture.hpp"

namespace kalvexcore_shell {
namespace {

using kalvex::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace api = kalvex::api;

TEST(SttStreamRules, DeepgramUrlsAndQueryValues) {
  api::DeepgramSpeechToTextConfig c;
  c.model = "nova";
  c.punctuate = true;
  EXPECT_EQ(stt_stream_deepgram::build_ws_url(c, 16000, std::nullopt),
            "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
            "&model=nova&language=multi&endpointing=100&punctuate=true");
  c.punctuate = false;
  c.smart_format = true;
  c.language = "de";
  c.base_url = "  http://127.0.0.1:9000//  ";
  c.model = "nova 2";
  EXPECT_EQ(stt_stream_deepgram::build_ws_url(c, 8000, std::string("pt-BR")),
            "ws://127.0.0.1:9000/v1/listen?encoding=linear16&sample_rate=8000&channels=1&interim_results=true"
            "&model=nova%202&language=pt-BR&smart_format=true");
  EXPECT_NE(stt_stream_deepgram::build_ws_url(c, 8000, std::nullopt).find("&language=de&"), std::string::npos);
  // An empty relay language falls to "multi" even with a configured one.
  EXPECT_NE(stt_stream_deepgram::build_ws_url(c, 8000, std::string()).find("language=multi&endpointing=100"),
            std::string::npos);
  c.base_url = "wss://dg.example/";
  EXPECT_TRUE(stt_stream_deepgram::build_ws_url(c, 1, std::nullopt).starts_with("wss://dg.example/v1/listen?"));

  EXPECT_EQ(stt_stream_deepgram::encode_query_value("a-Z.0_~ é/&="), "a-Z.0_~%20%C3%A9%2F%26%3D");
}

TEST(SttStreamRules, OpenAiUrlLanguageAndSessionUpdate) {
  EXPECT_EQ(stt_stream_openai::build_ws_url(std::nullopt), "wss://api.openai.com/v1/realtime?intent=transcription");
  EXPECT_EQ(stt_stream_openai::build_ws_url(std::string(" http://127.0.0.1:8080/v1/ ")),
            "ws://127.0.0.1:8080/v1/realtime?intent=transcription");
  EXPECT_EQ(stt_stream_openai::build_ws_url(std::string("ws://h/v1/v1")), "ws://h/v1/realtime?intent=transcription");

  using L = std::optional<std::string>;
  EXPECT_EQ(stt_stream_openai::resolve_language(L("pt-BR"), L("de")), L("pt"));
  EXPECT_EQ(stt_stream_openai::resolve_language(L("  "), L(" en-US ")), L("en"));
  EXPECT_EQ(stt_stream_openai::resolve_language(std::nullopt, L("")), std::nullopt);

  EXPECT_EQ(stt_stream_openai::session_update_payload("gpt-4o-transcribe", 24000, L("pt"), L("  names: Ada  ")),
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":)"
            R"({"language":"pt","model":"gpt-4o-transcribe","prompt":"names: Ada"}}},"type":"transcription"},)"
            R"("type":"session.update"})");
  const json bare = json::parse(stt_stream_openai::session_update_payload("m", 16000, std::nullopt, L(" \t")));
  EXPECT_EQ(bare["session"]["audio"]["input"]["transcription"], json({{"model", "m"}}));
  EXPECT_EQ(bare["session"]["audio"]["input"]["format"]["rate"], 16000);
}

TEST(SttStreamRules, StartFramesAndSettings) {
  using K = ClientFrame::Kind;
  struct Case {
    ClientFrame frame;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {{K::Binary, "xx"}, "STT stream protocol error: expected start frame, got binary audio"},
           {{K::Text, R"({"type":"stop"})"}, "STT stream protocol error: expected start frame, got stop"},
           {{K::Text, R"({"type":"start","format":"pcm24","sampleRate":16000,"channels":1})"},
            "STT stream protocol error: unsupported audio format: pcm24"},
           {{K::Text, R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":2})"},
            "STT stream protocol error: unsupported channel count: 2 (expected 1)"},
           {{K::Text, R"({"type":"start","format":"pcm16","channels":1})"}, "invalid control frame"},
           {{K::Text, R"({"type":"pause"})"}, "invalid control frame"},
           {{K::Text, "not json"}, "invalid control frame"},
           {{K::Text, R"({"type":"start","format":"pcm16","sampleRate":48000,"channels":1,"x":1,"languageHint":null})"},
            ""},
       }) {
    auto r = parse_start_frame(c.frame);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.frame.data;
      EXPECT_EQ((*r)->sample_rate, 48000u);
      EXPECT_FALSE((*r)->language_hint);
    } else {
      ASSERT_FALSE(r) << c.frame.data;
      EXPECT_EQ(r.error().code(), "STT_STREAM_PROTOCOL");
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto gone = parse_start_frame(ClientFrame{});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  api::SpeechToTextConfig s;
  EXPECT_EQ(validate_config(s)->code(), "STT_DISABLED");
  s.enabled = true;
  EXPECT_EQ(validate_config(s)->code(), "STT_OPENAI_NOT_CONFIGURED");
  s.openai = api::OpenAISpeechToTextConfig{" ", std::nullopt, "whisper-1", std::string(" de "), {}, {}};
  EXPECT_EQ(validate_config(s)->code(), "STT_STREAM_UNSUPPORTED");  // a blank key counts as given
  s.openai->model = "gpt-4o-transcribe";
  EXPECT_FALSE(validate_config(s));
  EXPECT_EQ(config_language(s), std::optional<std::string>("de"));
  s.provider = api::SpeechToTextProvider::Deepgram;
  EXPECT_EQ(validate_config(s)->code(), "STT_DEEPGRAM_NOT_CONFIGURED");
  EXPECT_EQ(config_language(s), std::nullopt);
  s.deepgram = api::DeepgramSpeechToTextConfig{"k", std::nullopt, "whisper-1", std::string("  "), {}, {}, {}};
  EXPECT_FALSE(validate_config(s));  // the model is checked for OpenAI only
  EXPECT_EQ(config_language(s), std::nullopt);
}

using testing_live::LiveRelay;

const json kReady = {{"type", "ready"}};
const json kDone = {{"type", "done"}};
const json kStop = {{"type", "stop"}};
constexpr int kNoStatus = 1005;

TEST_F(LiveRelay, DeepgramPartialsFinalsAndDone) {
  auto results = [](const std::string& text, bool final) {
    return json{{"send", {{"type", "Results"}, {"is_final", final},
                          {"channel", {{"alternatives", json::array({{{"transcript", text}}})}}}}}};
  };
  json on = {
      {"open", {{{"send", {{"type", "Metadata"}}}}}},
      {"binary:1", {results("hel", false), results("   ", true), {{"sendText", "not json"}}, {{"send", {{"type", "Odd"}}}}}},
      {"binary:2", {{{"send", {{"type", "Results"}, {"is_final", "true"},
                               {"channel", {{"alternatives", json::array({{{"transcript", "hello"}}})}}}}}}}},
      {"text:CloseStream", {results("hello world", true), {{"sleep", 50}}, {{"close", {1000, ""}}}}},
  };
  settings(deepgram(fake({{"on", on}})));
  auto s = session({start(" fr-CA "), {{"await", 1}}, audio(1), {{"await", 2}}, audio(2), {{"await", 3}}, send(kStop)});
  EXPECT_EQ(s.messages, (std::vector<json>{kReady, {{"type", "partial"}, {"text", "hel"}},
                                           {{"type", "partial"}, {"text", "hello"}},
                                           {{"type", "final"}, {"text", "hello world"}}, kDone}));
  EXPECT_EQ(s.close_code, kNoStatus);

  auto rec = recorded();
  auto upgrade = of(rec, "upgrade");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0]["url"], "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                               "&model=nova-2&language=fr-CA&punctuate=true");
  EXPECT_EQ(upgrade[0]["headers"]["authorization"], "Token dg-key");
  EXPECT_FALSE(upgrade[0]["headers"].contains("user-agent"));
  auto frames = of(rec, "binary");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["head"], "01000000");
  EXPECT_EQ(frames[1]["length"], 320);
  EXPECT_EQ(of(rec, "text").at(0)["data"], R"({"type":"CloseStream"})");
}

TEST_F(LiveRelay, OpenAiDeltasCompletionAndOwnCloseAfterThePendingItem) {
  auto delta = [](const std::string& d) {
    return json{{"send", {{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "it1"}, {"delta", d}}}};
  };
  json on = {
      {"text:session.update", {{{"send", {{"type", "session.updated"}}}}}},
      {"append:1", {delta("Hel")}},
      {"append:2", {delta("lo"), delta("")}},
      // The commit is confirmed at once; the transcript only later: the close
      // must wait for it.
      {"text:input_audio_buffer.commit",
       {{{"send", {{"type", "input_audio_buffer.committed"}, {"item_id", "it2"}}}},
        {{"send", {{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "it1"},
                   {"transcript", "Hello"}}}},
        {{"sleep", 300}},
        {{"send", {{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "it2"},
                   {"transcript", " and more "}}}}}},
      {"close", {{{"close", nullptr}}}},
  };
  settings(openai(fake({{"on", on}})));
  auto s = session({start("pt-BR"), {{"await", 1}}, audio(1), {{"await", 2}}, audio(2), {{"await", 3}}, send(kStop)});
  EXPECT_EQ(s.messages, (std::vector<json>{kReady, {{"type", "partial"}, {"text", "Hel"}},
                                           {{"type", "partial"}, {"text", "Hello"}},
                                           {{"type", "final"}, {"text", "Hello"}},
                                           {{"type", "final"}, {"text", " and more "}}, kDone}));
  EXPECT_EQ(s.close_code, kNoStatus);

  auto rec = recorded([](const std::vector<json>& r) { return !of(r, "close").empty(); });
  auto upgrade = of(rec, "upgrade");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0]["url"], "/v1/realtime?intent=transcription");
  EXPECT_EQ(upgrade[0]["headers"]["authorization"], "Bearer sk-test");
  auto texts = of(rec, "text");
  ASSERT_EQ(texts.size(), 2u);
  const json update = json::parse(texts[0]["data"].get<std::string>());
  EXPECT_EQ(update["session"]["audio"]["input"]["format"], json({{"type", "audio/pcm"}, {"rate", 16000}}));
  EXPECT_EQ(update["session"]["audio"]["input"]["transcription"],
            json({{"model", "gpt-4o-transcribe"}, {"language", "pt"}}));  // no blank prompt
  EXPECT_EQ(texts[1]["data"], R"({"type":"input_audio_buffer.commit"})");
  ASSERT_EQ(of(rec, "append").size(), 2u);
  EXPECT_EQ(of(rec, "append")[1]["head"], "02000000");
  // Our close, without a status code, came after the last transcript was sent.
  auto closes = of(rec, "close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], kNoStatus);
  EXPECT_GE(closes[0]["t"].get<long>(), of(rec, "sent").back()["t"].get<long>());
}

TEST_F(LiveRelay, CommitWithoutAudioEndsWithDone) {
  json on = {
      {"text:input_audio_buffer.commit",
       {{{"send", {{"type", "error"}, {"error", {{"type", "invalid_request_error"},
                                                  {"code", "input_audio_buffer_commit_empty"}, {"message", "empty"}}}}}}}},
      {"close", {{{"close", nullptr}}}},
  };
  settings(openai(fake({{"on", on}})));
  auto s = session({start(), {{"await", 1}}, send(kStop)});
  EXPECT_EQ(s.messages, (std::vector<json>{kReady, kDone}));
  EXPECT_EQ(s.close_code, kNoStatus);
}

// Audio sent right after the start message, before the service has even
// answered the upgrade, is queued and relayed in order.
TEST_F(LiveRelay, AudioBeforeReadyIsRelayedInOrder) {
  json on = {{"text:CloseStream", {{{"close", {1000, ""}}}}}};
  settings(deepgram(fake({{"on", on}, {"acceptDelay", 400}})));
  json actions = json::array({start()});
  for (int i = 1; i <= 40; ++i) actions.push_back(audio(i));
  actions.push_back({{"await", 1}});
  actions.push_back(send(kStop));
  auto s = session(actions);
  EXPECT_EQ(s.messages, (std::vector<json>{kReady, kDone}));
  auto frames = of(recorded(), "binary");
  ASSERT_EQ(frames.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%02x000000", i + 1);
    EXPECT_EQ(frames[i]["head"], head) << i;
  }
}

TEST_F(LiveRelay, AClientCloseDropsTheServiceConnectionSilently) {
  settings(deepgram(fake({})));
  auto s = session({start(), {{"await", 1}}, audio(1), {{"sleep", 100}}, {{"close", {1000, "bye"}}}});
  EXPECT_EQ(s.messages, (std::vector<json>{kReady}));
  auto closes = of(recorded([](const std::vector<json>& r) { return !of(r, "close").empty(); }), "close");
  ASSERT_EQ(closes.size(), 1u);
}

TEST(SttStreamRules, LimitsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::size_t sessions;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 16}, {"", 16}, {"0", 16}, {"-3", 16}, {"12x", 16},
                                         {"four", 16}, {"1", 1}, {"200", 200}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_MAX_SESSIONS", c.value);
    kalvex::testkit::ScopedEnv idle("KALVEX_STT_STREAM_IDLE_MS", c.value);
    idle.set("KALVEX_STT_STREAM_FINISH_MS", c.value);
    idle.set("KALVEX_STT_STREAM_WRITE_MS", c.value);
    const auto limits = StreamLimits::from_env();
    const auto given = std::chrono::milliseconds(c.sessions);
    EXPECT_EQ(limits.max_sessions, c.sessions);
    EXPECT_EQ(limits.idle, c.sessions == 16 ? 60000ms : given);
    EXPECT_EQ(limits.finish, c.sessions == 16 ? 30000ms : given);
    EXPECT_EQ(limits.write, c.sessions == 16 ? 30000ms : given);
  }
}

// An upgrade of the live route, as bytes, from a client that then sends nothing.
std::string upgrade_request(std::uint16_t port) {
  return "GET /api/stt/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// An upgrade of the live route answered 101, tried for a while, and held
// open; none when no place was free in that time.
std::unique_ptr<kalvex::http::test::RawClient> hold_a_place(std::uint16_t port) {
  using kalvex::http::test::RawClient;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto again = std::make_unique<RawClient>(port);
    if (!again->send(upgrade_request(port))) return nullptr;
    auto head = again->read_head();
    if (!head) return nullptr;
    if (head->status == 101) return again;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// True once an upgrade of the live route is answered 101 again (tried for a
// while): a place has been given back.
bool a_place_frees(std::uint16_t port) { return hold_a_place(port) != nullptr; }

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each live session has a thread of its own: past the cap (16 unless set) the
// upgrade is refused before it gets one, and a session that ends gives its
// place back.
TEST_F(LiveRelay, SessionsPastTheCapAreRefusedBeforeTheyHaveAThread) {
  kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_MAX_SESSIONS", std::nullopt);
  env.set("KALVEX_STT_STREAM_IDLE_MS", "3600000");  // none of them ends on its own here
  rebuild_server();
  using kalvex::http::test::RawClient;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(held.back()->send(upgrade_request(server_->port())));
    auto head = held.back()->read_head();
    ASSERT_TRUE(head) << i;
    ASSERT_EQ(head->status, 101) << i;
  }
  const auto before = threads_now();
  RawClient extra(server_->port());
  ASSERT_TRUE(extra.send(upgrade_request(server_->port())));
  auto refused = extra.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const json body = json::parse(refused->body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["code"], "STT_STREAM_BUSY");
  EXPECT_EQ(body["error"], "too many live speech sessions: at most 16 at a time");
  EXPECT_LE(threads_now(), before);

  held.pop_back();  // that client leaves: its session ends and its place is free again
  EXPECT_TRUE(a_place_frees(server_->port()));
}

// After "stop" the client is still watched: audio it sends then is not
// relayed, and its leaving ends the session, with the service's connection
// and the place, while the service still owes its answer (the finish limit is
// an hour here, so only the leaving can end it).
TEST_F(LiveRelay, AfterStopTheClientsLeavingEndsTheSession) {
  kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_MAX_SESSIONS", "1");
  env.set("KALVEX_STT_STREAM_FINISH_MS", "3600000");
  rebuild_server();
  const json tail = {{"send", {{"type", "Results"}, {"is_final", true},
                               {"channel", {{"alternatives", json::array({{{"transcript", "tail"}}})}}}}}};
  settings(deepgram(fake({{"on", {{"text:CloseStream", {{{"sleep", 300}}, tail, {{"close", {1000, ""}}}}}}}})));
  auto finished = session({start(), {{"await", 1}}, audio(1), send(kStop), audio(2), audio(3)});
  EXPECT_EQ(finished.messages, (std::vector<json>{kReady, {{"type", "final"}, {"text", "tail"}}, kDone}));
  EXPECT_EQ(of(recorded(), "binary").size(), 1u);

  fs::remove(record_);
  settings(deepgram(fake({})));  // "stop" is never answered
  auto left = session({start(), {{"await", 1}}, send(kStop), {{"sleep", 100}}, {{"close", {1000, "bye"}}}});
  EXPECT_EQ(left.messages, (std::vector<json>{kReady}));
  auto rec = recorded([](const std::vector<json>& r) { return !of(r, "close").empty(); }, 20s);
  EXPECT_EQ(of(rec, "text").size(), 1u);  // the CloseStream
  EXPECT_EQ(of(rec, "close").size(), 1u);
  EXPECT_TRUE(a_place_frees(server_->port()));
}

// A client that stops reading while the service streams transcripts: once the
// socket's buffers are full, the write that waits past the write limit drops
// the connection, the session ends as if the client had left, the service's
// connection goes and the place is free again. The client, reading again, finds
// the connection dropped (1006), not closed.
TEST_F(LiveRelay, AClientThatStopsReadingIsDroppedAtTheWriteLimit) {
  kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_MAX_SESSIONS", "1");
  env.set("KALVEX_STT_STREAM_WRITE_MS", "300");
  rebuild_server();
  const json flood = {{"send", {{"type", "Results"}, {"is_final", false},
                                {"channel", {{"alternatives", json::array({{{"transcript", std::string(64 * 1024, 'x')}}})}}}}},
                      {"times", 4000}};
  settings(deepgram(fake({{"quiet", true}, {"on", {{"binary:1", {flood}}}}})));
  const fs::path resume = dir_.path() / "resume";
  kalvex::http::test::NodeWsClient client(
      "ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/stt/stream",
      json::array({start(), {{"await", 1}}, {{"pause", true}}, audio(1), {{"waitFile", resume.string()}},
                   {{"resume", true}}})
          .dump(),
      {}, R"({"quiet":true,"limitMs":60000})");
  auto rec = recorded([](const std::vector<json>& r) { return !of(r, "close").empty(); }, 30s);
  ASSERT_EQ(of(rec, "close").size(), 1u) << "the service's connection outlived the client that stopped reading";
  EXPECT_TRUE(a_place_frees(server_->port()));
  std::ofstream(resume) << "go";
  const auto closed = client.wait_for(R"("event":"close")", 30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::parse(*closed)["code"], 1006);
}

// What the kernel may hold of one loopback connection whose reader takes
// nothing: the sender's largest send buffer and the reader's receive buffer
// (not grown: it grows only as its owner reads), from the system's settings.
std::size_t loopback_buffers() {
  std::size_t rmem[3] = {}, wmem[3] = {};
  std::ifstream r("/proc/sys/net/ipv4/tcp_rmem"), w("/proc/sys/net/ipv4/tcp_wmem");
  r >> rmem[0] >> rmem[1] >> rmem[2];
  w >> wmem[0] >> wmem[1] >> wmem[2];
  return wmem[2] + 2 * rmem[1];
}

// A service that takes the connection and never reads: the relay's audio
// send waits for room, and past the write limit the service's connection is
// dropped and the session ends with the send's error, which a client still
// there is told, and its place is free again. The finish and idle limits are an
// hour: only the write limit can end these sessions, which once held their
// places until a restart. Of the 16 clients (the cap), each sending more audio
// than the buffers hold and then "stop", half stay to read and half leave; then
// all 16 places are free: 16 new sessions are accepted and a 17th is not.
// The limit also bounds the closing handshake with each client that stays,
// and that handshake reads through the audio the client still had on its way:
// on a loaded machine 300 ms did not always cover it, and the client was
// dropped before it read the error. Two seconds do, and still end the
// sessions long before their finish and idle limits.
TEST_F(LiveRelay, AServiceThatNeverReadsHoldsNoPlacePastTheWriteLimit) {
  kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_MAX_SESSIONS", std::nullopt);
  env.set("KALVEX_STT_STREAM_WRITE_MS", "2000");
  env.set("KALVEX_STT_STREAM_IDLE_MS", "3600000");
  env.set("KALVEX_STT_STREAM_FINISH_MS", "3600000");
  rebuild_server();
  settings(deepgram(fake({{"neverRead", true}})));
  constexpr std::size_t kFrame = 1 << 20;
  json stays = json::array({start(), {{"await", 1}}});
  for (std::size_t sent = 0; sent <= loopback_buffers() + kFrame; sent += kFrame) stays.push_back({{"sendBinary", kFrame}});
  stays.push_back(send(kStop));
  json leaves = stays;
  leaves.push_back({{"close", {1000, "bye"}}});
  const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/stt/stream";
  std::vector<std::unique_ptr<kalvex::http::test::NodeWsClient>> clients;
  for (int i = 0; i < 16; ++i)
    clients.push_back(std::make_unique<kalvex::http::test::NodeWsClient>(url, (i % 2 ? leaves : stays).dump(),
                                                                          std::vector<std::string>{},
                                                                          R"({"limitMs":60000})"));
  const json failed = error("STT_REQUEST_FAILED", "STT request failed: Deepgram audio send failed: the connection is closed");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::vector<json> messages;
    std::optional<int> code;
    while (auto line = clients[i]->next_line(60s)) {
      const json ev = json::parse(*line);
      if (ev["event"] == "message") messages.push_back(json::parse(ev["data"].get<std::string>()));
      if (ev["event"] == "close") code = ev["code"].get<int>();
      if (ev["event"] == "close" || ev["event"] == "timeout") break;
    }
    ASSERT_TRUE(code) << "client " << i << " was never closed: " << json(messages).dump();
    if (i % 2 == 0) {
      EXPECT_EQ(messages, (std::vector<json>{kReady, failed})) << i;
      EXPECT_EQ(*code, kNoStatus) << i;
    }
  }
  std::vector<std::unique_ptr<kalvex::http::test::RawClient>> fresh;
  for (int i = 0; i < 16; ++i) {
    fresh.push_back(hold_a_place(server_->port()));
    ASSERT_TRUE(fresh.back()) << "place " << i << " was never given back";
  }
  kalvex::http::test::RawClient extra(server_->port());
  ASSERT_TRUE(extra.send(upgrade_request(server_->port())));
  auto refused = extra.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
}

// A client that sends nothing for the idle limit, before its start message or
// while streaming, ends its session with one error message; the service's
// connection goes with it.
TEST_F(LiveRelay, AClientSilentForTheIdleLimitEndsItsSession) {
  kalvex::testkit::ScopedEnv env("KALVEX_STT_STREAM_IDLE_MS", "300");
  rebuild_server();
  settings(deepgram(fake({})));
  const json idle = error("STT_STREAM_PROTOCOL", "STT stream protocol error: no frame from the client for 300 ms");
  auto before_start = session(json::array());
  EXPECT_EQ(before_start.messages, (std::vector<json>{idle}));
  EXPECT_EQ(before_start.close_code, kNoStatus);
  EXPECT_TRUE(of(recorded(), "upgrade").empty());

  auto streaming = session({start(), {{"await", 1}}, audio(1)});
  EXPECT_EQ(streaming.messages, (std::vector<json>{kReady, idle}));
  EXPECT_EQ(streaming.close_code, kNoStatus);
  auto closes = of(recorded([](const std::vector<json>& r) { return !of(r, "close").empty(); }), "close");
  EXPECT_EQ(closes.size(), 1u);
}

// Each row of the failure table: the client sees exactly one error message,
// then a close frame without status code.
TEST_F(LiveRelay, FailuresEndWithOneErrorMessage) {
  struct Case {
    std::string name;
    std::function<json(LiveRelay&)> settings;
    json actions;
    json error;
  };
  const auto disabled = [](LiveRelay&) { return json{{"enabled", false}, {"provider", "openai"}}; };
  const std::vector<Case> cases{
      {"disabled", disabled, {start()}, error("STT_DISABLED", "STT is not enabled")},
      {"malformed settings read as disabled", [](LiveRelay&) { return json("a string"); }, {start()},
       error("STT_DISABLED", "STT is not enabled")},
      {"whisper-1", [](LiveRelay& t) { return t.openai("http://127.0.0.1:9", "whisper-1"); }, {start()},
       error("STT_STREAM_UNSUPPORTED", "STT streaming is not supported for this model or endpoint")},
      {"no key", [](LiveRelay& t) { return t.deepgram("http://127.0.0.1:9", ""); }, {start()},
       error("STT_DEEPGRAM_NOT_CONFIGURED", "Deepgram STT is not configured: missing API key")},
      {"pcm24", disabled,
       {send({{"type", "start"}, {"format", "pcm24"}, {"sampleRate", 16000}, {"channels", 1}})},
       error("STT_STREAM_PROTOCOL", "STT stream protocol error: unsupported audio format: pcm24")},
      {"audio first", disabled, {audio(1)},
       error("STT_STREAM_PROTOCOL", "STT stream protocol error: expected start frame, got binary audio")},
      {"stop first", disabled, {send(kStop)},
       error("STT_STREAM_PROTOCOL", "STT stream protocol error: expected start frame, got stop")},
      {"second start", [](LiveRelay& t) { return t.deepgram(t.fake({})); }, {start(), {{"await", 1}}, start()},
       error("STT_STREAM_PROTOCOL", "STT stream protocol error: unexpected control frame mid-session")},
      {"refused upgrade",
       [](LiveRelay& t) { return t.deepgram(t.fake({{"refuse", {{"status", 401}, {"body", "Unauthorized"}}}})); },
       {start()},
       error("STT_REQUEST_FAILED", "STT request failed: Deepgram WS handshake returned 401 Unauthorized: Unauthorized")},
      {"refused realtime upgrade",
       [](LiveRelay& t) { return t.openai(t.fake({{"refuse", {{"status", 401}, {"body", "{\"error\":\"no\"}"}}}})); },
       {start()},
       error("STT_REQUEST_FAILED",
             "STT request failed: OpenAI realtime WS handshake returned 401 Unauthorized: {\"error\":\"no\"}")},
      {"service closes before stop",
       [](LiveRelay& t) { return t.deepgram(t.fake({{"on", {{"binary", {{{"close", {1000, ""}}}}}}}})); },
       {start(), {{"await", 1}}, audio(1)},
       error("STT_REQUEST_FAILED", "STT request failed: upstream closed unexpectedly")},
      {"service error event",
       [](LiveRelay& t) {
         return t.openai(t.fake({{"on",
                                  {{"append",
                                    {{{"send", {{"type", "error"}, {"error", {{"code", "invalid_api_key"}, {"message", "Bad key"}}}}}}}}}}}));
       },
       {start(), {{"await", 1}}, audio(1)},
       error("STT_REQUEST_FAILED", "STT request failed: OpenAI realtime error (invalid_api_key): Bad key")},
      {"transcription failed",
       [](LiveRelay& t) {
         return t.openai(t.fake(
             {{"on", {{"append", {{{"send", {{"type", "conversation.item.input_audio_transcription.failed"}, {"item_id", "a"}}}}}}}}}));
       },
       {start(), {{"await", 1}}, audio(1)},
       error("STT_REQUEST_FAILED", "STT request failed: OpenAI transcription failed: unknown error")},
      {"service drops the connection",
       [](LiveRelay& t) { return t.deepgram(t.fake({{"on", {{"binary", {{{"terminate", true}}}}}}})); },
       {start(), {{"await", 1}}, audio(1)},
       error("STT_REQUEST_FAILED", "STT request failed: upstream closed unexpectedly")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    settings(c.settings(*this));
    auto s = session(c.actions);
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back(), c.error);
    EXPECT_EQ(s.messages.size(), s.messages.front() == kReady ? 2u : 1u);
    EXPECT_EQ(s.close_code, kNoStatus);
  }
}

TEST_F(LiveRelay, AKeyWithALineBreakFailsBeforeAnyTraffic) {
  const std::string base = fake({});
  settings(deepgram(base, "dg\r\nX-Injected: 1"));
  auto s = session({start()});
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["code"], "STT_REQUEST_FAILED");
  EXPECT_EQ(s.messages[0]["msg"], "STT request failed: invalid Deepgram API key for Authorization header: the value "
                                  "holds a control character");
  json o = openai(base);
  o["openai"]["api_key"] = "sk\n";
  settings(o);
  auto s2 = session({start()});
  ASSERT_EQ(s2.messages.size(), 1u);
  EXPECT_EQ(s2.messages[0]["msg"], "STT request failed: invalid OpenAI API key for Authorization header: the value "
                                   "holds a control character");
  EXPECT_TRUE(of(recorded(), "upgrade").empty());
}

TEST_F(LiveRelay, APreferenceReadFailureIsReportedBeforeAnything) {
  sql("DROP TABLE client_preferences");
  auto s = session(json::array());
  EXPECT_EQ(s.messages, (std::vector<json>{error("STT_UNKNOWN", "failed to load speech-to-text configuration")}));
  EXPECT_EQ(s.close_code, kNoStatus);
}

// wss: a service whose certificate the test CA signed for 127.0.0.1 is
// reached; one signed for another name is refused by the name check.
TEST_F(LiveRelay, TlsChecksTheChainAndTheName) {
  const fs::path certs = dir_.path() / "certs";
  fs::create_directories(certs);
  kalvex_test::make_test_certificates(certs);
  const std::string other = "cd '" + certs.string() +
                            "' && openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj "
                            "/CN=elsewhere.test 2>/dev/null && printf 'subjectAltName=DNS:elsewhere.test\\n' > o.cnf && "
                            "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem "
                            "-days 2 -extfile o.cnf 2>/dev/null";
  ASSERT_EQ(std::system(other.c_str()), 0);
  kalvex::testkit::ScopedEnv ca("SSL_CERT_FILE", (certs / "ca.pem").string());
  json on = {{"text:CloseStream", {{{"close", {1000, ""}}}}}};

  settings(deepgram(fake({{"on", on}, {"tls", {{"cert", (certs / "cert.pem").string()}, {"key", (certs / "key.pem").string()}}}},
                         "https")));
  auto ok = session({start(), {{"await", 1}}, audio(1), send(kStop)});
  EXPECT_EQ(ok.messages, (std::vector<json>{kReady, kDone}));

  settings(deepgram(fake({{"on", on}, {"tls", {{"cert", (certs / "other.pem").string()}, {"key", (certs / "other.key").string()}}}},
                         "https")));
  auto refused = session({start()});
  ASSERT_EQ(refused.messages.size(), 1u);
  EXPECT_EQ(refused.messages[0]["code"], "STT_REQUEST_FAILED");
  EXPECT_TRUE(refused.messages[0]["msg"].get<std::string>().starts_with("STT request failed: Deepgram WS connect error: "))
      << refused.messages[0];
}

}  // namespace
}  // namespace kalvexcore_shell
