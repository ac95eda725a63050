// The Lark plugin without a platform: its records and their reading rules,
// callback texts and cards, message content, control frames, the event
// handling into the core's queues, and the reconnect back-off against a port
// nobody listens on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/lark/plugin.hpp"
#include "kalvexcore-channel/plugins/lark/types.hpp"

namespace kalvex::channel::lark {
namespace {

namespace net = boost::asio;
using kalvex::testkit::LogCapture;
using kalvex::testkit::run_coroutine;

template <class T>
std::string read_error(std::string_view text) {
  auto r = read_lark<T>(text);
  return r ? std::string("read") : r.error().to_string();
}

TEST(LarkRecords, ReadingRules) {
  struct Case {
    const char* name;
    std::function<std::string()> read;
    bool ok;
  };
  const std::vector<Case> cases{
      {"endpoint without data", [] { return read_error<WsEndpointResponse>(R"({"code":1,"msg":"x"})"); }, true},
      {"data without ClientConfig",
       [] { return read_error<WsEndpointResponse>(R"({"code":0,"msg":"","data":{"URL":"ws://a"}})"); }, true},
      {"data without URL", [] { return read_error<WsEndpointResponse>(R"({"code":0,"msg":"","data":{}})"); }, false},
      {"PingInterval null", [] { return read_error<WsClientConfig>(R"({"PingInterval":null})"); }, true},
      {"PingInterval negative", [] { return read_error<WsClientConfig>(R"({"PingInterval":-1})"); }, false},
      {"pong without nonce",
       [] { return read_error<PongPayload>(R"({"PingInterval":1,"ReconnectCount":1,"ReconnectInterval":1})"); },
       false},
      {"bot without open_id", [] { return read_error<BotInfoData>(R"({"app_name":"b"})"); }, true},
      {"bot without app_name", [] { return read_error<BotInfoData>(R"({"open_id":"o"})"); }, false},
      {"code as fraction", [] { return read_error<GenericResponse>(R"({"code":0.0,"msg":""})"); }, false},
      {"code as string", [] { return read_error<GenericResponse>(R"({"code":"0","msg":""})"); }, false},
      {"code beyond 32 bits", [] { return read_error<GenericResponse>(R"({"code":2147483648,"msg":""})"); }, false},
      {"null body", [] { return read_error<GenericResponse>("null"); }, false},
      {"empty body", [] { return read_error<GenericResponse>(""); }, false},
      {"html page", [] { return read_error<GenericResponse>("<html></html>"); }, false},
      {"two objects", [] { return read_error<GenericResponse>(R"({"code":0,"msg":""}{})"); }, false},
      {"line feed after", [] { return read_error<GenericResponse>("{\"code\":0,\"msg\":\"\"}\n"); }, true},
      {"declared key twice", [] { return read_error<GenericResponse>(R"({"code":0,"code":1,"msg":""})"); }, false},
      {"undeclared keys skipped",
       [] { return read_error<GenericResponse>(R"({"x":{"y":[1,{"z":null}]},"code":0,"msg":"","x2":1})"); }, true},
      {"undeclared key given again",
       [] { return read_error<GenericResponse>(R"({"x":1,"code":0,"x":[2],"msg":"","x":null})"); }, true},
      {"key twice inside an undeclared value",
       [] { return read_error<BotInfoResponse>(R"({"code":0,"msg":"","extra":{"k":1,"k":{"j":1,"j":2}}})"); }, true},
      {"declared key twice in a nested record",
       [] { return read_error<BotInfoResponse>(R"({"code":0,"msg":"","bot":{"app_name":"a","app_name":"b"}})"); },
       false},
      {"chat_id null",
       [] { return read_error<MessageBody>(R"({"chat_id":null,"mentions":null})"); }, true},
      {"mention open_id null", [] { return read_error<MentionId>(R"({"open_id":null})"); }, false},
      {"menu timestamp number",
       [] { return read_error<BotMenuEvent>(R"({"operator":{"operator_id":{}},"event_key":"k","timestamp":1})"); },
       false},
  };
  for (const auto& c : cases) {
    const auto got = c.read();
    if (c.ok) {
      EXPECT_EQ(got, "read") << c.name;
    } else {
      EXPECT_NE(got, "read") << c.name;
    }
  }
  auto body = read_lark<MessageBody>(R"({"chat_id":null,"message_id":"m"})").value();
  EXPECT_EQ(body.chat_id, "");
  EXPECT_FALSE(body.mentions.has_value());
  EXPECT_EQ(to_json_text(WsEndpointRequest{"a", "s"}), R"({"AppID":"a","AppSecret":"s"})");
  EXPECT_EQ(to_json_text(SendCardRequest{"c", "interactive", "{\"x\":1}"}),
            R"({"receive_id":"c","msg_type":"interactive","content":"{\"x\":1}"})");
}

TEST(LarkCallback, ParseAndWrite) {
  struct Case {
    const char* data;
    std::optional<LarkCallback> want;
  };
  const std::vector<Case> cases{
      {"chat", std::nullopt},
      {"chat:", LarkCallback{"chat", "", std::nullopt}},
      {"CHAT:new", std::nullopt},
      {"other:x", std::nullopt},
      {"system:help:", LarkCallback{"system", "help", std::nullopt}},
      {"system:help:novalue", LarkCallback{"system", "help", std::nullopt}},
      {"chat:x:a=1,b,c=", LarkCallback{"chat", "x", ParamMap{{"a", "1"}, {"c", ""}}}},
      {"chat:x:a=1,a=2", LarkCallback{"chat", "x", ParamMap{{"a", "2"}}}},
      {"chat:x:k=v:w=z", LarkCallback{"chat", "x", ParamMap{{"k", "v:w=z"}}}},
      {"chat:x:=v", LarkCallback{"chat", "x", ParamMap{{"", "v"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lark_callback(c.data), c.want) << c.data;

  const std::vector<std::pair<std::string, std::string>> categories{
      {"pairing.approve", "platform:pairing.approve"}, {"action.retry", "chat:action.retry"},
      {"chat.new", "chat:chat.new"},                   {"chat", "chat:chat"},
      {"help", "system:help"},                         {"", "system:"}};
  for (const auto& [action, want] : categories) EXPECT_EQ(button_callback_data({"L", action, std::nullopt}), want);
  EXPECT_EQ(button_callback_data({"L", "help", ParamMap{}}), "system:help");
  const ActionButton confirm{"Allow", "system.confirm", ParamMap{{"callId", "7"}}};
  EXPECT_EQ(button_callback_data(confirm), "chat:system.confirm:callId=7");
  EXPECT_EQ(parse_lark_callback(button_callback_data(confirm)),
            (LarkCallback{"chat", "system.confirm", ParamMap{{"callId", "7"}}}));
}

TEST(LarkCard, Layout) {
  EXPECT_EQ(build_interactive_card("hi", std::nullopt), R"({"elements":[{"content":"hi","tag":"markdown"}]})");
  EXPECT_EQ(build_interactive_card("hi", ButtonRows{{}, {}}), build_interactive_card("hi", std::nullopt));
  EXPECT_EQ(build_interactive_card("é \"q\"", ButtonRows{{{"A", "chat.a", std::nullopt}}, {{"B", "help", std::nullopt}}}),
            R"({"elements":[{"content":"é \"q\"","tag":"markdown"},{"actions":[)"
            R"({"tag":"button","text":{"content":"A","tag":"plain_text"},"type":"primary","value":{"action":"chat:chat.a"}},)"
            R"({"tag":"button","text":{"content":"B","tag":"plain_text"},"type":"primary","value":{"action":"system:help"}}],)"
            R"("tag":"action"}]})");
}

TEST(LarkContent, Extraction) {
  const std::vector<Mention> mentions{{"@_user_1", {}, "bot"}};
  auto command = extract_message_content("text", R"({"text":"@_user_1  /new  "})", mentions);
  EXPECT_EQ(command.text, "/new");
  EXPECT_EQ(command.content_type, MessageContentType::Command);
  EXPECT_FALSE(command.attachments);
  auto broken = extract_message_content("text", "not json", std::nullopt);
  EXPECT_EQ(broken.text, "");
  EXPECT_EQ(broken.content_type, MessageContentType::Text);

  auto image = extract_message_content("image", R"({"image_key":"img_1"})", std::nullopt);
  EXPECT_EQ(image.content_type, MessageContentType::Image);
  ASSERT_TRUE(image.attachments);
  EXPECT_EQ(image.attachments->at(0).file_id, "img_1");
  EXPECT_EQ(image.attachments->at(0).mime_type, "image/jpeg");
  auto file = extract_message_content("file", R"({"file_key":"f","file_name":"a.pdf"})", std::nullopt);
  EXPECT_EQ(file.content_type, MessageContentType::File);
  EXPECT_EQ(file.attachments->at(0).file_name, "a.pdf");
  auto audio = extract_message_content("audio", "{}", std::nullopt);
  EXPECT_EQ(audio.attachments->at(0).file_id, "");
  EXPECT_EQ(audio.attachments->at(0).mime_type, "audio/opus");
  auto sticker = extract_message_content("sticker", "{}", std::nullopt);
  EXPECT_EQ(sticker.text, "[Unsupported message type: sticker]");
  EXPECT_FALSE(sticker.attachments);
}

TEST(LarkControl, PongIntervals) {
  LogCapture logs;
  auto frame = [](std::vector<PbHeader> headers, std::string payload) {
    PbFrame f;
    f.headers = std::move(headers);
    f.payload = std::move(payload);
    return f;
  };
  const std::string pong = R"({"PingInterval":90,"ReconnectCount":1,"ReconnectInterval":2,"ReconnectNonce":3})";
  EXPECT_EQ(handle_control_frame(frame({{"type", "pong"}}, pong)), std::chrono::seconds(90));
  EXPECT_EQ(handle_control_frame(frame({{"type", "pong"}}, R"({"PingInterval":0,"ReconnectCount":1,)"
                                                          R"("ReconnectInterval":2,"ReconnectNonce":3})")),
            std::chrono::seconds(0));
  EXPECT_EQ(handle_control_frame(frame({{"type", "pong"}}, R"({"PingInterval":90})")), std::nullopt);
  EXPECT_EQ(handle_control_frame(frame({{"type", "pong"}}, "")), std::nullopt);
  logs.clear();
  EXPECT_EQ(handle_control_frame(frame({{"type", "ping"}, {"type", "pong"}}, pong)), std::nullopt);
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(handle_control_frame(frame({}, "")), std::nullopt);
  auto unknown = logs.find("Lark unknown control frame type");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->fields["frame_type"], "");
}

// A loop context over new queues of `capacity`, whose receivers go to the caller.
struct Queues {
  MpscReceiver<UnifiedIncomingMessage> messages;
  MpscReceiver<ConfirmPair> confirms;
  LarkLoopContext ctx;
};
Queues make_queues(std::size_t capacity) {
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(capacity);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(capacity);
  return Queues{std::move(mrx), std::move(crx),
                LarkLoopContext{nullptr, std::move(mtx), std::move(ctx), std::make_shared<LarkEventCache>(),
                                std::make_shared<ShutdownSignal>(), std::make_shared<PluginLiveState>(), {}}};
}

// The event handling with real queues and a shutdown signal of its own.
class LarkEvents : public ::testing::Test {
 protected:
  LarkEvents() : q(make_queues(8)), ctx(q.ctx), messages(q.messages), confirms(q.confirms) {}
  void feed(std::string text, std::string_view type = "event") {
    run_coroutine(io, handle_ws_text(ctx, std::move(text), type));
  }
  std::vector<UnifiedIncomingMessage> taken() {
    std::vector<UnifiedIncomingMessage> out;
    while (auto m = messages.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  net::io_context io;
  Queues q;
  LarkLoopContext& ctx;
  MpscReceiver<UnifiedIncomingMessage>& messages;
  MpscReceiver<ConfirmPair>& confirms;
};

std::string message_event(const std::string& id, const std::string& extra = "") {
  return R"({"header":{"event_id":")" + id + R"(","event_type":"im.message.receive_v1"},"event":{)"
         R"("sender":{"sender_id":{"open_id":"ou_1","user_id":null}},"message":{"message_id":"om_1",)"
         R"("chat_id":"oc_1","message_type":"text","content":"{\"text\":\"@_user_1 /help\"}",)"
         R"("mentions":[{"key":"@_user_1","id":{"open_id":"ou_bot"},"name":"bot"}])" +
         extra + "}}}";
}

TEST_F(LarkEvents, MessagesDuplicatesAndTimes) {
  LogCapture logs;
  feed(message_event("e1", R"(,"create_time":"1700000000999","parent_id":"om_0")"));
  feed(message_event("e1"));
  feed(message_event("e2"));
  auto got = taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "om_1");
  EXPECT_EQ(got[0].chat_id, "oc_1");
  EXPECT_EQ(got[0].user.id, "ou_1");
  EXPECT_EQ(got[0].user.display_name, "ou_1");
  EXPECT_EQ(got[0].content.text, "/help");
  EXPECT_EQ(got[0].content.content_type, MessageContentType::Command);
  EXPECT_EQ(got[0].reply_to_id, "om_0");
  EXPECT_EQ(got[0].timestamp, 1700000000);
  EXPECT_EQ(got[0].platform, PluginType::Lark);
  EXPECT_FALSE(got[1].reply_to_id);
  EXPECT_GT(got[1].timestamp, 1700000000);
  EXPECT_EQ(logs.with_message("Lark duplicate event, skipping").size(), 1u);

  // Without an event id every delivery counts; unknown types are recorded, then dropped.
  const std::string no_id = R"({"header":{"event_type":"application.bot.menu_v6"},)"
                            R"("event":{"operator":{"operator_id":{"open_id":"ou_9"}},"event_key":"help"}})";
  feed(no_id);
  feed(no_id);
  feed(R"({"header":{"event_id":"e3","event_type":"im.chat.updated"},"event":{}})");
  feed(R"({"header":{"event_id":"e3","event_type":"im.message.receive_v1"},"event":{}})");
  got = taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content.text, "/help");
  EXPECT_EQ(got[0].chat_id, "ou_9");
  EXPECT_TRUE(got[0].id.starts_with("menu_"));
  EXPECT_TRUE(logs.contains("Lark unhandled event type"));
  EXPECT_EQ(logs.with_message("Lark duplicate event, skipping").size(), 2u);

  // A repeated key in an event keeps its last value; a broken body is logged.
  feed(R"({"header":{"event_id":"e4","event_type":"im.message.receive_v1"},"event":{)"
       R"("sender":{"sender_id":{"open_id":"ou_1"}},"message":{"message_id":"a","message_id":"b","chat_id":"c",)"
       R"("message_type":"image","content":"{\"image_key\":\"k\"}"}}})");
  feed(R"({"header":{"event_id":"e5","event_type":"im.message.receive_v1"},"event":{"sender":1}})");
  feed("{broken", "event");
  got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "b");
  EXPECT_EQ(got[0].content.content_type, MessageContentType::Image);
  EXPECT_TRUE(logs.contains("Failed to parse Lark message event"));
  EXPECT_TRUE(logs.contains("Failed to parse Lark event JSON"));

  // Ids are forgotten once at least 300 s old.
  const auto later = LarkEventCache::Clock::now() + std::chrono::seconds(301);
  EXPECT_EQ(run_coroutine(io, cleanup_expired_events(*ctx.events, std::chrono::seconds(300), later)), 5u);
  feed(message_event("e1"));
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(LarkEvents, CardPresses) {
  LogCapture logs;
  feed(R"({"operator":{"open_id":"ou_1"},"action":{"tag":"button","value":{"action":"chat:system.confirm:callId=c1,value=allow"}},)"
       R"("open_message_id":"om_5","open_chat_id":"oc_1"})",
       "card");
  auto pair = confirms.try_recv();
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (ConfirmPair{"c1", "allow"}));
  auto got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.content_type, MessageContentType::Callback);
  EXPECT_EQ(got[0].content.text, "chat:system.confirm:callId=c1,value=allow");
  ASSERT_TRUE(got[0].action);
  EXPECT_EQ(got[0].action->name, "system.confirm");
  EXPECT_EQ(got[0].action->category, ActionCategory::Chat);
  EXPECT_EQ(got[0].action->context.message_id, "om_5");
  EXPECT_EQ(got[0].action->context.chat_id, "oc_1");

  feed(R"({"operator":{"open_id":"ou_1"},"action":{"tag":"button","value":{"other":1}}})", "card");
  got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.text, "");
  EXPECT_FALSE(got[0].action);
  EXPECT_EQ(got[0].chat_id, "");

  feed(R"({"operator":{},"action":{"tag":"button"}})", "card");
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(confirms.try_recv());
  EXPECT_TRUE(logs.contains("Failed to parse Lark card action"));
}

TEST_F(LarkEvents, StoppedWhileTheQueueIsFull) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ctx.message_tx.try_send(UnifiedIncomingMessage{}));
  ctx.shutdown->trigger();
  // A full queue would hold the stream for ever; the shutdown ends the wait.
  feed(message_event("full"));
  EXPECT_EQ(taken().size(), 8u);
}

// The loop against a port nobody listens on: every endpoint fetch fails.
TEST(LarkLoop, BackoffThenError) {
  net::io_context io;
  const kalvex::testkit::ClosedPort closed;  // refuses every connect while the loop runs
  const std::uint16_t port = closed.port();
  Queues q = make_queues(1);
  LarkLoopContext& ctx = q.ctx;
  ctx.live->status = PluginStatus::Running;
  ctx.api = std::make_shared<LarkApi>(kalvexcore_runtime::http_client::AsyncHttpClient{}, "a", "s",
                                      "http://127.0.0.1:" + std::to_string(port));
  std::vector<std::int64_t> waits;
  ctx.backoff_wait = [&](std::chrono::seconds s, ShutdownSignal&) -> net::awaitable<bool> {
    waits.push_back(s.count());
    co_return true;
  };
  LogCapture logs;
  run_coroutine(io, ws_loop(ctx));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30, 30, 30, 30, 30}));
  EXPECT_EQ(logs.with_message("Lark WS endpoint fetch failed").size(), 10u);
  EXPECT_TRUE(logs.contains("Lark max reconnect attempts reached"));
  EXPECT_EQ(logs.messages("Lark WS loop exited").size(), 1u);
  EXPECT_EQ(ctx.live->status.load(), PluginStatus::Error);
  ASSERT_TRUE(ctx.live->error());
  EXPECT_TRUE(ctx.live->error()->starts_with("Lark max reconnect attempts reached: Plugin connection failed: "
                                             "Lark WS endpoint request failed: "))
      << *ctx.live->error();

  // A shutdown during a wait ends the loop without another fetch and leaves the status alone.
  waits.clear();
  logs.clear();
  ctx.live->status = PluginStatus::Running;
  ctx.backoff_wait = [&](std::chrono::seconds s, ShutdownSignal& shutdown) -> net::awaitable<bool> {
    waits.push_back(s.count());
    shutdown.trigger();
    co_return false;
  };
  run_coroutine(io, ws_loop(ctx));
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(logs.with_message("Lark WS endpoint fetch failed").size(), 1u);
  EXPECT_EQ(ctx.live->status.load(), PluginStatus::Running);
}

