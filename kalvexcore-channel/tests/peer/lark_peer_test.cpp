// The Lark plugin against a stand-in of the platform (Node.js: node:http for
// the open API, ws and protobufjs for the event stream) over real sockets:
// the credential check, the stream's endpoint and frames, acknowledgements,
// fragments, duplicates, pings, cards, a close by the server, stop; and the
// WebSocket client's certificate checks over wss.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/lark/plugin.hpp"
#include "kalvexcore-http/ws_client.hpp"
#include "peer/platform_fake.hpp"

namespace kalvex::channel::lark {
namespace {

namespace net = boost::asio;
using kalvex::testkit::ContextThreads;
using kalvex::testkit::LogCapture;
using kalvex::testkit::run_coroutine_on;
using kalvex_test::NodePeer;

const std::filesystem::path kFake = std::filesystem::path(KALVEX_PLATFORM_FAKES_DIR) / "lark-fake.mjs";

class LarkAgainstFake : public peer_testing::PlatformFakeTest<LarkPlugin> {
 protected:
  LarkAgainstFake() : PlatformFakeTest("lark-fake.mjs", "KALVEX_LARK_BASE_URL") {}

  void start_plugin() {
    plugin_ = std::make_unique<LarkPlugin>();
    PluginConfig config;
    config.credentials.app_id = "cli_a";
    config.credentials.app_secret = "sec";
    auto initialized = run(plugin_->initialize(config, *callbacks_));
    ASSERT_TRUE(initialized) << initialized.error().to_string();
    ASSERT_TRUE(run(plugin_->start()));
    log_until([](const json& log) { return log["connections"] == 1; });
  }
  void push(const json& frames) { fake("/_push", "POST", frames.dump()); }

  static std::size_t count_frames(const json& log, int method) {
    std::size_t n = 0;
    for (const auto& f : log["frames"]) n += f["method"] == method ? 1 : 0;
    return n;
  }
};

std::string event_text(const std::string& event_id, const std::string& text) {
  json content{{"text", text}};
  json envelope{{"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
                {"event",
                 {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                  {"message",
                   {{"message_id", "om_in"}, {"chat_id", "oc_chat"}, {"message_type", "text"},
                    {"content", content.dump()}}}}}};
  return envelope.dump();
}

TEST_F(LarkAgainstFake, StreamAcknowledgesJoinsAndAnswers) {
  LogCapture logs;
  start_plugin();
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
  EXPECT_EQ(plugin_->bot_info()->display_name, "Kb");
  EXPECT_EQ(plugin_->bot_info()->id, "ou_bot");

  json log = fake("/_log");
  const auto& http = log["http"];
  ASSERT_GE(http.size(), 4u);
  EXPECT_EQ(http[0]["method"], "POST");
  EXPECT_EQ(http[0]["path"], "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(http[0]["body"], R"({"app_id":"cli_a","app_secret":"sec"})");
  EXPECT_EQ(http[1]["method"], "GET");
  EXPECT_EQ(http[1]["path"], "/open-apis/bot/v3/info");
  EXPECT_EQ(http[1]["headers"]["authorization"], "Bearer t-1");
  EXPECT_EQ(http[2]["path"], "/callback/ws/endpoint");
  EXPECT_EQ(http[2]["headers"]["locale"], "zh");
  EXPECT_FALSE(http[2]["headers"].contains("authorization"));
  EXPECT_EQ(http[2]["body"], R"({"AppID":"cli_a","AppSecret":"sec"})");
  EXPECT_EQ(http[3]["method"], "UPGRADE");
  EXPECT_EQ(http[3]["path"], "/ws?device_id=d1&service_id=5&ticket=one-time");
  // The one-time ticket never reaches the log.
  auto connecting = logs.find("Connecting to Lark WebSocket");
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->fields["url"], "ws://127.0.0.1:" + std::to_string(fake_.port()) +
                                           "/ws?device_id=***&service_id=5&ticket=***");
  EXPECT_EQ(connecting->fields["service_id"], 5);

  // One event in three fragments, arriving 2, 0, 1: three acknowledgements, one message.
  const std::string whole = event_text("ev1", "hello there");
  const std::size_t third = whole.size() / 3;
  const std::vector<std::string> parts{whole.substr(0, third), whole.substr(third, third), whole.substr(2 * third)};
  json frames = json::array();
  for (int seq : {2, 0, 1}) {
    frames.push_back({{"seq_id", 10 + seq},
                      {"log_id", 77},
                      {"service", 5},
                      {"method", 1},
                      {"log_id_new", "L1"},
                      {"headers", json::array({json::array({"type", "event"}), json::array({"message_id", "m1"}),
                                               json::array({"sum", "3"}), json::array({"seq", std::to_string(seq)}),
                                               json::array({"trace_id", "tr1"})})},
                      {"payload", parts[static_cast<std::size_t>(seq)]}});
  }
  push(frames);
  log = log_until([](const json& l) { return count_frames(l, 1) >= 3; });
  std::vector<std::string> seqs;
  for (const auto& f : log["frames"]) {
    if (f["method"] != 1) continue;
    seqs.push_back(f["seq_id"].get<std::string>());
    EXPECT_EQ(f["log_id"], "77");
    EXPECT_EQ(f["service"], 5);
    EXPECT_EQ(f["log_id_new"], "L1");
    EXPECT_EQ(f["payload"], R"({"code":200})");
    EXPECT_EQ(f["headers"], json::parse(R"([{"key":"type","value":"event"},{"key":"message_id","value":"m1"},)"
                                        R"({"key":"trace_id","value":"tr1"},{"key":"biz_rt","value":"0"}])"));
  }
  EXPECT_EQ(seqs, (std::vector<std::string>{"12", "10", "11"}));
  auto first = next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content.text, "hello there");
  EXPECT_EQ(first->chat_id, "oc_chat");
  EXPECT_EQ(first->user.id, "ou_user");

  // The same event id again is acknowledged and dropped; the next one goes through.
  push(json::array({{{"seq_id", 20}, {"headers", {{"type", "event"}}}, {"payload", whole}},
                    {{"seq_id", 21}, {"headers", {{"type", "event"}}}, {"payload", event_text("ev2", "second")}}}));
  auto second = next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content.text, "second");
  EXPECT_TRUE(logs.contains("Lark duplicate event, skipping"));

