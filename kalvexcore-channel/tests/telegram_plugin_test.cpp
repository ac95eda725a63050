// The Telegram plugin without the Bot API: the readers of its replies, the
// request bodies, callback texts, content extraction, and the poll loop's
// back-off against a port nobody listens on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-channel/plugins/telegram/plugin.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::channel::telegram {
namespace {

namespace net = boost::asio;
using kalvex::testkit::LogCapture;
using kalvex::testkit::run_coroutine;

std::string update_reply(const std::string& updates) { return R"({"ok":true,"result":[)" + updates + "]}"; }
const std::string kChat = R"("chat":{"id":-42,"type":"group"})";
const std::string kFrom = R"("from":{"id":7,"first_name":"Ann"})";

TEST(TelegramRecords, RepliesReadWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases{
      {"other update kinds", update_reply(R"({"update_id":1,"edited_message":{"x":1}})"), ""},
      {"message without from", update_reply(R"({"update_id":1,"message":{"message_id":1,)" + kChat + R"(,"date":1}})"), ""},
      {"callback without from", update_reply(R"({"update_id":1,"callback_query":{"id":"q"}})"), "missing field `from`"},
      {"chat without type", update_reply(R"({"update_id":1,"message":{"message_id":1,"chat":{"id":1},"date":1}})"),
       "missing field `type`"},
      {"one bad update fails all",
       update_reply(R"({"update_id":1},{"update_id":2,"message":{"message_id":"x",)" + kChat + R"(,"date":1}})"), "expected"},
      {"msg_id as fraction", update_reply(R"({"update_id":1,"message":{"message_id":1.0,)" + kChat + R"(,"date":1}})"),
       "expected"},
      {"from twice",
       update_reply(R"({"update_id":1,"message":{"message_id":1,)" + kFrom + "," + kFrom + "," + kChat + R"(,"date":1}})"),
       "duplicate field `from` at line 1 column 103"},
      {"is_bot null",
       update_reply(R"({"update_id":1,"message":{"message_id":1,"from":{"id":1,"first_name":"a","is_bot":null},)" + kChat +
                    R"(,"date":1}})"),
       "expected"},
      {"negative file size",
       update_reply(R"({"update_id":1,"message":{"message_id":1,)" + kChat +
                    R"(,"date":1,"document":{"file_id":"f","file_size":-1}}})"),
       "expected"},
      {"width beyond 32 bits",
       update_reply(R"({"update_id":1,"message":{"message_id":1,)" + kChat +
                    R"(,"date":1,"photo":[{"file_id":"f","file_unique_id":"u","width":2147483648,"height":1}]}})"),
       "expected"},
      {"undeclared keys skipped",
       update_reply(R"({"update_id":1,"message":{"reply_markup":{"a":[[{}]]},"message_id":1,)" + kChat +
                    R"(,"date":1,"reply_markup":2,"Text":"x"}})"),
       ""},
      {"trailing characters", update_reply("") + " x", "expected end of input"},
      {"declared key twice inside a skipped one",
       update_reply(R"({"update_id":1,"extra":{"text":1,"text":2},"edited":{"a":1},"edited":{"a":2}})"), ""},
      {"without ok", R"({"result":[]})", "missing field `ok` at line 1 column 13"},
      {"message as a list", update_reply(R"({"update_id":1,"message":[1]})"), "expected struct TgMessage"},
      {"skipped values deeper than the limit",
       update_reply(R"({"update_id":1,"extra":)" + std::string(300, '[') + std::string(300, ']') + "}"), ""},
  };
  for (const auto& c : cases) {
    auto r = read_reply<TgResponse<std::vector<TgUpdate>>>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
  // The envelope is level 1; each message of a reply chain one more, its chat
  // one more again: 125 messages reach level 127, 126 a 128th.
  const auto chain_reply = [&](int messages) {
    std::string text = R"({"ok":true,"result":)";
    for (int i = 0; i < messages; ++i) text += R"({"message_id":1,)" + kChat + R"(,"date":1,"reply_to_message":)";
    text += "null";
    for (int i = 0; i < messages; ++i) text += "}";
    return text + "}";
  };
  auto deepest = read_reply<TgResponse<TgMessage>>(chain_reply(125));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  auto too_deep = read_reply<TgResponse<TgMessage>>(chain_reply(126));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, JsonReadError::Kind::TooDeep);
  EXPECT_TRUE(too_deep.error().message.starts_with("nesting deeper than 127 levels at line 1 column "))
      << too_deep.error().message;

  auto chain = from_json_text<TgMessage>(R"({"message_id":3,)" + kChat +
                                         R"(,"date":1,"reply_to_message":{"message_id":2,)" + kChat +
                                         R"(,"date":1,"reply_to_message":{"message_id":1,)" + kChat + R"(,"date":1}}})");
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->reply_to_message.message);
  EXPECT_EQ(chain->reply_to_message.message->reply_to_message.message->message_id, 1);
  EXPECT_EQ(chain->chat.id, -42);
  auto empty_photo = from_json_text<TgMessage>(R"({"message_id":3,)" + kChat + R"(,"date":1,"photo":[],"text":null})");
  ASSERT_TRUE(empty_photo);
  EXPECT_TRUE(empty_photo->photo && empty_photo->photo->empty());
  EXPECT_FALSE(empty_photo->text);
}

