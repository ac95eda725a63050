// The DingTalk plugin without a platform: its records, acknowledgements,
// callback texts, message content, the stream frames into real queues, and the
// reconnect back-off against a port nobody listens on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"

namespace kalvex::channel::dingtalk {
namespace {

namespace net = boost::asio;
using kalvex::testkit::LogCapture;
using kalvex::testkit::run_coroutine;

TEST(DingtalkRecords, WritersAndReaders) {
  EXPECT_EQ(to_json_text(build_ack("m1")),
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},"message":"OK",)"
            R"("data":"{\"response\":\"SUCCESS\"}"})");
  RegisterStreamRequest reg{"id", "sec", {{"EVENT", "*"}}, std::nullopt};
  EXPECT_EQ(to_json_text(reg), R"({"clientId":"id","clientSecret":"sec","subscriptions":[{"type":"EVENT","topic":"*"}]})");
  SendRobotMessageRequest robot;
  robot.msg_param = "{}";
  robot.robot_code = "rc";
  robot.user_ids = std::vector<std::string>{"u"};
  EXPECT_EQ(to_json_text(robot), R"({"msgKey":"sampleMarkdown","msgParam":"{}","robotCode":"rc","userIds":["u"]})");
  EXPECT_EQ(to_json_text(CardData{}), "{}");

