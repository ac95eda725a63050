// The WeChat plugin, its iLink client and the QR login flow against a
// stand-in of the iLink API that the test runs on 127.0.0.1 (ilink_fake.hpp):
// the reading rules of the replies, request headers and bodies, error texts,
// the long poll with its cursor, waits and stops, context tokens, and every
// way a login ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <regex>

#include "ilink_fake.hpp"
#include "plugin_fixture.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-channel/plugins/weixin/login.hpp"
#include "kalvexcore-channel/plugins/weixin/plugin.hpp"

namespace kalvex::channel::weixin {
namespace {

namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using kalvex::channel::testing::IlinkCall;
using kalvex::channel::testing::IlinkFake;
using kalvex::channel::testing::IlinkReply;
using kalvex::testkit::LogCapture;

constexpr const char* kUpdates = "ilink/bot/getupdates";
constexpr const char* kSend = "ilink/bot/sendmessage";
constexpr const char* kQr = "ilink/bot/get_bot_qrcode";
constexpr const char* kQrStatus = "ilink/bot/get_qrcode_status";

TEST(WeixinRecords, RepliesReadWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: reads
  };
  const std::string text_msg = R"({"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"hi"}}]})";
  const std::vector<Case> cases{
      {"media items and unknown keys at any depth",
       R"({"ret":0,"extra":{"ret":"x"},"msgs":[{"from_user_id":"u","seq":9,"item_list":[)"
       R"({"type":2,"image_item":{"media":{"encrypt_query_param":"q","aes_key":"k","x":[1]},"aeskey":"a"}},)"
       R"({"type":4,"file_item":{"file_name":"f.pdf","len":"3"}}]}],"get_updates_buf":"b"})",
       ""},
      {"null reads as absent", R"({"ret":null,"errcode":null,"msgs":null,"get_updates_buf":null})", ""},
      {"msg_id as a number fails the reply", R"({"msgs":[)" + text_msg + R"(,{"msg_id":12}]})", "expected a string"},
      {"a declared key twice", R"({"msgs":[{"from_user_id":"a","from_user_id":"b"}]})", "duplicate field `from_user_id`"},
      {"an undeclared key twice", R"({"msgs":[{"seq":1,"seq":2}],"x":{"ret":1,"ret":2}})", ""},
      {"ret beyond 32 bits", R"({"ret":2147483648})", "ret"},
      {"type as a fraction", R"({"msgs":[{"item_list":[{"type":1.5}]}]})", "type"},
      {"blanks after the value", "{\"ret\":0} \t\r\n", ""},
      {"characters after the value", R"({"ret":0} x)", "expected end of input"},
      {"an empty body", "", "$"},
  };
  for (const auto& c : cases) {
    auto r = read_reply<GetUpdatesResponse>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
  auto status = read_reply<ILinkResponse<QrCodeStatusData>>(R"({"code":0,"data":{"status":"scaned","more":{}}})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->data->status, "scaned");
}

TEST(WeixinRecords, RequestBodies) {
  EXPECT_EQ(to_json_text(GetUpdatesRequest{"", {}}), R"({"get_updates_buf":"","base_info":{}})");
  SendMessageRequest send;
  send.msg.to_user_id = "u1";
  send.msg.client_id = "c";
  send.msg.item_list.push_back(SendMessageItem{1, SendTextItem{"hi"}});
  EXPECT_EQ(to_json_text(send), R"({"msg":{"to_user_id":"u1","client_id":"c","message_type":2,"message_state":2,)"
                                R"("item_list":[{"type":1,"text_item":{"text":"hi"}}]},"base_info":{}})");
  send.msg.context_token = "t";
  EXPECT_TRUE(to_json_text(send).ends_with(R"(}}],"context_token":"t"},"base_info":{}})")) << to_json_text(send);
}

TEST(WeixinContent, TextsNamesAndKinds) {
  auto item = [](int type, std::optional<std::string> text) {
    WeixinRawItem i;
    i.type = type;
    if (type == 1) i.text_item = TextItem{std::move(text)};
    if (type == 3) i.voice_item = VoiceItem{std::move(text)};
    return i;
  };
  struct Case {
    std::vector<WeixinRawItem> items;
    std::string text;
    MessageContentType kind;
  };
  const std::vector<Case> cases{
      {{item(1, "  hello \n"), item(3, "from voice")}, "hello\n\nfrom voice", MessageContentType::Text},
      {{item(1, "/new chat"), item(1, "x")}, "/new chat\n\nx", MessageContentType::Command},
      {{item(1, "   "), item(3, "\t"), item(1, std::nullopt)}, "", MessageContentType::Text},
      {{item(2, "ignored"), item(4, "ignored"), item(7, "ignored"), item(1, "kept")}, "kept", MessageContentType::Text},
  };
  for (const auto& c : cases) {
    const auto got = extract_content(c.items);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.content_type, c.kind) << c.text;
    EXPECT_FALSE(got.attachments);
  }
  // The name: the last six bytes, never part of a character.
  EXPECT_EQ(short_user_name("wxid_abcdefg"), "bcdefg");
  EXPECT_EQ(short_user_name("abcdef"), "abcdef");
  EXPECT_EQ(short_user_name("abc"), "abc");
  EXPECT_EQ(short_user_name("user\xE5\xBC\xA0\xE4\xB8\x89x"), "\xE4\xB8\x89x");  // 张 would be cut: 三x
}