// getUpdates is read update by update: a member that cannot be read is
// reported in its place with the id it carries, and the rest still read; the
// envelope keeps the rules of a whole reply.
TEST(TelegramRecords, UpdatesAreReadOneByOne) {
  const std::string good = R"({"update_id":6,"message":{"message_id":1,)" + kChat + R"(,"date":1,"text":"a]}\"{[,"}})";
  struct Entry {
    std::optional<std::int64_t> id;
    std::string error;  // empty: read
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<Entry> entries;
    std::size_t limit = 1 << 20;
  };
  const std::vector<Case> cases{
      {"a member of the wrong type",
       update_reply(R"({"update_id":5,"message":{"message_id":"x",)" + kChat + R"(,"date":1}},)" + good),
       {{5, "expected"}, {6, ""}}},
      {"a declared key twice", update_reply(R"({"update_id":5,"message":{"message_id":1,)" + kFrom + "," + kFrom + "," +
                                            kChat + R"(,"date":1}} , )" + good),
       {{5, "duplicate field `from`"}, {6, ""}}},
      {"no readable id", update_reply(R"({"message":1},{"update_id":"7"},12,"s",[1,{"update_id":8}],)" + good),
       {{std::nullopt, "expected struct TgMessage"}, {std::nullopt, "expected"}, {std::nullopt, "expected struct TgUpdate"},
        {std::nullopt, "expected struct TgUpdate"}, {std::nullopt, "expected struct TgUpdate"}, {6, ""}}},
      {"the id is the member's own",
       update_reply(R"({"message":{"update_id":3,"x":[{"update_id":2}]},"update_id" : 4 ,"update_id":9})"),
       {{4, "missing field `message_id`"}}},
      {"blanks everywhere", "\n{ \"ok\" : true ,\n \"result\" : [\n " + good + " \n] }\n", {{6, ""}}},
      {"a member over the limit still names its id",
       update_reply(R"({"update_id":5,"message":{"text":")" + std::string(400, 'x') + R"("}},)" + good),
       {{5, "update larger than 300 bytes"}, {6, ""}}, 300},
      {"members past the limit wait for the next poll", update_reply(good + "," + good + "," + good),
       {{6, ""}, {6, ""}}, 2 * good.size() + 10},
      {"no result", R"({"ok":true,"result":null})", {}},
      {"an empty result", R"({"ok":true,"result":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_updates(c.body, c.limit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ok);
    ASSERT_EQ(r->updates.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const auto& got = r->updates[i];
      EXPECT_EQ(got.update_id, c.entries[i].id) << i;
      if (c.entries[i].error.empty()) {
        ASSERT_TRUE(got.update) << i << ": " << got.update.error();
        EXPECT_EQ(got.update->message->text, "a]}\"{[,");
      } else {
        ASSERT_FALSE(got.update) << i;
        EXPECT_NE(got.update.error().find(c.entries[i].error), std::string::npos) << i << ": " << got.update.error();
      }
    }
  }
  // The envelope fails as a whole reply does.
  const std::pair<std::string, std::string> refused[] = {
      {update_reply(good) + " x", "expected end of input"},
      {R"({"result":[)" + good + "]}", "missing field `ok`"},
      {R"({"ok":true,"result":[],"result":[)" + good + "]}", "duplicate field `result`"},
      {R"({"ok":true,"result":{"update_id":1}})", "invalid type"},
      {R"({"ok":true,"result":[)" + good, "unexpected end of input"},
  };
  for (const auto& [body, error] : refused) {
    auto r = read_updates(body, 1 << 20);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
  auto not_ok = read_updates(R"({"ok":false,"description":"Conflict"})", 1 << 20);
  ASSERT_TRUE(not_ok);
  EXPECT_FALSE(not_ok->ok);
  EXPECT_EQ(not_ok->description, "Conflict");

  // A reply chain keeps the depth it has inside the reply: where a whole
  // reply stops reading, so does its update.
  const auto chain_update = [&](int messages) {
    std::string text = R"({"update_id":1,"message":)";
    for (int i = 0; i < messages; ++i) text += R"({"message_id":1,)" + kChat + R"(,"date":1,"reply_to_message":)";
    text += "null";
    for (int i = 0; i < messages; ++i) text += "}";
    return text + "}";
  };
  for (int messages : {122, 123, 124}) {
    const std::string body = update_reply(chain_update(messages) + "," + good);
    const bool whole = read_reply<TgResponse<std::vector<TgUpdate>>>(body).has_value();
    auto split = read_updates(body, 1 << 20);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->updates.size(), 2u);
    EXPECT_EQ(split->updates[0].update.has_value(), whole) << messages;
    EXPECT_TRUE(split->updates[1].update);
  }
  EXPECT_TRUE(read_updates(update_reply(chain_update(122)), 1 << 20)->updates[0].update);
  EXPECT_FALSE(read_updates(update_reply(chain_update(124)), 1 << 20)->updates[0].update);
}