  struct Case {
    const char* name;
    bool ok;
    std::function<bool()> read;
  };
  const std::vector<Case> cases{
      {"frame without headers", true, [] { return read_dingtalk<StreamFrame>(R"({"type":"EVENT"})").has_value(); }},
      {"frame headers null", false,
       [] { return read_dingtalk<StreamFrame>(R"({"type":"EVENT","headers":null})").has_value(); }},
      {"frame data null", true,
       [] { return read_dingtalk<StreamFrame>(R"({"type":"EVENT","data":null})").has_value(); }},
      {"frame as text", false, [] { return read_dingtalk<StreamFrame>(R"("EVENT")").has_value(); }},
      {"trailing", false, [] { return read_dingtalk<StreamFrame>(R"({"type":"EVENT"} x)").has_value(); }},
      {"atUsers null", true, [] { return read_dingtalk<BotMessageCallback>(R"({"atUsers":null})").has_value(); }},
      {"atUsers with a number", false,
       [] { return read_dingtalk<BotMessageCallback>(R"({"atUsers":[1]})").has_value(); }},
      {"createAt as text", false,
       [] { return read_dingtalk<BotMessageCallback>(R"({"createAt":"1"})").has_value(); }},
      {"processQueryKey twice", false,
       [] { return read_dingtalk<SendRobotMessageResponse>(R"({"processQueryKey":"a","processQueryKey":"b"})").has_value(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.ok) << c.name;
}

TEST(DingtalkRecords, OnePassRules) {
  // Undeclared keys go however often they come and whatever they hold.
  auto frame = read_dingtalk<StreamFrame>(
      R"({"spare":1,"type":"CALLBACK","spare":{"k":1,"k":2},"headers":{"topic":"t","x":[1],"x":2},"data":"d"})");
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->type, "CALLBACK");
  EXPECT_EQ(frame->data, "d");
  // A declared one given twice fails, naming the key.
  auto twice = read_dingtalk<StreamFrame>(R"({"type":"EVENT","headers":{"topic":"a","topic":"b"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "$.headers.topic: duplicate field `topic`");
  // A record given as anything but an object names the record.
  EXPECT_EQ(read_dingtalk<StreamFrame>(R"("EVENT")").error().message,
            "invalid type: string \"EVENT\", expected struct StreamFrame");
  EXPECT_EQ(read_dingtalk<BotMessageCallback>("7").error().message,
            "invalid type: integer `7`, expected struct BotMessageCallback");
  // 128 levels read (the frame is the first), the 129th fails.
  const auto deep = [](std::size_t levels) {
    return R"({"type":"EVENT","spare":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_dingtalk<StreamFrame>(deep(128)));
  auto too_deep = read_dingtalk<StreamFrame>(deep(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, JsonReadError::Kind::TooDeep);
}

TEST(DingtalkValues, IdsAndContent) {
  const auto a = generate_out_track_id();
  const auto b = generate_out_track_id();
  ASSERT_TRUE(a.starts_with("kalvex_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(std::stoull(b.substr(b.rfind('_') + 1)), std::stoull(a.substr(a.rfind('_') + 1)) + 1);
  EXPECT_TRUE(is_out_track_id(a));
  EXPECT_FALSE(is_out_track_id("dt_msg_1"));
  EXPECT_NE(generate_guid(), generate_guid());

  BotMessageCallback m;
  m.text = TextPayload{" /x"};
  EXPECT_EQ(extract_message_content("text", m), (std::pair{MessageContentType::Text, std::string(" /x")}));
  m.text = TextPayload{"/x"};
  EXPECT_EQ(extract_message_content("text", m).first, MessageContentType::Command);
  EXPECT_EQ(extract_message_content("text", BotMessageCallback{}), (std::pair{MessageContentType::Text, std::string()}));
  EXPECT_EQ(extract_message_content("picture", m), (std::pair{MessageContentType::Image, std::string("[Picture]")}));
  EXPECT_EQ(extract_message_content("video", m).first, MessageContentType::Video);
  EXPECT_EQ(extract_message_content("richText", m).second, "[Unsupported message type: richText]");
  EXPECT_EQ(format_dingtalk_callback("system.confirm", ParamMap{{"callId", "1"}}), "chat:system.confirm:callId=1");
  EXPECT_EQ(parse_dingtalk_callback("platform:pairing.approve:code=1"),
            (DingtalkCallback{"platform", "pairing.approve", ParamMap{{"code", "1"}}}));
}

struct DtQueues {
  MpscReceiver<UnifiedIncomingMessage> messages;
  MpscReceiver<ConfirmPair> confirms;
  DingtalkLoopContext ctx;
};
DtQueues dt_queues(std::size_t capacity) {
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(capacity);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(capacity);
  return DtQueues{std::move(mrx), std::move(crx),
                  DingtalkLoopContext{nullptr, std::move(mtx), std::move(ctx), std::make_shared<ShutdownSignal>(),
                                      std::make_shared<PluginLiveState>(), {}}};
}

std::string frame(const std::string& type, const std::string& topic, const std::optional<json>& data,
                  const std::string& id = "mid") {
  json f{{"type", type}, {"headers", {{"messageId", id}, {"topic", topic}, {"contentType", "application/json"}}}};
  if (data) f["data"] = data->is_string() ? data->get<std::string>() : data->dump();
  return f.dump();
}

TEST(DingtalkFrames, AcknowledgementsByKind) {
  net::io_context io;
  auto q = dt_queues(8);
  auto handle = [&](std::string text) { return run_coroutine(io, handle_stream_frame(q.ctx, std::move(text))); };
  LogCapture logs;

  auto pong = handle(frame("SYSTEM", "ping", json(std::string(R"({"opaque":"x y"})"))));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->headers.message_id, "mid");
  EXPECT_EQ(pong->data, R"({"opaque":"x y"})");
  EXPECT_EQ(handle(frame("SYSTEM", "ping", std::nullopt))->data, "{}");
  EXPECT_FALSE(handle(frame("SYSTEM", "disconnect", json{{"code", 1}, {"message", "bye"}})));
  EXPECT_FALSE(handle(frame("SYSTEM", "disconnect", std::nullopt)));
  auto event = handle(R"({"type":"EVENT"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->headers.message_id, "");
  EXPECT_EQ(event->data, R"({"response":"SUCCESS"})");
  EXPECT_FALSE(handle(frame("callback", "/v1.0/im/bot/messages/get", json::object())));
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/im/bot/messages/get/", json::object())));
  EXPECT_FALSE(handle("not json"));
  EXPECT_TRUE(logs.contains("Failed to parse DingTalk stream frame"));

  // Robot messages: group and single chats, ids, times.
  json group{{"conversationType", "2"}, {"conversationId", "cid"}, {"senderStaffId", "staff"}, {"senderId", "sid"},
             {"senderNick", "Ann"}, {"msgtype", "text"}, {"text", {{"content", "/new"}}}, {"createAt", 1700000000999},
             {"msgId", "m1"}};
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/im/bot/messages/get", group)));
  json single{{"conversationType", "1"}, {"senderId", "sid"}, {"text", {{"content", "hi"}}}};
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/im/bot/messages/get", single)));
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/im/bot/messages/get", json{{"conversationType", "2"}})));
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/im/bot/messages/get", json(std::string("not json")))));
  EXPECT_TRUE(logs.contains("Failed to parse DingTalk bot message"));
  std::vector<UnifiedIncomingMessage> got;
  while (auto m = q.messages.try_recv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chat_id, "group:cid");
  EXPECT_EQ(got[0].user.id, "staff");
  EXPECT_EQ(got[0].user.display_name, "Ann");
  EXPECT_EQ(got[0].content.content_type, MessageContentType::Command);
  EXPECT_EQ(got[0].timestamp, 1700000000);
  EXPECT_EQ(got[0].id, "m1");
  EXPECT_EQ(got[1].chat_id, "user:sid");
  EXPECT_EQ(got[1].content.text, "hi");
  EXPECT_EQ(got[2].chat_id, "group:");
  EXPECT_EQ(got[2].user.id, "unknown");

  // Card presses: the confirmation first, then the message; no call id, no pair.
  auto press = [](const std::string& action) {
    return json{{"userId", "u1"}, {"content", json{{"action", action}}.dump()}};
  };
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/card/instances/callback", press("chat:system.confirm:callId=c1,value=ok"))));
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/card/instances/callback", press("chat:system.confirm:value=ok"))));
  EXPECT_TRUE(handle(frame("CALLBACK", "/v1.0/card/instances/callback", press("odd:thing"))));
  EXPECT_EQ(q.confirms.try_recv().value(), (ConfirmPair{"c1", "ok"}));
  EXPECT_FALSE(q.confirms.try_recv());
  got.clear();
  while (auto m = q.messages.try_recv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chat_id, "user:u1");
  ASSERT_TRUE(got[0].action);
  EXPECT_EQ(got[0].action->name, "system.confirm");
  EXPECT_EQ(got[0].action->category, ActionCategory::Chat);
  EXPECT_EQ(got[1].action->params, (ParamMap{{"value", "ok"}}));
  EXPECT_FALSE(got[2].action);
  EXPECT_EQ(got[2].content.text, "odd:thing");
}

// The log excerpt of an unreadable robot message is the first 200 bytes cut
// back to a whole character, so the JSON log line keeps the text as sent.
TEST(DingtalkFrames, UnreadableBotMessageExcerptEndsOnACharacter) {
  net::io_context io;
  auto q = dt_queues(8);
  const std::string head(198, 'x');
  struct Case {
    std::string data;
    std::string excerpt;
  };
  const Case cases[] = {
      {head + "ab\xc3\xa9", head + "ab"},                    // exactly 200 bytes before a character
      {head + "a\xc3\xa9z", head + "a"},                     // a 2-byte character over the cut
      {head + "\xe2\x82\xac", head},                        // 3 bytes over it
      {head + "a\xf0\x9f\x99\x82", head + "a"},            // 4 bytes over it
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_TRUE(run_coroutine(io, handle_stream_frame(q.ctx, frame("CALLBACK", "/v1.0/im/bot/messages/get",
                                                                   json(c.data)))));
    auto line = logs.find("Failed to parse DingTalk bot message");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->fields["raw"], c.excerpt) << c.data.size();
  }
}

TEST(DingtalkLoop, BackoffGivesUpAndAClosedQueueEndsIt) {
  net::io_context io;
  const kalvex::testkit::ClosedPort closed;  // refuses every connect while the loop runs
  const std::uint16_t port = closed.port();
  auto q = dt_queues(1);
  q.ctx.api = std::make_shared<DingtalkApi>(kalvexcore_runtime::http_client::AsyncHttpClient{}, "a", "s",
                                            "http://127.0.0.1:" + std::to_string(port));
  q.ctx.live->status = PluginStatus::Running;
  std::vector<std::int64_t> waits;
  q.ctx.backoff_wait = [&](std::chrono::seconds s) -> net::awaitable<bool> {
    waits.push_back(s.count());
    co_return true;
  };
  LogCapture logs;
  run_coroutine(io, ws_stream_loop(q.ctx));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30, 30, 30, 30, 30}));
  EXPECT_TRUE(logs.contains("DingTalk max reconnect attempts reached"));
  EXPECT_EQ(q.ctx.live->status.load(), PluginStatus::Error);
  EXPECT_TRUE(q.ctx.live->error()->starts_with("DingTalk max reconnect attempts reached: Plugin connection failed: "
                                               "DingTalk stream registration failed: "));

  // A discarded instance's core queue is closed: the loop registers no more.
  waits.clear();
  logs.clear();
  q.ctx.live->status = PluginStatus::Ready;
  q.messages.close();
  run_coroutine(io, ws_stream_loop(q.ctx));
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(logs.contains("DingTalk stream registration failed"));
  EXPECT_EQ(q.ctx.live->status.load(), PluginStatus::Ready);
}

TEST(DingtalkPluginLifecycle, CredentialChecks) {
  net::io_context io;
  DingtalkPlugin plugin;
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(1);
  PluginConfig config;
  config.credentials.client_id = "";
  auto r = run_coroutine(io, plugin.initialize(config, PluginCallbacks{mtx, ctx}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Missing DingTalk client_id");
  EXPECT_EQ(plugin.last_error(), "Missing DingTalk client_id");
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  auto edited = run_coroutine(io, plugin.edit_message("c", "m", UnifiedOutgoingMessage{}));
  EXPECT_EQ(edited.error().text(), "Plugin not initialized");
  EXPECT_TRUE(run_coroutine(io, plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_NE(plugins::create_plugin(PluginType::Dingtalk), nullptr);
}

}  // namespace
}  // namespace kalvex::channel::dingtalk
