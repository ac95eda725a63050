// The Telegram plugin against a stand-in of the Bot API (Node.js, node:http)
// over real sockets: getMe, the long poll's offsets, messages and button
// presses into the core's queues, callback answers, send and edit bodies,
// refusals, and a stop while a poll is held open.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/telegram/plugin.hpp"
#include "peer/platform_fake.hpp"

namespace kalvex::channel::telegram {
namespace {

namespace net = boost::asio;
using kalvex::testkit::LogCapture;

class TelegramAgainstFake : public peer_testing::PlatformFakeTest<TelegramPlugin> {
 protected:
  TelegramAgainstFake() : PlatformFakeTest("telegram-fake.mjs", "KALVEX_TELEGRAM_BASE_URL") {}

  json calls(const std::string& method) {
    json out = json::array();
    const json log = fake("/_log");  // a range-for over a temporary's member dangles
    for (const auto& c : log["http"])
      if (c["path"] == "/bot123:ABC/" + method) out.push_back(c);
    return out;
  }
  json calls_until(const std::string& method, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      json got = calls(method);
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void start_plugin() {
    plugin_ = std::make_unique<TelegramPlugin>();
    PluginConfig config;
    config.credentials.token = "123:ABC";
    auto initialized = run(plugin_->initialize(config, *callbacks_));
    ASSERT_TRUE(initialized) << initialized.error().to_string();
    ASSERT_TRUE(run(plugin_->start()));
  }
};

TEST_F(TelegramAgainstFake, PollsMapsAndAnswers) {
  LogCapture logs;
  start_plugin();
  EXPECT_EQ(plugin_->bot_info()->id, "123");
  EXPECT_EQ(plugin_->bot_info()->username, "kb_bot");
  json polls = calls_until("getUpdates", 1);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_EQ(polls[0]["query"], "?timeout=25");

  const std::string updates = R"({"ok":true,"result":[)"
                              R"({"update_id":7,"message":{"message_id":5,"from":{"id":9,"first_name":"Ann","last_name":"Lee","username":"ann"},)"
                              R"("chat":{"id":-100,"type":"group"},"date":1700000000,"text":"/help","reply_to_message":)"
                              R"({"message_id":4,"chat":{"id":-100,"type":"group"},"date":1}}},)"
                              R"({"update_id":9,"callback_query":{"id":"cb1","from":{"id":9,"first_name":"Ann"},)"
                              R"("message":{"message_id":6,"chat":{"id":-100,"type":"group"},"date":1},)"
                              R"("data":"chat:system.confirm:callId=c1,value=allow"}}]})";
  fake("/_updates", "POST", updates);
  auto first = next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "5");
  EXPECT_EQ(first->chat_id, "-100");
  EXPECT_EQ(first->user.display_name, "Ann Lee");
  EXPECT_EQ(first->user.username, "ann");
  EXPECT_EQ(first->content.content_type, MessageContentType::Command);
  EXPECT_EQ(first->reply_to_id, "4");
  EXPECT_EQ(first->timestamp, 1700000000);
  auto press = next_message();
  ASSERT_TRUE(press);
  EXPECT_EQ(confirms_->try_recv().value(), (ConfirmPair{"c1", "allow"}));
  EXPECT_EQ(press->id, "cb1");
  EXPECT_EQ(press->content.content_type, MessageContentType::Callback);
  ASSERT_TRUE(press->action);
  EXPECT_EQ(press->action->context.message_id, "6");
  json answers = calls_until("answerCallbackQuery", 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["body"], R"({"callback_query_id":"cb1"})");
  polls = calls_until("getUpdates", 2);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[1]["query"], "?timeout=25&offset=10");

  // Sends: inline keyboards win over reply keyboards; HTML is named.
  UnifiedOutgoingMessage out;
  out.text = "<b>hi</b>";
  out.parse_mode = ParseMode::Html;
  out.buttons = ButtonRows{{{"Allow", "system.confirm", ParamMap{{"callId", "c1"}}}}};
  out.keyboard = ButtonRows{{{"K", "k", std::nullopt}}};
  out.reply_to_id = "abc";
  out.silent = true;
  auto sent = run(plugin_->send_message("-100", out));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, "101");
  out.buttons = ButtonRows{};
  out.reply_to_id = "5";
  out.parse_mode.reset();
  out.silent.reset();
  out.text = std::string(4097, 'x');
  ASSERT_TRUE(run(plugin_->send_message("-100", out)));
  json sends = calls("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["body"],
            R"({"chat_id":-100,"text":"<b>hi</b>","parse_mode":"HTML","reply_markup":{"inline_keyboard":[[)"
            R"({"text":"Allow","callback_data":"chat:system.confirm:callId=c1"}]]},"disable_notification":true})");
  EXPECT_EQ(sends[1]["body"], R"({"chat_id":-100,"text":")" + std::string(4093, 'x') +
                                  R"(...","reply_to_message_id":5,"reply_markup":{"keyboard":[[{"text":"K"}]],"resize_keyboard":true}})");

  out.text = "edited";
  out.buttons = ButtonRows{{{"New", "chat.new", std::nullopt}}};
  ASSERT_TRUE(run(plugin_->edit_message("-100", "101", out)));
  json edits = calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["body"], R"({"chat_id":-100,"message_id":101,"text":"edited","reply_markup":{"inline_keyboard":[[)"
                              R"({"text":"New","callback_data":"chat:chat.new"}]]}})");

  fake("/_set", "POST", R"({"refuseSend":true})");
  auto refused = run(plugin_->send_message("-100", out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Message send failed: sendMessage failed: Bad Request: can't parse entities");
  fake("/_set", "POST", R"({"refuseSend":false,"floodSends":1,"retryAfter":30})");
  auto flooded = run(plugin_->send_message("-100", out));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().to_string(), "Message send failed: sendMessage failed: Too Many Requests: retry after 30");
  EXPECT_EQ(flooded.error().retry_after(), std::chrono::seconds(30));
  EXPECT_EQ(refused.error().retry_after(), std::nullopt);
  auto bad_chat = run(plugin_->send_message("abc", out));
  EXPECT_EQ(bad_chat.error().text(), "Invalid chat_id: abc");
  EXPECT_EQ(run(plugin_->edit_message("-100", "x", out)).error().text(), "Invalid message_id: x");

  // A stop while the poll is held open by the server returns at once and ends the loop.
  // The second poll (offset 10) is still held open by the stand-in.
  EXPECT_EQ(calls("getUpdates").size(), 2u);
  ASSERT_TRUE(run(plugin_->stop()));
  EXPECT_TRUE(logs.contains("Telegram poll loop exited"));
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("123:ABC"), std::string::npos) << e.message;
    EXPECT_EQ(e.fields.dump().find("123:ABC"), std::string::npos) << e.fields.dump();
  }
  plugin_.reset();
}