TEST(TelegramValues, CallbacksIdsContentAndBodies) {
  EXPECT_EQ(format_callback_data({"A", "system.confirm", ParamMap{{"callId", "c1"}}}), "chat:system.confirm:callId=c1");
  EXPECT_EQ(format_callback_data({"A", "pairing.approve", ParamMap{}}), "platform:pairing.approve");
  EXPECT_EQ(parse_callback_data("chat:x:a=1=2,b,c="),
            (ParsedCallback{"x", ParamMap{{"a", "1=2"}, {"c", ""}}, ActionCategory::Chat}));
  EXPECT_EQ(parse_callback_data("system:a:b"), (ParsedCallback{"a", std::nullopt, ActionCategory::System}));
  EXPECT_FALSE(parse_callback_data("foo:x"));
  EXPECT_FALSE(parse_callback_data(""));
  EXPECT_EQ(parse_decimal_id("-42"), -42);
  EXPECT_EQ(parse_decimal_id("+42"), 42);
  EXPECT_FALSE(parse_decimal_id(""));
  EXPECT_FALSE(parse_decimal_id("-"));
  EXPECT_FALSE(parse_decimal_id("+-1"));
  EXPECT_FALSE(parse_decimal_id("9223372036854775808"));

  EXPECT_EQ(truncate_message(std::string(4096, 'a')).size(), 4096u);
  EXPECT_EQ(truncate_message(std::string(4097, 'a')), std::string(4093, 'a') + "...");
  // A two-byte character across the cut is left out whole.
  const std::string wide = std::string(4092, 'a') + "é" + "tail";
  EXPECT_EQ(truncate_message(wide), std::string(4092, 'a') + "...");

  TgMessage photo;
  photo.caption = "look";
  photo.photo = std::vector<TgPhotoSize>{{"small", "u", 10, 10, 1}, {"big", "u", 20, 5, 2}, {"same", "u", 5, 20, 3}};
  auto content = extract_content(photo);
  EXPECT_EQ(content.content_type, MessageContentType::Image);
  EXPECT_EQ(content.text, "look");
  EXPECT_EQ(content.attachments->at(0).file_id, "same");
  EXPECT_EQ(content.attachments->at(0).mime_type, "image/jpeg");
  TgMessage sticker;
  sticker.sticker = TgSticker{"st", "🙂"};
  EXPECT_EQ(extract_content(sticker).text, "🙂");
  EXPECT_EQ(extract_content(sticker).content_type, MessageContentType::Sticker);
  TgMessage command;
  command.text = "/new";
  EXPECT_EQ(extract_content(command).content_type, MessageContentType::Command);

  SendMessageRequest send;
  send.chat_id = -1;
  send.text = "t";
  send.reply_markup = ReplyMarkup{std::nullopt, std::vector<std::vector<KeyboardButton>>{{{"K"}}}, true, std::nullopt};
  EXPECT_EQ(to_json_text(send), R"({"chat_id":-1,"text":"t","reply_markup":{"keyboard":[[{"text":"K"}]],"resize_keyboard":true}})");
}