class WeixinAgainstFake : public peer_testing::PluginQueuesTest<WeixinPlugin> {
 protected:
  ~WeixinAgainstFake() override { finish(); }

  PluginConfig config(std::optional<json> base_url) {
    PluginConfig c;
    c.credentials.bot_token = "tok-1";
    c.credentials.account_id = "acc@im.bot";
    if (base_url) c.credentials.extra["baseUrl"] = *base_url;
    return c;
  }
  void start_plugin(PollWait wait = {}) {
    plugin_ = std::make_unique<WeixinPlugin>();
    if (wait) plugin_->set_backoff_wait(std::move(wait));
    auto initialized = run(plugin_->initialize(config(json(fake_.base())), *callbacks_));
    ASSERT_TRUE(initialized) << initialized.error().to_string();
  }
  static json body_of(const IlinkCall& c) { return json::parse(c.body); }

  IlinkFake fake_;
};

TEST_F(WeixinAgainstFake, ClientHeadersBodiesAndTheTwoReadsOfQrReplies) {
  const WeixinApi api(hc::AsyncHttpClient(), fake_.base() + "///", "tok-1");
  EXPECT_EQ(api.base_url(), fake_.base());
  const WeixinApi other(hc::AsyncHttpClient(), fake_.base(), "");
  for (const auto* a : {&api, &other}) {
    EXPECT_EQ(a->uin().size(), 8u);
    EXPECT_TRUE(a->uin().ends_with("=="));
  }
  EXPECT_NE(api.uin(), other.uin());

  // A POST: four headers in order, the token, no client version.
  fake_.queue(kUpdates, {200, R"({"ret":0,"get_updates_buf":"c2"})"});
  auto updates = run(api.get_updates("c1"));
  ASSERT_TRUE(updates) << updates.error().to_string();
  EXPECT_EQ(updates->get_updates_buf, "c2");
  auto posted = fake_.calls(kUpdates).at(0);
  EXPECT_EQ(posted.body, R"({"get_updates_buf":"c1","base_info":{}})");
  std::vector<std::string> order;
  for (const auto& [k, v] : posted.headers)
    for (const char* name : {"Content-Type", "AuthorizationType", "Authorization", "X-WECHAT-UIN"})
      if (http::iequals(k, name)) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "AuthorizationType", "Authorization", "X-WECHAT-UIN"}));
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(posted.header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(posted.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(posted.header("X-WECHAT-UIN"), api.uin());
  EXPECT_FALSE(posted.header("iLink-App-ClientVersion"));

  // QR code: a bare reply is read once; a wrapped one costs a second request.
  fake_.queue(kQr, {200, R"({"qrcode":"t1","qrcode_img_content":"img1"})"});
  auto bare = run(other.get_bot_qrcode());
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->qrcode_img_content, "img1");
  auto got = fake_.calls(kQr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "bot_type=3");
  EXPECT_EQ(got[0].header("iLink-App-ClientVersion"), "1");
  EXPECT_FALSE(got[0].header("Authorization"));
  const std::string wrapped = R"({"code":0,"msg":"ok","data":{"qrcode":"t2","qrcode_img_content":"img2"}})";
  fake_.queue(kQr, {200, wrapped});
  fake_.queue(kQr, {200, wrapped});
  auto inner = run(other.get_bot_qrcode());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->qrcode, "t2");
  EXPECT_EQ(fake_.calls(kQr).size(), 3u);
  fake_.queue(kQr, {200, R"({"code":0})"});
  fake_.queue(kQr, {200, R"({"code":0})"});
  EXPECT_EQ(run(other.get_bot_qrcode()).error().to_string(), "Platform API error: get_bot_qrcode returned no data");
  EXPECT_EQ(fake_.calls(kQr).size(), 5u);

  // Status: the same two reads; a wrapped record without a status is returned.
  fake_.queue(kQrStatus, {200, R"({"status":"wait"})"});
  EXPECT_EQ(run(other.get_qrcode_status("t 1")).value().status, "wait");
  EXPECT_EQ(fake_.calls(kQrStatus).at(0).query, "qrcode=t+1");
  fake_.queue(kQrStatus, {200, R"({"data":{"bot_token":"b"}})"});
  fake_.queue(kQrStatus, {200, R"({"data":{"bot_token":"b"}})"});
  auto no_status = run(other.get_qrcode_status("t"));
  ASSERT_TRUE(no_status);
  EXPECT_FALSE(no_status->status);
  EXPECT_EQ(no_status->bot_token, "b");
  fake_.queue(kQrStatus, {200, "{}"});
  fake_.queue(kQrStatus, {200, "{}"});
  EXPECT_EQ(run(other.get_qrcode_status("t")).error().to_string(),
            "Platform API error: get_qrcode_status returned no data");
  EXPECT_EQ(fake_.calls(kQrStatus).size(), 5u);

  // Error texts name the path; a send failure shows every layer.
  struct Failure {
    IlinkReply reply;
    bool send;
    std::string shown;
  };
  const std::vector<Failure> failures{
      {{403, "denied"}, false, "Platform API error: ilink/bot/getupdates HTTP 403 Forbidden: denied"},
      {{200, ""}, false, "Platform API error: ilink/bot/getupdates parse failed: "},
      {{200, R"({"msgs":[{"msg_id":1}]})"}, false, "Platform API error: ilink/bot/getupdates parse failed: $.msgs[0].msg_id"},
      {{500, "boom"}, true,
       "Message send failed: sendmessage failed: Platform API error: ilink/bot/sendmessage HTTP 500 Internal Server "
       "Error: boom"},
      {{200, ""}, true, "Message send failed: sendmessage failed: Platform API error: ilink/bot/sendmessage parse failed: "},
  };
  for (const auto& f : failures) {
    fake_.queue(f.send ? kSend : kUpdates, f.reply);
    const auto shown = f.send ? run(api.send_message("u", "x", std::nullopt)).error().to_string()
                              : run(api.get_updates("")).error().to_string();
    EXPECT_TRUE(shown.starts_with(f.shown)) << shown;
  }
  const WeixinApi closed(hc::AsyncHttpClient(), "http://127.0.0.1:1", "t");
  EXPECT_TRUE(run(closed.get_updates("")).error().to_string().starts_with(
      "Platform API error: ilink/bot/getupdates request failed: "));

  // Sends: a new v4 id each, the token last when there is one, any JSON back.
  fake_.set_default(kSend, {200, R"({"ret":0})"});
  ASSERT_TRUE(run(api.send_message("u1", "", std::nullopt)));
  ASSERT_TRUE(run(api.send_message("u1", "two", "ctx")));
  auto sends = fake_.calls(kSend);
  const json plain = body_of(sends.at(sends.size() - 2));
  const json with_token = body_of(sends.back());
  EXPECT_FALSE(plain["msg"].contains("context_token"));
  EXPECT_EQ(plain["msg"]["item_list"], json::parse(R"([{"type":1,"text_item":{"text":""}}])"));
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(plain["msg"]["client_id"].get<std::string>(), v4));
  EXPECT_NE(plain["msg"]["client_id"], with_token["msg"]["client_id"]);
  EXPECT_NE(sends.back().body.find(R"("item_list":[{"type":1,"text_item":{"text":"two"}}],"context_token":"ctx"},)"),
            std::string::npos)
      << sends.back().body;
}