TEST(LarkPluginLifecycle, CredentialChecksAndOrder) {
  net::io_context io;
  LarkPlugin plugin;
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx_, crx] = Mpsc<ConfirmPair>::make(1);
  PluginConfig config;
  config.credentials.app_id = "a";
  config.credentials.app_secret = "";
  auto r = run_coroutine(io, plugin.initialize(config, PluginCallbacks{mtx, ctx_}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ChannelError::Kind::InvalidConfig);
  EXPECT_EQ(r.error().text(), "Missing Lark app_secret");
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_EQ(plugin.last_error(), "Missing Lark app_secret");
  r = run_coroutine(io, plugin.initialize(PluginConfig{}, PluginCallbacks{mtx, ctx_}));
  EXPECT_EQ(r.error().text(), "Missing Lark app_id");

  auto sent = run_coroutine(io, plugin.send_message("c", UnifiedOutgoingMessage{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ChannelError::Kind::PlatformApi);
  EXPECT_EQ(sent.error().text(), "Plugin not initialized");
  auto started = run_coroutine(io, plugin.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Plugin not initialized");
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_TRUE(run_coroutine(io, plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_NE(plugins::create_plugin(PluginType::Lark), nullptr);
}

}  // namespace
}  // namespace kalvex::channel::lark