TEST(TelegramLoop, TenFailuresLeaveTheErrorStatus) {
  net::io_context io;
  const kalvex::testkit::ClosedPort closed;  // refuses every connect while the loop runs
  const std::uint16_t port = closed.port();
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(1);
  std::vector<std::int64_t> waits;
  TelegramLoopContext loop{std::make_shared<TelegramApi>(kalvexcore_runtime::http_client::AsyncHttpClient{}, "1:SECRET",
                                                         "http://127.0.0.1:" + std::to_string(port)),
                           mtx, ctx, std::make_shared<ShutdownSignal>(), std::make_shared<PluginLiveState>(),
                           [&](std::chrono::seconds s) -> net::awaitable<bool> {
                             waits.push_back(s.count());
                             co_return true;
                           }};
  loop.live->status = PluginStatus::Running;
  LogCapture logs;
  run_coroutine(io, poll_loop(loop));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30, 30, 30, 30, 30}));
  EXPECT_EQ(logs.with_message("Telegram poll error").size(), 10u);
  EXPECT_TRUE(logs.contains("Telegram max reconnect attempts reached, stopping poll loop"));
  EXPECT_TRUE(logs.contains("Telegram poll loop exited"));
  EXPECT_EQ(loop.live->status.load(), PluginStatus::Error);
  EXPECT_TRUE(loop.live->error()->starts_with("Telegram max reconnect attempts reached: Platform API error: "
                                              "getUpdates request failed: "));
  // The token is in every URL, never in a text.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos);
    EXPECT_EQ(e.fields.dump().find("SECRET"), std::string::npos) << e.fields.dump();
  }
  EXPECT_EQ(loop.live->error()->find("SECRET"), std::string::npos);
}

// An update whose id cannot be read, with nothing after it, keeps coming back
// (no offset can confirm it): the polls after it wait 1, 2, 4 ... s, and the
// warning is written once, not at every poll.
TEST(TelegramLoop, AnUpdateWithoutAReadableIdIsPolledWithWaitsAndWarnedOnce) {
  std::atomic<int> polls{0};
  http::RouteGroup routes;
  routes.get("/bot7T/getUpdates", [&](http::Request&) -> net::awaitable<http::Response> {
    ++polls;
    co_return http::Response::json_text(200, R"({"ok":true,"result":[{"update_id":"x","message":{}}]})");
  });
  http::test::TestServer server(std::move(routes));
  net::io_context io;
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(1);
  std::vector<std::int64_t> waits;
  auto shutdown = std::make_shared<ShutdownSignal>();
  TelegramLoopContext loop{std::make_shared<TelegramApi>(kalvexcore_runtime::http_client::AsyncHttpClient{}, "7T",
                                                         "http://127.0.0.1:" + std::to_string(server.port())),
                           mtx, ctx, shutdown, std::make_shared<PluginLiveState>(),
                           [&](std::chrono::seconds s) -> net::awaitable<bool> {
                             waits.push_back(s.count());
                             if (waits.size() == 8) shutdown->trigger();
                             co_return waits.size() < 8;
                           }};
  loop.live->status = PluginStatus::Running;
  LogCapture logs(log::Level::warn);
  run_coroutine(io, poll_loop(loop));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(polls.load(), 8);
  EXPECT_EQ(logs.with_message("Skipping a Telegram update that cannot be read").size(), 1u);
  EXPECT_TRUE(logs.with_message("Telegram poll error").empty());
}

TEST(TelegramPluginLifecycle, TokenRequiredAndSendsNeedAClient) {
  net::io_context io;
  TelegramPlugin plugin;
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(1);
  auto r = run_coroutine(io, plugin.initialize(PluginConfig{}, PluginCallbacks{mtx, ctx}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid plugin configuration: Missing Telegram bot token");
  EXPECT_EQ(plugin.last_error(), "Missing Telegram bot token");
  auto started = run_coroutine(io, plugin.start());
  EXPECT_EQ(started.error().text(), "Telegram plugin not initialized");
  EXPECT_EQ(run_coroutine(io, plugin.send_message("1", UnifiedOutgoingMessage{})).error().text(),
            "Plugin not initialized");
  EXPECT_NE(plugins::create_plugin(PluginType::Telegram), nullptr);
}

}  // namespace
}  // namespace kalvex::channel::telegram