TEST_F(WeixinAgainstFake, PollsFromInitializeCarriesTheCursorAndAnswersWithTokens) {
  LogCapture logs;
  start_plugin();
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);
  EXPECT_EQ(plugin_->bot_info()->id, "acc@im.bot");
  EXPECT_EQ(plugin_->bot_info()->display_name, "WeChat Bot (acc@im.bot)");
  EXPECT_FALSE(plugin_->bot_info()->username);
  auto polls = fake_.calls_until(kUpdates, 1);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");

  // Delivered while still "ready"; media-only and anonymous messages are not.
  fake_.queue(kUpdates, {200, R"({"ret":0,"msgs":[)"
                              R"({"from_user_id":"wxid_abcdefghijk","context_token":"ctx1","msg_id":"m1","item_list":[)"
                              R"({"type":1,"text_item":{"text":"  hi  "}},{"type":3,"voice_item":{"text":"there"}}]},)"
                              R"({"from_user_id":"u2","context_token":"ctx2","item_list":[{"type":2,"image_item":{}}]},)"
                              R"({"from_user_id":"","item_list":[{"type":1,"text_item":{"text":"lost"}}]},)"
                              R"({"from_user_id":"abc","item_list":[{"type":1,"text_item":{"text":"/new"}}]}],)"
                              R"("get_updates_buf":"b1"})"});
  auto first = next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "m1");
  EXPECT_EQ(first->chat_id, "wxid_abcdefghijk");
  EXPECT_EQ(first->user.id, "wxid_abcdefghijk");
  EXPECT_EQ(first->user.display_name, "fghijk");
  EXPECT_EQ(first->content.text, "hi\n\nthere");
  // Kept with the update: a reply after a restart needs it.
  EXPECT_EQ(first->context_token, std::optional<std::string>("ctx1"));
  EXPECT_EQ(first->content.content_type, MessageContentType::Text);
  EXPECT_EQ(first->platform, PluginType::Weixin);
  EXPECT_GT(first->timestamp, 1'700'000'000);
  EXPECT_FALSE(first->action);
  auto second = next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chat_id, "abc");
  EXPECT_EQ(second->id, "");
  EXPECT_EQ(second->content.content_type, MessageContentType::Command);
  EXPECT_FALSE(messages_->try_recv());

  // The cursor: carried, kept when absent, emptied when empty.
  fake_.queue(kUpdates, {200, R"({"ret":0,"msgs":[]})"});
  fake_.queue(kUpdates, {200, R"({"ret":0,"get_updates_buf":""})"});
  polls = fake_.calls_until(kUpdates, 4);
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(body_of(polls[1])["get_updates_buf"], "b1");
  EXPECT_EQ(body_of(polls[2])["get_updates_buf"], "b1");
  EXPECT_EQ(body_of(polls[3])["get_updates_buf"], "");
  ASSERT_TRUE(run(plugin_->start()));
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);

  // Answers carry the user's latest token (a media-only message renewed u2's).
  fake_.set_default(kSend, {200, "{}"});
  UnifiedOutgoingMessage out;
  out.text = "answer";
  out.buttons = ButtonRows{{{"Allow", "system.confirm", std::nullopt}}};
  EXPECT_EQ(run(plugin_->send_message("wxid_abcdefghijk", out)).value(), "");
  ASSERT_TRUE(run(plugin_->send_message("u2", out)));
  ASSERT_TRUE(run(plugin_->send_message("nobody", out)));
  ASSERT_TRUE(run(plugin_->edit_message("abc", "ignored-id", out)));
  auto sends = fake_.calls(kSend);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(body_of(sends[0])["msg"]["context_token"], "ctx1");
  EXPECT_EQ(body_of(sends[0])["msg"]["item_list"][0]["text_item"]["text"], "answer");
  EXPECT_EQ(body_of(sends[1])["msg"]["context_token"], "ctx2");
  EXPECT_FALSE(body_of(sends[2])["msg"].contains("context_token"));
  EXPECT_EQ(body_of(sends[3])["msg"]["to_user_id"], "abc");
  EXPECT_EQ(plugin_->active_user_count(), 0u);

  // A kept message handed on after a restart brings its token back, unless a
  // newer message of the user brought one.
  UnifiedIncomingMessage resumed;
  resumed.chat_id = "nobody";
  resumed.context_token = "kept";
  plugin_->resume_reply_context(resumed);
  resumed.chat_id = "wxid_abcdefghijk";
  resumed.context_token = "older";
  plugin_->resume_reply_context(resumed);
  ASSERT_TRUE(run(plugin_->send_message("nobody", out)));
  ASSERT_TRUE(run(plugin_->send_message("wxid_abcdefghijk", out)));
  sends = fake_.calls(kSend);
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(body_of(sends[4])["msg"]["context_token"], "kept");
  EXPECT_EQ(body_of(sends[5])["msg"]["context_token"], "ctx1");

  // A stop while the fourth poll is held open ends the task before it returns.
  ASSERT_TRUE(run(plugin_->stop()));
  EXPECT_EQ(plugin_->status(), PluginStatus::Stopped);
  EXPECT_TRUE(logs.contains("WeChat poll loop exited"));
  EXPECT_TRUE(logs.contains("WeChat plugin stopped"));
  EXPECT_EQ(run(plugin_->send_message("u2", out)).error().to_string(), "Platform API error: Plugin not initialized");
  // A new initialize starts without the old tokens.
  auto again = run(plugin_->initialize(config(json(fake_.base())), *callbacks_));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(plugin_->send_message("u2", out)));
  EXPECT_FALSE(body_of(fake_.calls(kSend).back())["msg"].contains("context_token"));
  for (const auto& e : logs.events()) EXPECT_EQ(e.fields.dump().find("tok-1"), std::string::npos) << e.message;
}