  // A card press: the confirmation pair, then the message.
  json card{{"operator", {{"open_id", "ou_user"}}},
            {"action", {{"tag", "button"}, {"value", {{"action", "chat:system.confirm:callId=c1,value=allow"}}}}},
            {"open_chat_id", "oc_chat"}};
  push(json::array({{{"seq_id", 22}, {"headers", {{"type", "card"}}}, {"payload", card.dump()}}}));
  auto pressed = next_message();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->content.content_type, MessageContentType::Callback);
  EXPECT_EQ(confirms_->try_recv().value(), (ConfirmPair{"c1", "allow"}));

  // A pong with a one-second interval: the next ping follows within it.
  push(json::array({{{"method", 0},
                     {"headers", {{"type", "pong"}}},
                     {"payload", R"({"PingInterval":1,"ReconnectCount":1,"ReconnectInterval":1,"ReconnectNonce":1})"}}}));
  log = log_until([](const json& l) { return count_frames(l, 0) >= 1; });
  for (const auto& f : log["frames"]) {
    if (f["method"] != 0) continue;
    EXPECT_EQ(f["service"], 5);
    EXPECT_EQ(f["headers"], json::parse(R"([{"key":"type","value":"ping"}])"));
  }

  // Answers are cards, edits replace them.
  UnifiedOutgoingMessage out;
  out.text = "**done** <b>";
  out.buttons = ButtonRows{{{"New", "chat.new", std::nullopt}}};
  auto sent = run(plugin_->send_message("oc_chat", out));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, "om_1");
  out.text = "edited";
  out.buttons.reset();
  ASSERT_TRUE(run(plugin_->edit_message("oc_chat", "om_1", out)));
  log = fake("/_log");
  const json& calls = log["http"];
  const json& send = calls[calls.size() - 2];
  EXPECT_EQ(send["path"], "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(send["headers"]["authorization"], "Bearer t-1");
  EXPECT_EQ(send["body"],
            R"({"receive_id":"oc_chat","msg_type":"interactive","content":"{\"elements\":[{\"content\":\"**done** <b>\",)"
            R"(\"tag\":\"markdown\"},{\"actions\":[{\"tag\":\"button\",\"text\":{\"content\":\"New\",\"tag\":\"plain_text\"},)"
            R"(\"type\":\"primary\",\"value\":{\"action\":\"chat:chat.new\"}}],\"tag\":\"action\"}]}"})");
  const json& edit = calls.back();
  EXPECT_EQ(edit["method"], "PATCH");
  EXPECT_EQ(edit["path"], "/open-apis/im/v1/messages/om_1");
  EXPECT_EQ(edit["body"], R"({"content":"{\"elements\":[{\"content\":\"edited\",\"tag\":\"markdown\"}]}"})");

  // A refused edit is a send failure with the platform's code.
  fake("/_set", "POST", R"({"updateCode":9})");
  auto refused = run(plugin_->edit_message("oc_chat", "om_1", out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Message send failed: Lark update card error (code=9): stale");

  // The server closes the stream: the loop ends for good and says so.
  fake("/_close", "POST");
  wait_for_status(PluginStatus::Error);
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  EXPECT_EQ(plugin_->last_error(), "Lark event stream closed by the server");
  EXPECT_EQ(fake("/_log")["connections"], 1);
}

TEST_F(LarkAgainstFake, StopEndsASilentStream) {
  LogCapture logs;
  start_plugin();
  ASSERT_TRUE(run(plugin_->stop()));
  EXPECT_EQ(plugin_->status(), PluginStatus::Stopped);
  EXPECT_TRUE(logs.contains("Lark WS loop exited"));
  EXPECT_TRUE(logs.contains("Lark WS shutdown during listen"));
  // Stopped plugins send nothing.
  auto sent = run(plugin_->send_message("oc", UnifiedOutgoingMessage{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Plugin not initialized");
  // A second start needs a new initialize.
  auto again = run(plugin_->start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Plugin not initialized");
}

// A re-initialise whose credentials fail is refused, but the running stream
// (its connection, acknowledgements and queue) is left as it was.
TEST_F(LarkAgainstFake, FailedReinitialiseKeepsTheRunningStream) {
  start_plugin();
  PluginConfig bad;
  bad.credentials.app_id = "cli_a";
  auto refused = run(plugin_->initialize(bad, *callbacks_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Missing Lark app_secret");
  EXPECT_EQ(plugin_->last_error(), "Missing Lark app_secret");

  push(json::array({{{"seq_id", 30}, {"headers", {{"type", "event"}}}, {"payload", event_text("ev-after", "still here")}}}));
  auto got = next_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.text, "still here");
  json log = log_until([](const json& l) { return count_frames(l, 1) >= 1; });
  EXPECT_EQ(log["connections"], 1);
  auto sent = run(plugin_->send_message("oc_chat", UnifiedOutgoingMessage{}));
  EXPECT_TRUE(sent) << sent.error().to_string();
}

TEST_F(LarkAgainstFake, CredentialFailureKeepsTheReason) {
  ::setenv("KALVEX_LARK_BASE_URL", "http://127.0.0.1:1", 1);
  plugin_ = std::make_unique<LarkPlugin>();
  PluginConfig config;
  config.credentials.app_id = "a";
  config.credentials.app_secret = "s";
  auto r = run(plugin_->initialize(config, *callbacks_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ChannelError::Kind::ConnectionFailed);
  EXPECT_TRUE(r.error().text().starts_with("Lark token request failed: ")) << r.error().text();
  EXPECT_EQ(plugin_->last_error(), "Credential validation failed: " + r.error().to_string());
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
}

// wss: a CA given in SSL_CERT_FILE is trusted; a certificate for another name is not.
TEST(WsClientTls, TestAuthorityAndHostName) {
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-lark-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kalvex_test::make_test_certificates(dir);
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  NodePeer good(kFake, {}, {"LARK_FAKE_TLS_DIR=" + dir.string()});
  NodePeer other(kFake, {}, {"LARK_FAKE_TLS_DIR=" + dir.string(), "LARK_FAKE_HOST=127.0.0.2"});
  net::io_context io;
  ContextThreads threads(io, 1);
  auto attempt = [&](std::string url) {
    return run_coroutine_on(io.get_executor(), [](std::string u) -> net::awaitable<std::string> {
      http::WsClientOptions options;
      options.alpn = {"http/1.1"};
      auto ws = co_await http::WsClientConnection::connect(u, options);
      if (!ws) co_return "failed: " + ws.error().text;
      const bool sent = co_await ws->send_binary(std::string("\x18\x05", 2));
      co_return sent ? "sent" : "not sent";
    }(std::move(url)));
  };
  EXPECT_EQ(attempt("wss://127.0.0.1:" + std::to_string(good.port()) + "/ws"), "sent");
  EXPECT_EQ(attempt("wss://localhost:" + std::to_string(good.port()) + "/ws"), "sent");
  const auto refused = attempt("wss://127.0.0.2:" + std::to_string(other.port()) + "/ws");
  EXPECT_TRUE(refused.starts_with("failed: ")) << refused;
  threads.join();
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kalvex::channel::lark