TEST_F(TelegramAgainstFake, AGoodPollCountsTheFailuresAfresh) {
  std::mutex mu;
  std::vector<std::int64_t> waits;
  plugin_ = std::make_unique<TelegramPlugin>();
  plugin_->set_backoff_wait([&](std::chrono::seconds s) -> net::awaitable<bool> {
    {
      std::lock_guard lock(mu);
      waits.push_back(s.count());
    }
    co_return true;
  });
  PluginConfig config;
  config.credentials.token = "123:ABC";
  ASSERT_TRUE(run(plugin_->initialize(config, *callbacks_)));
  ASSERT_TRUE(run(plugin_->start()));
  // Two unreadable replies, a good one, an unreadable one; the fifth poll is held open.
  for (const char* body : {"x", "x", R"({"ok":true,"result":[]})", "x"}) fake("/_updates", "POST", body);
  ASSERT_EQ(calls_until("getUpdates", 5).size(), 5u);
  ASSERT_TRUE(run(plugin_->stop()));
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 2}));
  EXPECT_EQ(plugin_->status(), PluginStatus::Stopped);
  plugin_.reset();
}

// An update the reader refuses (a member of the wrong type, a reply chain
// past the depth limit, one larger than a reply may be) is skipped with a
// warning naming it; the good one behind it is answered and the next poll
// confirms both.
TEST_F(TelegramAgainstFake, AnUnreadableUpdateIsSkippedAndTheNextOneAnswered) {
  LogCapture logs;
  start_plugin();
  ASSERT_EQ(calls_until("getUpdates", 1).size(), 1u);
  const std::string chat = R"("chat":{"id":-100,"type":"group"})";
  const auto good = [&](int id, const std::string& text) {
    return R"({"update_id":)" + std::to_string(id) + R"(,"message":{"message_id":1,"from":{"id":9,"first_name":"Ann"},)" +
           chat + R"(,"date":1,"text":")" + text + R"("}})";
  };
  std::string chain = R"({"update_id":22,"message":)";
  for (int i = 0; i < 130; ++i) chain += R"({"message_id":1,)" + chat + R"(,"date":1,"reply_to_message":)";
  chain += "null" + std::string(130, '}') + "}";
  const std::string huge = R"({"update_id":24,"message":{"message_id":1,)" + chat + R"(,"date":1,"text":")" +
                           std::string(33u << 20, 'x') + R"("}})";
  const std::string replies[] = {
      R"({"ok":true,"result":[{"update_id":20,"message":{"message_id":"one",)" + chat + R"(,"date":1}},)" +
          good(21, "first") + "]}",
      R"({"ok":true,"result":[)" + chain + "," + good(23, "second") + "]}",
      R"({"ok":true,"result":[)" + huge + "," + good(25, "third") + "]}",
  };
  std::size_t polls = 1;
  for (const char* text : {"first", "second", "third"}) {
    fake("/_updates", "POST", replies[polls - 1]);
    auto got = next_message();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->content.text, text);
    ++polls;
    auto seen = calls_until("getUpdates", polls);
    ASSERT_EQ(seen.size(), polls);
  }
  json seen = calls("getUpdates");
  EXPECT_EQ(seen[1]["query"], "?timeout=25&offset=22");
  EXPECT_EQ(seen[2]["query"], "?timeout=25&offset=24");
  EXPECT_EQ(seen[3]["query"], "?timeout=25&offset=26");
  std::vector<json> skipped;
  for (const auto& e : logs.events())
    if (e.message == "Skipping a Telegram update that cannot be read") skipped.push_back(e.fields["update_id"]);
  EXPECT_EQ(skipped, (std::vector<json>{20, 22, 24}));
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
}

TEST_F(TelegramAgainstFake, ARejectedTokenKeepsTheReason) {
  plugin_ = std::make_unique<TelegramPlugin>();
  PluginConfig config;
  config.credentials.token = "999:WRONG";
  auto r = run(plugin_->initialize(config, *callbacks_));
  ASSERT_FALSE(r);
  EXPECT_EQ(plugin_->last_error(), "Token validation failed: Plugin connection failed: Telegram getMe failed: Unauthorized");
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
}

}  // namespace
}  // namespace kalvex::channel::telegram