TEST_F(WeixinAgainstFake, FailuresKeepTheCursorAndWaitTwoTwoThirty) {
  LogCapture logs;
  std::mutex mu;
  std::vector<long> waits;
  fake_.queue(kUpdates, {200, R"({"ret":0,"get_updates_buf":"b1"})"});
  fake_.queue(kUpdates, {200, R"({"ret":1,"errmsg":"session"})"});
  fake_.queue(kUpdates, {200, R"({"errcode":-14})"});
  fake_.queue(kUpdates, {200, R"({"ret":0,"msgs":[{"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"early"}}]},)"
                              R"({"msg_id":7}],"get_updates_buf":"b2"})"});
  fake_.queue(kUpdates, {503, "busy"});
  fake_.queue(kUpdates, {200, R"({"ret":0,"errcode":0,"msgs":[{"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"late"}}]}]})"});
  start_plugin([&](std::chrono::seconds s) -> net::awaitable<bool> {
    std::lock_guard lock(mu);
    waits.push_back(static_cast<long>(s.count()));
    co_return true;
  });
  auto delivered = next_message();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->content.text, "late");  // nothing of the unreadable reply
  auto polls = fake_.calls_until(kUpdates, 7);
  ASSERT_EQ(polls.size(), 7u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(body_of(polls[i])["get_updates_buf"], "b1") << i;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<long>{2, 2, 30, 2}));
  }
  auto api_errors = logs.with_message("WeChat getupdates API error");
  ASSERT_EQ(api_errors.size(), 2u);
  EXPECT_EQ(api_errors[0].fields["ret"], 1);
  EXPECT_TRUE(api_errors[0].fields["errcode"].is_null());
  EXPECT_EQ(api_errors[1].fields["errcode"], -14);
  EXPECT_EQ(api_errors[1].fields["consecutive_failures"], 2);
  auto poll_errors = logs.with_message("WeChat poll error");
  ASSERT_EQ(poll_errors.size(), 2u);
  EXPECT_EQ(poll_errors[0].fields["consecutive_failures"], 3);
  EXPECT_NE(poll_errors[1].fields["error"].get<std::string>().find("HTTP 503 Service Unavailable: busy"),
            std::string::npos);
  EXPECT_EQ(poll_errors[1].fields["consecutive_failures"], 1);
}

