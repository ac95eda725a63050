// The DingTalk plugin against a stand-in of its open API and stream mode
// (Node.js: node:http, ws) over real sockets: the credential calls, the
// registration and ticket, acknowledgements after queueing, the system ping,
// AI card and streaming bodies, the robot-message fallback and its edits.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"
#include "peer/platform_fake.hpp"

namespace kalvex::channel::dingtalk {
namespace {

namespace net = boost::asio;
using kalvex::testkit::LogCapture;

class DingtalkAgainstFake : public peer_testing::PlatformFakeTest<DingtalkPlugin> {
 protected:
  DingtalkAgainstFake() : PlatformFakeTest("dingtalk-fake.mjs", "KALVEX_DINGTALK_BASE_URL") {}
};

TEST_F(DingtalkAgainstFake, StreamAcknowledgesAfterQueueingAndAnswersInCards) {
  LogCapture logs;
  plugin_ = std::make_unique<DingtalkPlugin>();
  PluginConfig config;
  config.credentials.client_id = "ding_id";
  config.credentials.client_secret = "sec";
  auto initialized = run(plugin_->initialize(config, *callbacks_));
  ASSERT_TRUE(initialized) << initialized.error().to_string();
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);
  EXPECT_EQ(plugin_->bot_info()->display_name, "Ding");
  EXPECT_EQ(plugin_->bot_info()->id, "r1");
  ASSERT_TRUE(run(plugin_->start()));
  json log = log_until([](const json& l) { return l["connections"] == 1; });
  const json& http = log["http"];
  EXPECT_EQ(http[0]["path"], "/v1.0/oauth2/accessToken");
  EXPECT_EQ(http[0]["body"], R"({"appKey":"ding_id","appSecret":"sec"})");
  EXPECT_EQ(http[1]["path"], "/v1.0/im/robot/info");
  EXPECT_EQ(http[1]["headers"]["x-acs-dingtalk-access-token"], "dt-1");
  EXPECT_EQ(http[2]["path"], "/v1.0/gateway/connections/open");
  EXPECT_FALSE(http[2]["headers"].contains("x-acs-dingtalk-access-token"));
  EXPECT_EQ(http[2]["body"],
            R"({"clientId":"ding_id","clientSecret":"sec","subscriptions":[{"type":"EVENT","topic":"*"},)"
            R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},)"
            R"({"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"kalvexcore"})");
  EXPECT_EQ(http[3]["path"], "/stream?ticket=tk-secret");
  for (const auto& e : logs.events()) EXPECT_EQ(e.fields.dump().find("tk-secret"), std::string::npos) << e.message;

  // The system ping is answered with its own data; a robot message is on the
  // queue by the time its acknowledgement arrives.
  json message{{"conversationType", "1"}, {"senderId", "u1"}, {"senderNick", "Ann"}, {"msgtype", "text"},
               {"text", {{"content", "hello"}}}, {"msgId", "m1"}};
  json press{{"userId", "u1"}, {"content", json{{"action", "chat:system.confirm:callId=c1,value=allow"}}.dump()}};
  json frames = json::array(
      {json{{"type", "SYSTEM"}, {"headers", {{"messageId", "p1"}, {"topic", "ping"}}}, {"data", R"({"opaque": 1})"}}.dump(),
       json{{"type", "CALLBACK"},
            {"headers", {{"messageId", "b1"}, {"topic", "/v1.0/im/bot/messages/get"}}},
            {"data", message.dump()}}
           .dump(),
       json{{"type", "CALLBACK"},
            {"headers", {{"messageId", "c1"}, {"topic", "/v1.0/card/instances/callback"}}},
            {"data", press.dump()}}
           .dump()});
  fake("/_push", "POST", frames.dump());
  log = log_until([](const json& l) { return l["frames"].size() >= 3; });
  EXPECT_EQ(log["frames"][0], R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},)"
                              R"("message":"OK","data":"{\"opaque\": 1}"})");
  EXPECT_EQ(log["frames"][1], R"({"code":200,"headers":{"contentType":"application/json","messageId":"b1"},)"
                              R"("message":"OK","data":"{\"response\":\"SUCCESS\"}"})");
  auto first = messages_->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chat_id, "user:u1");
  EXPECT_EQ(first->content.text, "hello");
  EXPECT_EQ(confirms_->try_recv().value(), (ConfirmPair{"c1", "allow"}));
  auto pressed = messages_->try_recv();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->action->name, "system.confirm");

  // An answer is an AI card: created, delivered, opened; edits stream into it
  // and the final one closes it with its buttons.
  std::size_t mark = call_count();
  UnifiedOutgoingMessage out;
  out.text = "thinking";
  auto sent = run(plugin_->send_message("user:u1", out));
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(sent->starts_with("kalvex_"));
  json calls = calls_since(mark);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["path"], "/v1.0/card/instances");
  EXPECT_EQ(calls[0]["body"], R"({"cardTemplateId":"382e4302-551d-4880-bf29-a30acfab2e71.schema","outTrackId":")" +
                                  *sent +
                                  R"(","callbackType":"STREAM","cardData":{"cardParamMap":{}},)"
                                  R"("imGroupOpenSpaceModel":{"supportForward":true},)"
                                  R"("imRobotOpenSpaceModel":{"supportForward":true}})");
  EXPECT_EQ(calls[1]["path"], "/v1.0/card/instances/deliver");
  EXPECT_EQ(calls[1]["body"], R"({"outTrackId":")" + *sent +
                                  R"(","openSpaceId":"dtv1.card//IM_ROBOT.u1","userIdType":1,)"
                                  R"("imRobotOpenDeliverModel":{"spaceType":"IM_ROBOT"}})");
  EXPECT_EQ(calls[2]["method"], "PUT");
  EXPECT_EQ(calls[2]["body"], R"({"outTrackId":")" + *sent +
                                  R"(","cardData":{"cardParamMap":{"flowStatus":"2","msgContent":"",)"
                                  R"("staticMsgContent":"","sys_full_json_obj":"{\"order\":[\"msgContent\"]}"}}})");
  mark = call_count();
  out.text = "done";
  ASSERT_TRUE(run(plugin_->edit_message("user:u1", *sent, out)));
  out.buttons = ButtonRows{{{"New", "chat.new", std::nullopt}}};
  ASSERT_TRUE(run(plugin_->edit_message("user:u1", *sent, out)));
  calls = calls_since(mark);
  ASSERT_EQ(calls.size(), 3u);
  auto interim = json::parse(calls[0]["body"].get<std::string>());
  EXPECT_EQ(calls[0]["path"], "/v1.0/card/streaming");
  EXPECT_EQ(interim["content"], "done");
  EXPECT_EQ(interim["isFinalize"], false);
  EXPECT_EQ(interim["key"], "msgContent");
  EXPECT_EQ(json::parse(calls[1]["body"].get<std::string>())["isFinalize"], true);
  EXPECT_EQ(calls[2]["body"], R"({"outTrackId":")" + *sent +
                                  R"(","cardData":{"cardParamMap":{"actions":[{"action":"chat:chat.new","label":"New"}],)"
                                  R"("flowStatus":"3","msgContent":"done","staticMsgContent":"",)"
                                  R"("sys_full_json_obj":"{\"order\":[\"msgContent\"]}"}}})");

  // A refused card falls back to a robot message, whose edits cannot change
  // it: interim states are skipped, the final text goes as a new message.
  fake("/_set", "POST", R"({"createSuccess":false})");
  mark = call_count();
  out.buttons.reset();
  out.text = "partial";
  auto fallback = run(plugin_->send_message("group:g1", out));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "pq-1");
  EXPECT_TRUE(logs.contains("AI Card send failed, falling back to Open API"));
  ASSERT_TRUE(run(plugin_->edit_message("group:g1", *fallback, out)));
  out.text = "final";
  out.buttons = ButtonRows{};
  ASSERT_TRUE(run(plugin_->edit_message("group:g1", *fallback, out)));
  calls = calls_since(mark);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["path"], "/v1.0/card/instances");
  EXPECT_EQ(calls[1]["path"], "/v1.0/robot/groupMessages/send");
  EXPECT_EQ(calls[1]["body"], R"({"msgKey":"sampleMarkdown","msgParam":"{\"text\":\"partial\",\"title\":\"Message\"}",)"
                              R"("robotCode":"ding_id","openConversationId":"g1"})");
  EXPECT_EQ(calls[2]["path"], "/v1.0/robot/groupMessages/send");
  EXPECT_NE(calls[2]["body"].get<std::string>().find(R"(\"text\":\"final\")"), std::string::npos);

  // An answer with buttons goes as a robot message at once.
  mark = call_count();
  out.buttons = ButtonRows{{{"Allow", "system.confirm", ParamMap{{"callId", "c2"}}}}};
  ASSERT_TRUE(run(plugin_->send_message("user:u2", out)));
  calls = calls_since(mark);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1.0/robot/oToMessages/batchSend");
  EXPECT_NE(calls[0]["body"].get<std::string>().find(R"("userIds":["u2"])"), std::string::npos);

  // A close by the server ends the stream for good: the plugin says so.
  fake("/_close", "POST");
  wait_for_status(PluginStatus::Error);
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  EXPECT_EQ(plugin_->last_error(), "DingTalk stream closed by the server");
}

TEST_F(DingtalkAgainstFake, ADiscardedInstanceStopsStreaming) {
  LogCapture logs;
  {
    DingtalkPlugin tested;
    PluginConfig config;
    config.credentials.client_id = "ding_id";
    config.credentials.client_secret = "sec";
    ASSERT_TRUE(run(tested.initialize(config, *callbacks_)));
    log_until([](const json& l) { return l["connections"] == 1; });
  }
  // Its destructor ended the stream: the connection goes, and no new registration follows.
  log_until([&](const json&) { return logs.contains("DingTalk WS loop exited"); });
  EXPECT_EQ(fake("/_log")["connections"], 1);
}

}  // namespace
}  // namespace kalvex::channel::dingtalk