TEST_F(WeixinAgainstFake, AReplacedOrDiscardedInstanceStopsPolling) {
  LogCapture logs;
  start_plugin();
  auto polls = fake_.calls_until(kUpdates, 1);
  ASSERT_EQ(polls.size(), 1u);
  const auto first_uin = polls[0].header("X-WECHAT-UIN");
  // A second initialize ends the first poll, which is still held open.
  ASSERT_TRUE(run(plugin_->initialize(config(json(fake_.base())), *callbacks_)));
  polls = fake_.calls_until(kUpdates, 2);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_NE(polls[1].header("X-WECHAT-UIN"), first_uin);
  for (int i = 0; i < 200 && !logs.contains("WeChat poll loop exited"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logs.with_message("WeChat poll loop exited").size(), 1u);
  fake_.queue(kUpdates, {200, R"({"msgs":[{"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"one"}}]}]})"});
  ASSERT_TRUE(next_message());
  polls = fake_.calls_until(kUpdates, 3);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[2].header("X-WECHAT-UIN"), polls[1].header("X-WECHAT-UIN"));

  // Dropped without a stop: the destructor ends the poll.
  plugin_.reset();
  for (int i = 0; i < 200 && logs.with_message("WeChat poll loop exited").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logs.with_message("WeChat poll loop exited").size(), 2u);

  // A credential test hands closed queues: nothing is polled for nobody.
  auto [mtx, mrx] = Mpsc<UnifiedIncomingMessage>::make(1);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(1);
  mrx.close();
  crx.close();
  WeixinPlugin tested;
  ASSERT_TRUE(run(tested.initialize(config(json(fake_.base())), PluginCallbacks{mtx, ctx})));
  ASSERT_TRUE(run(tested.stop()));
  EXPECT_EQ(logs.with_message("WeChat poll loop exited").size(), 3u);
  EXPECT_EQ(fake_.calls(kUpdates).size(), 3u);
}

TEST_F(WeixinAgainstFake, InitializeRefusalsAndTheBaseAddress) {
  struct Refusal {
    std::optional<std::string> token;
    std::optional<std::string> account;
    std::string error;
  };
  const std::vector<Refusal> refusals{
      {std::nullopt, std::nullopt, "Missing WeChat bot_token"},
      {"", "acc", "Missing WeChat bot_token"},
      {"tok", std::nullopt, "Missing WeChat account_id"},
      {"tok", "", "Missing WeChat account_id"},
  };
  for (const auto& r : refusals) {
    WeixinPlugin p;
    PluginConfig c;
    c.credentials.bot_token = r.token;
    c.credentials.account_id = r.account;
    auto got = run(p.initialize(c, *callbacks_));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Invalid plugin configuration: " + r.error);
    EXPECT_EQ(p.status(), PluginStatus::Error);
    EXPECT_EQ(p.last_error(), r.error);
    EXPECT_FALSE(p.bot_info());
  }
  WeixinPlugin never;
  ASSERT_TRUE(run(never.stop()));
  EXPECT_EQ(never.status(), PluginStatus::Stopped);
  EXPECT_EQ(run(never.send_message("u", {})).error().to_string(), "Platform API error: Plugin not initialized");

  // A "baseUrl" that is not a string leaves the built-in address.
  IlinkFake fallback;
  kalvex::testkit::ScopedEnv env("KALVEX_ILINK_BASE_URL", fallback.base() + "/");
  std::size_t polled = 0;
  for (const json& odd : {json(5), json::object()}) {
    WeixinPlugin p;
    ASSERT_TRUE(run(p.initialize(config(odd), *callbacks_)));
    EXPECT_EQ(fallback.calls_until(kUpdates, ++polled).size(), polled);
    ASSERT_TRUE(run(p.stop()));
  }
  EXPECT_EQ(fake_.calls(kUpdates).size(), 0u);
}

// ---- the login flow

class WeixinLoginFlow : public WeixinAgainstFake {
 protected:
  LoginFlowOptions options() {
    LoginFlowOptions o;
    o.base_url = fake_.base();
    o.poll_every = std::chrono::milliseconds(1);
    return o;
  }
  std::vector<WeixinLoginEvent> flow(LoginFlowOptions o) {
    auto [tx, rx] = Mpsc<WeixinLoginEvent>::make(kWeixinLoginQueue);
    run(login_flow(std::move(tx), std::move(o)));
    std::vector<WeixinLoginEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    EXPECT_FALSE(rx.try_recv()) << "the queue closes when the flow ends";
    return out;
  }
  static std::vector<std::string> shown(const std::vector<WeixinLoginEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::string(e.event_name()) + " " + e.to_json_data());
    return out;
  }
  void statuses(std::initializer_list<const char*> bodies) {
    for (const char* b : bodies) fake_.queue(kQrStatus, {200, b});
  }
  void qr_ok() { fake_.queue(kQr, {200, R"({"qrcode":"t1","qrcode_img_content":"https://qr/1"})"}); }
};

TEST_F(WeixinLoginFlow, EndsInDoneOrOneError) {
  const std::string base = fake_.base();
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<std::string> events;
    std::size_t status_calls;
  };
  const std::vector<Case> cases{
      {"wait, wait, scaned, scaned, confirmed",
       [&] {
         qr_ok();
         statuses({R"({"status":"wait"})", R"({"status":"wait"})", R"({"status":"scaned"})", R"({"status":"scaned"})",
                   R"({"status":"confirmed","bot_token":"bt","ilink_bot_id":"acc@im.bot","baseurl":"https://b"})"});
       },
       {R"(qr {"qrcodeData":"https://qr/1"})", "scanned {}",
        R"(done {"accountId":"acc@im.bot","botToken":"bt","baseUrl":"https://b"})"},
       5},
      {"a wrapped status without one counts as wait; bare confirmed fills the gaps",
       [&] {
         qr_ok();
         statuses({R"({"data":{}})", R"({"data":{}})", R"({"status":"confirmed"})"});
       },
       {R"(qr {"qrcodeData":"https://qr/1"})", R"(done {"accountId":"","botToken":"","baseUrl":")" + base + R"("})"}, 3},
      {"scanned is not the service's word; expired ends without a new code",
       [&] {
         qr_ok();
         statuses({R"({"status":"scanned"})", R"({"status":"expired"})", R"({"status":"confirmed"})"});
       },
       {R"(qr {"qrcodeData":"https://qr/1"})", R"(error {"message":"QR code expired"})"}, 2},
      {"neither status nor data",
       [&] {
         qr_ok();
         statuses({"{}", "{}"});
       },
       {R"(qr {"qrcodeData":"https://qr/1"})",
        R"(error {"message":"Platform API error: get_qrcode_status returned no data"})"},
       2},
      {"a status that fails otherwise than by time",
       [&] {
         qr_ok();
         fake_.queue(kQrStatus, {500, "boom"});
         fake_.queue(kQrStatus, {500, "boom"});
       },
       {R"(qr {"qrcodeData":"https://qr/1"})",
        R"(error {"message":"Platform API error: ilink/bot/get_qrcode_status HTTP 500 Internal Server Error: boom"})"},
       2},
      {"the code cannot be fetched",
       [&] {
         fake_.queue(kQr, {500, "down"});
         fake_.queue(kQr, {500, "down"});
       },
       {R"(error {"message":"Failed to fetch QR code: Platform API error: ilink/bot/get_bot_qrcode HTTP 500 Internal Server Error: down"})"},
       0},
      {"no ticket", [&] { fake_.queue(kQr, {200, R"({"qrcode":"","qrcode_img_content":"i"})"}); },
       {R"(error {"message":"QR code response missing ticket"})"}, 0},
      {"no image", [&] { fake_.queue(kQr, {200, R"({"qrcode":"t"})"}); },
       {R"(error {"message":"QR code response missing qrcode_img_content"})"}, 0},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    EXPECT_EQ(shown(flow(options())), c.events);
    const auto calls = fake_.calls(kQrStatus);
    EXPECT_EQ(calls.size() - seen, c.status_calls);
    for (std::size_t i = seen; i < calls.size(); ++i) EXPECT_EQ(calls[i].query, "qrcode=t1");
    seen = calls.size();
    fake_.clear_script();  // leftovers of a case are not read by the next
  }
}

TEST_F(WeixinLoginFlow, TimeLimitsRetryTheDeadlineEnds) {
  // A status request that runs out of time is asked again, silently.
  LogCapture logs;
  qr_ok();
  // Both reads of the first poll run out of time.
  fake_.queue(kQrStatus, {200, R"({"status":"wait"})", std::chrono::milliseconds(1500)});
  fake_.queue(kQrStatus, {200, R"({"status":"wait"})", std::chrono::milliseconds(1500)});
  statuses({R"({"status":"confirmed","ilink_bot_id":"a","bot_token":"bot-secret-9","baseurl":"c"})"});
  auto o = options();
  o.request_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(shown(flow(o)), (std::vector<std::string>{R"(qr {"qrcodeData":"https://qr/1"})",
                                                      R"(done {"accountId":"a","botToken":"bot-secret-9","baseUrl":"c"})"}));
  EXPECT_EQ(fake_.calls(kQrStatus).size(), 3u);
  EXPECT_TRUE(logs.contains("QR status poll timeout, retrying"));
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("bot-secret-9"), std::string::npos);
    EXPECT_EQ(e.fields.dump().find("bot-secret-9"), std::string::npos) << e.message;
  }

  // The deadline is looked at before each poll.
  qr_ok();
  o = options();
  o.limit = std::chrono::seconds(0);
  const auto before = fake_.calls(kQrStatus).size();
  EXPECT_EQ(shown(flow(o)), (std::vector<std::string>{R"(qr {"qrcodeData":"https://qr/1"})",
                                                      R"(error {"message":"QR code login timeout"})"}));
  EXPECT_EQ(fake_.calls(kQrStatus).size(), before);
}

TEST_F(WeixinLoginFlow, AReaderThatLeftEndsTheFlowAtOnce) {
  // While the code waits for a scan the flow sends nothing, so it must see
  // the reader leave by itself: wherever it is, it stops polling and ends
  // long before its 300 s deadline, at most 20 s here however loaded the
  // machine is.
  struct Case {
    const char* name;
    std::function<void()> script;
    LoginFlowOptions options;
    bool qr_shown;          // the reader leaves after the qr event (else while the code is fetched)
    std::size_t held_polls; // status polls asked before the reader leaves
  };
  auto every = [this](std::chrono::milliseconds pause) {
    LoginFlowOptions o = options();
    o.poll_every = pause;
    return o;
  };
  const IlinkReply wait_reply{200, R"({"status":"wait"})"};
  const IlinkReply held_wait{200, R"({"status":"wait"})", std::chrono::seconds(30)};
  const std::vector<Case> cases{
      {"between two polls",
       [&] {
         qr_ok();
         fake_.set_default(kQrStatus, wait_reply);
       },
       every(std::chrono::milliseconds(200)), true, 0},
      {"during a held status poll",
       [&] {
         qr_ok();
         fake_.queue(kQrStatus, held_wait);
         fake_.set_default(kQrStatus, wait_reply);
       },
       every(std::chrono::milliseconds(1)), true, 1},
      {"while the code is fetched",
       [&] {
         fake_.queue(kQr, {200, R"({"qrcode":"t1","qrcode_img_content":"https://qr/1"})", std::chrono::seconds(30)});
         fake_.set_default(kQrStatus, wait_reply);
       },
       every(std::chrono::milliseconds(1)), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_script();
    c.script();
    const std::size_t polls_before = fake_.calls(kQrStatus).size();
    const std::size_t fetches_before = fake_.calls(kQr).size();
    auto [tx, rx] = Mpsc<WeixinLoginEvent>::make(kWeixinLoginQueue);
    auto ended = net::co_spawn(io_, login_flow(std::move(tx), c.options), net::use_future);
    if (c.qr_shown) {
      std::optional<WeixinLoginEvent> first;
      for (int i = 0; i < 2000 && !first; ++i) {
        if (auto e = rx.try_recv()) first = std::move(*e);
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(first);
      EXPECT_EQ(first->event_name(), "qr");
      if (c.held_polls > 0) {
        ASSERT_EQ(fake_.calls_until(kQrStatus, polls_before + c.held_polls).size(), polls_before + c.held_polls);
      }
    } else {
      ASSERT_EQ(fake_.calls_until(kQr, fetches_before + 1).size(), fetches_before + 1);
    }
    { auto gone = std::move(rx); }
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the flow polled on for a reader that left";
    ended.get();
    // Nothing is asked once it ended.
    const std::size_t polls_at_end = fake_.calls(kQrStatus).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake_.calls(kQrStatus).size(), polls_at_end);
    if (c.held_polls > 0) {
      EXPECT_EQ(polls_at_end, polls_before + c.held_polls);
    }
    if (!c.qr_shown) {
      EXPECT_EQ(polls_at_end, polls_before);
    }
  }
}

}  // namespace
}  // namespace kalvex::channel::weixin
