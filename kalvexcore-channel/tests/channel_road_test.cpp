// The message road and the manager in process: a real migrated database, the
// manager with a recording plugin from its factory, the orchestrator and the
// relay, and an agent side whose event stream the test feeds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "channel_test_support.hpp"
#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"
#include "kalvexcore-channel/plugins/lark/plugin.hpp"
#include "kalvexcore-channel/plugins/weixin/plugin.hpp"
#include "kalvexcore-channel/routes.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-db/repos/sqlite_channels.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "ilink_fake.hpp"
#include "store_fixture.hpp"

namespace kalvex::channel {
namespace {

namespace net = boost::asio;
using namespace testing;
using db::testing::StoreTest;
using kalvex::testkit::LogCapture;

// Fails the plugin status writes on demand; everything else goes to SQLite.
class FlakyChannelRepository final : public db::IChannelRepository {
 public:
  explicit FlakyChannelRepository(db::Database db) : inner_(std::move(db)) {}
  bool fail_running_status = false;

  Result<void> update_plugin_status(std::string id, db::PluginStatusUpdate update) override {
    if (fail_running_status && update.status == std::optional<std::string>("running"))
      return fail();
    return inner_.update_plugin_status(std::move(id), std::move(update));
  }
  Result<std::vector<db::ChannelPluginRow>> get_all_plugins() override {
    if (fail_plugin_list) return fail_list();
    return inner_.get_all_plugins();
  }
  bool fail_plugin_list = false;
  Result<std::optional<db::ChannelPluginRow>> get_plugin(std::string id) override { return inner_.get_plugin(id); }
  Result<void> upsert_plugin(db::ChannelPluginRow row) override { return inner_.upsert_plugin(std::move(row)); }
  Result<void> delete_plugin(std::string id) override { return inner_.delete_plugin(id); }
  Result<std::vector<db::AssistantUserRow>> get_all_users() override { return inner_.get_all_users(); }
  Result<std::optional<db::AssistantUserRow>> get_user_by_platform(std::string u, std::string t) override {
    return inner_.get_user_by_platform(u, t);
  }
  Result<void> create_user(db::AssistantUserRow row) override { return inner_.create_user(std::move(row)); }
  Result<void> update_user_last_active(std::string id, std::int64_t t) override {
    return inner_.update_user_last_active(id, t);
  }
  Result<void> delete_user(std::string id) override { return inner_.delete_user(id); }
  Result<std::vector<db::AssistantSessionRow>> get_all_sessions() override { return inner_.get_all_sessions(); }
  Result<std::optional<db::AssistantSessionRow>> get_session(std::string id) override { return inner_.get_session(id); }
  Result<db::AssistantSessionRow> get_or_create_session(std::string u, std::string c,
                                                        db::AssistantSessionRow row) override {
    return inner_.get_or_create_session(u, c, std::move(row));
  }
  Result<void> update_session_activity(std::string id, std::int64_t t) override {
    return inner_.update_session_activity(id, t);
  }
  Result<void> update_session_conversation(std::string id, std::string c) override {
    return inner_.update_session_conversation(id, c);
  }
  Result<void> update_session_agent_type(std::string id, std::string a) override {
    return inner_.update_session_agent_type(id, a);
  }
  Result<void> delete_sessions_by_user(std::string u) override { return inner_.delete_sessions_by_user(u); }
  Result<void> delete_session_by_user_chat(std::string u, std::string c) override {
    return inner_.delete_session_by_user_chat(u, c);
  }
  Result<void> create_pairing(db::PairingCodeRow row) override { return inner_.create_pairing(std::move(row)); }
  bool fail_pending_list = false;
  Result<std::vector<db::PairingCodeRow>> get_pending_pairings() override {
    if (fail_pending_list) return fail_pairings();
    return inner_.get_pending_pairings();
  }
  Result<std::optional<db::PairingCodeRow>> get_user_pending_pairing(std::string u, std::string t) override {
    return inner_.get_user_pending_pairing(u, t);
  }
  Result<std::optional<db::PairingCodeRow>> get_pairing_by_code(std::string c) override {
    return inner_.get_pairing_by_code(c);
  }
  Result<void> update_pairing_status(std::string c, std::string s) override {
    return inner_.update_pairing_status(c, s);
  }
  Result<std::uint64_t> cleanup_expired_pairings(std::int64_t now) override {
    return inner_.cleanup_expired_pairings(now);
  }
  Result<std::vector<db::PairingCodeRow>> replace_user_pairing(db::PairingCodeRow row) override {
    return inner_.replace_user_pairing(std::move(row));
  }
  bool fail_inbound_record = false;
  Result<bool> record_inbound_update(db::InboundUpdateRow row, std::optional<std::string> bare,
                                     std::int64_t since) override {
    if (fail_inbound_record) return fail_record();
    return inner_.record_inbound_update(std::move(row), std::move(bare), since);
  }
  Result<bool> mark_inbound_update_handled(std::string p, std::string k, std::int64_t t) override {
    return inner_.mark_inbound_update_handled(p, k, t);
  }
  Result<std::optional<db::KeptInboundUpdate>> begin_inbound_road(std::string p, std::string k, std::string self,
                                                                 std::int64_t hand_on) override {
    return inner_.begin_inbound_road(std::move(p), std::move(k), std::move(self), hand_on);
  }
  Result<std::uint64_t> free_left_roads(std::string p, std::string self, std::vector<std::string> stopped) override {
    return inner_.free_left_roads(std::move(p), std::move(self), std::move(stopped));
  }
  // Sees each of a road's writes before it is made.
  std::function<void(const db::InboundUpdateChange&)> on_change;
  Result<bool> change_inbound_update(std::string p, std::string k, db::InboundUpdateChange change) override {
    if (on_change) on_change(change);
    return inner_.change_inbound_update(p, k, std::move(change));
  }
  // Fails this many page reads of the kept updates, then reads.
  std::atomic<int> fail_kept_reads{0};
  Result<std::vector<db::KeptInboundUpdate>> get_unhandled_inbound_updates(std::string p, std::int64_t after,
                                                                         std::int64_t limit) override {
    if (fail_kept_reads > 0) {
      --fail_kept_reads;
      return fail_kept();
    }
    return inner_.get_unhandled_inbound_updates(p, after, limit);
  }
  Result<std::uint64_t> prune_inbound_updates(std::int64_t before) override {
    return inner_.prune_inbound_updates(before);
  }
  Result<std::uint64_t> expire_inbound_updates(std::string p, std::int64_t before) override {
    return inner_.expire_inbound_updates(p, before);
  }

 private:
  static Result<void> fail() { co_return std::unexpected(db::DbError::query("disk I/O error")); }
  static Result<std::vector<db::KeptInboundUpdate>> fail_kept() {
    co_return std::unexpected(db::DbError::query("disk I/O error"));
  }
  static Result<bool> fail_record() { co_return std::unexpected(db::DbError::query("disk I/O error")); }
  static Result<std::vector<db::PairingCodeRow>> fail_pairings() {
    co_return std::unexpected(db::DbError::query("disk I/O error"));
  }
  static Result<std::vector<db::ChannelPluginRow>> fail_list() {
    co_return std::unexpected(db::DbError::query("disk I/O error"));
  }
  db::SqliteChannelRepository inner_;
};

// One text column of a result row.
struct JoinedText {
  std::string text;
  static std::expected<JoinedText, db::DbError> from_row(const db::Row& row) {
    db::RowReader r(row);
    JoinedText v{r.text_at(0)};
    return r.finish(std::move(v));
  }
};

CredentialKey test_key() {
  CredentialKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

net::awaitable<void> sleep_ms(int ms) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(net::use_awaitable);
}

class ChannelRoad : public StoreTest {
 protected:
  ChannelRoad()
      : repo_(std::make_shared<FlakyChannelRepository>(db_)),
        bus_(std::make_shared<RecordingBroadcaster>()),
        plugins_(std::make_shared<PluginLog>()),
        factory_(recording_factory(plugins_)),
        queues_(Mpsc<UnifiedIncomingMessage>::make(256)),
        confirms_(Mpsc<ConfirmPair>::make(256)),
        manager_(std::make_shared<ChannelManager>(repo_, bus_, test_key(), queues_.first, confirms_.first)),
        pairing_(std::make_shared<PairingService>(repo_, bus_)),
        sessions_(std::make_shared<SessionManager>(repo_)),
        settings_(std::make_shared<ChannelSettingsService>(std::make_shared<db::SqliteClientPreferenceRepository>(db_))),
        actions_(std::make_shared<ActionExecutor>(pairing_, sessions_, settings_)),
        agent_(std::make_shared<ScriptedAgent>()),
        orchestrator_(std::make_shared<ChannelOrchestrator>(actions_, agent_, sessions_, manager_)) {
    // A road that ends `later` is handed on again soon, and never keeps the
    // test's context busy for long.
    manager_->set_retry_delays(std::chrono::milliseconds(20), std::chrono::milliseconds(80));
  }

  void enable(const std::string& id) {
    auto done = await(manager_->enable_plugin(id, json::parse(R"({"credentials":{"token":"t"}})"), factory_));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // The enabled plugin row a restore starts.
  void store_plugin(const std::string& id, int created) {
    const auto sealed = crypto::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", test_key()).value();
    sql("INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES ('" +
        id + "', '" + id + "', 'n', 1, '" + sealed + "', 'stopped', " + std::to_string(created) + ", 1)");
  }

  void authorize(const std::string& platform_user, const std::string& platform = "telegram") {
    sql("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES ('u-" + platform_user +
        "', '" + platform_user + "', '" + platform + "', 1)");
  }

  static UnifiedIncomingMessage text_from(std::string user, std::string text, PluginType platform = PluginType::Telegram,
                                          std::string chat = "chat-1") {
    UnifiedIncomingMessage m;
    m.chat_id = std::move(chat);
    m.user = UnifiedUser{std::move(user), "Ann Lee", std::nullopt};
    m.content.text = std::move(text);
    m.platform = platform;
    return m;
  }

  static UnifiedIncomingMessage action_from(std::string user, std::string name, ActionCategory category,
                                            std::optional<ParamMap> params = std::nullopt) {
    auto m = text_from(user, "");
    m.action = UnifiedAction{std::move(name), category, ActionContext{user, "chat-1", std::nullopt, PluginType::Telegram},
                             std::move(params)};
    return m;
  }

  // Runs a relay over what was already sent on the agent's broadcast.
  void relay(PluginType type, std::vector<kalvexcore_ai_agent::protocol::AgentStreamEvent> script,
             bool close = false) {
    auto events = std::make_shared<Broadcast<kalvexcore_ai_agent::protocol::AgentStreamEvent>>(256);
    auto rx = events->subscribe();
    for (auto& e : script) events->send(std::move(e));
    if (close) events.reset();
    ChannelStreamRelay r(std::string(to_string(type)), "chat-1", kRelayEditInterval, type, manager_);
    await(r.run(std::move(rx)));
  }

  std::vector<SentItem> wait_items(std::size_t n) {
    for (int i = 0; i < 200 && plugins_->snapshot().size() < n; ++i) await(sleep_ms(10));
    return plugins_->snapshot();
  }

  // A kept row's state, message id, conversation, handled, open roads and
  // hand-ons, joined by '|'.
  void add_conversation(const std::string& id) {
    sql("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('" + id +
        "', 'system_default_user', 'n', 'kalvexng', 1, 1)");
  }

  std::string row_of(const std::string& key) {
    auto read = db_.run_blocking([&](db::Connection& c) {
      return c.fetch_all<JoinedText>(
          "SELECT state || '|' || coalesce(message_id, '') || '|' || coalesce(conversation_id, '') || '|' || "
          "(handled_at IS NOT NULL) || '|' || open_roads || '|' || hand_ons FROM channel_inbound_updates "
          "WHERE update_key = ?",
          key);
    });
    if (!read) throw std::runtime_error(read.error().message());
    return read->empty() ? std::string() : read->front().text;
  }

  // `n` kept updates of one stranger in chat-1 (keys `prefix` 0 to n - 1),
  // oldest first, copied from one kept through the journal.
  void keep_burst(InboundJournal& journal, const std::string& user, const std::string& prefix, int n) {
    {
      auto seed = text_from(user, "hi");
      ASSERT_TRUE(await(journal.keep(seed, prefix + "0")).value());
    }
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
        ") INSERT INTO channel_inbound_updates (platform, update_key, message, received_at) SELECT 'telegram', '" +
        prefix + "' || i, (SELECT message FROM channel_inbound_updates WHERE update_key = '" + prefix +
        "0'), (SELECT received_at FROM channel_inbound_updates WHERE update_key = '" + prefix + "0') FROM n");
  }

  // Each send to `chat` waits, 30 s at most, until `ready` holds for its
  // place among the sends to that chat (0 for the first): a platform slow to
  // take a reply.
  void hold_sends_to(std::string chat, std::function<bool(int)> ready) {
    plugins_->before_send = [chat = std::move(chat), ready = std::move(ready),
                             sends = std::make_shared<int>(0)](const std::string& to) -> net::awaitable<void> {
      if (to != chat) co_return;
      const int nth = (*sends)++;
      for (int i = 0; i < 15000 && !ready(nth); ++i) co_await sleep_ms(2);
    };
  }

  // The messages that waited for a stranger's reply in flight.
  static std::size_t waiting(const LogCapture& logs) {
    return logs.with_message("pairing reply in flight; the next one answers this message").size();
  }

  int sent_to(const std::string& chat) {
    const auto items = plugins_->snapshot();
    return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const SentItem& i) { return i.chat_id == chat; }));
  }

  static std::string code_in(const SentItem& item) {
    const std::string& text = item.message.text.value_or("");
    const auto at = text.find('*');
    return at == std::string::npos ? std::string() : text.substr(at + 1, 6);
  }

  // What `journal` kept and did not handle, handed on as a restore does,
  // each road in a task of its own, until every road is done.
  void hand_on_all(const std::shared_ptr<InboundJournal>& journal) {
    await([&]() -> net::awaitable<void> {
      const auto executor = co_await net::this_coro::executor;
      InboundJournal::Deliver deliver = [&](UnifiedIncomingMessage m) -> net::awaitable<bool> {
        net::co_spawn(executor, orchestrator_->handle_message_task(std::move(m)), net::detached);
        co_return true;
      };
      auto handed = co_await journal->hand_on_kept("telegram", deliver, [] { return true; });
      EXPECT_TRUE(handed) << handed.error().to_string();
    }());
  }

  std::shared_ptr<FlakyChannelRepository> repo_;
  std::shared_ptr<RecordingBroadcaster> bus_;
  std::shared_ptr<PluginLog> plugins_;
  PluginFactory factory_;
  std::pair<MpscSender<UnifiedIncomingMessage>, MpscReceiver<UnifiedIncomingMessage>> queues_;
  std::pair<MpscSender<ConfirmPair>, MpscReceiver<ConfirmPair>> confirms_;
  std::shared_ptr<ChannelManager> manager_;
  std::shared_ptr<PairingService> pairing_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<ChannelSettingsService> settings_;
  std::shared_ptr<ActionExecutor> actions_;
  std::shared_ptr<ScriptedAgent> agent_;
  std::shared_ptr<ChannelOrchestrator> orchestrator_;
};

TEST_F(ChannelRoad, UnknownSenderGetsAPairingCodeRowAndEvent) {
  enable("telegram");
  await(orchestrator_->handle_message_task(text_from("42", "hi")));
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].op, "send");
  EXPECT_EQ(items[0].chat_id, "chat-1");
  ASSERT_TRUE(items[0].message.buttons);
  EXPECT_EQ((*items[0].message.buttons)[0][0].action, "pairing.refresh");
  const std::string& text = *items[0].message.text;
  const auto at = text.find('*');
  ASSERT_NE(at, std::string::npos);
  const std::string code = text.substr(at + 1, 6);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE status = 'pending' AND code = '" + code +
                  "' AND platform_type = 'telegram' AND display_name = 'Ann Lee' AND expires_at - requested_at = 600000"),
            1);
  auto events = bus_->named("channel.pairing-requested");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["code"], code);
  EXPECT_EQ(events[0].data["display_name"], "Ann Lee");
  EXPECT_EQ(agent_->texts.size(), 0u);

  // Asking again expires the first code; another platform's code stays.
  await(orchestrator_->handle_message_task(text_from("42", "hi", PluginType::Lark)));
  await(orchestrator_->handle_message_task(text_from("42", "again")));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE code = '" + code + "' AND status = 'expired'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE status = 'pending'"), 2);
}

// A burst of one stranger's messages, kept as they come and dispatched at
// once while his first reply is slow to leave: two codes and two replies, the
// one in flight and one after it for all that came meanwhile, found and
// replaced by the user without reading anyone else's codes; every row still
// ends by its own step, and another stranger's reply is not held behind them.
TEST_F(ChannelRoad, AStrangersBurstGetsTwoRepliesAndHoldsNoOtherStrangerBack) {
  constexpr int kBurst = 3000;
  enable("telegram");
  auto journal = std::make_shared<InboundJournal>(repo_);
  std::vector<UnifiedIncomingMessage> burst;
  await([&]() -> net::awaitable<void> {
    for (int i = 0; i < kBurst; ++i) {
      auto m = text_from("42", "hi " + std::to_string(i));
      EXPECT_TRUE((co_await journal->keep(m, "k" + std::to_string(i))).value_or(false));
      burst.push_back(std::move(m));
    }
    auto other = text_from("43", "hello", PluginType::Telegram, "chat-2");
    EXPECT_TRUE((co_await journal->keep(other, "other")).value_or(false));
    burst.push_back(std::move(other));
  }());
  repo_->fail_pending_list = true;
  LogCapture logs;
  hold_sends_to("chat-1", [&](int nth) { return nth > 0 || (waiting(logs) >= kBurst - 1 && sent_to("chat-2") > 0); });
  await([&]() -> net::awaitable<void> {
    const auto ex = co_await net::this_coro::executor;
    for (auto& m : burst) net::co_spawn(ex, orchestrator_->handle_message_task(std::move(m)), net::detached);
    co_return;
  }());
  const auto sent = plugins_->snapshot();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].chat_id, "chat-2");
  EXPECT_EQ(sent_to("chat-1"), 2);
  EXPECT_NE(code_in(sent[1]), code_in(sent[2]));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '42'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '42' AND status = 'pending' "
                  "AND code = '" + code_in(sent[2]) + "'"),
            1);
  EXPECT_EQ(bus_->named("channel.pairing-requested").size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE state = 'sent' AND handled_at IS NOT NULL AND "
                  "road_by IS NULL"),
            kBurst + 1);
}

// Kept rows of one stranger handed on (a restore, the retrier) while his
// first reply is slow to leave: the waiting messages give their window places
// back, so the row of another stranger behind them, past the window, is
// answered meanwhile. The reply that covers them is refused: their rows are
// left for the retrier, none marked sent; handed on again they wait the same
// way, and both replies keep the code still pending (an update handed on
// again keeps its code). A reply that fails is sent again, one that keeps
// failing gives up, and its code is still replaced by the next request.
TEST_F(ChannelRoad, ACoveringReplyThatFailsLeavesItsRowsForTheRetrier) {
  constexpr int kBurst = 2 * static_cast<int>(InboundJournal::kHandOnWindow) + 44;
  enable("telegram");
  orchestrator_->set_reply_retry_waits({});  // one try per road
  auto journal = std::make_shared<InboundJournal>(repo_);
  keep_burst(*journal, "42", "k", kBurst);
  {
    auto other = text_from("43", "hello", PluginType::Telegram, "chat-2");
    ASSERT_TRUE(await(journal->keep(other, "other")).value());
  }
  LogCapture logs;
  std::int64_t sent_rows_at_retry = -1;
  hold_sends_to("chat-1", [&](int nth) {
    if (nth == 0) return waiting(logs) >= kBurst - 1 && sent_to("chat-2") > 0;
    if (nth == 1) {
      std::lock_guard lock(plugins_->mu);
      plugins_->fail_sends = 1;
    }
    if (nth == 2) {
      if (sent_rows_at_retry < 0)
        sent_rows_at_retry = count("SELECT count(*) FROM channel_inbound_updates WHERE state = 'sent'");
      return waiting(logs) >= (kBurst - 1) + (kBurst - 2);
    }
    return true;
  });
  hand_on_all(journal);
  ASSERT_EQ(sent_to("chat-2"), 1);
  EXPECT_EQ(sent_to("chat-1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE state = 'sent'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE state = 'received' AND handled_at IS NULL AND "
                  "road_by IS NULL"),
            kBurst - 1);

  // The retrier's round.
  hand_on_all(journal);
  EXPECT_EQ(sent_rows_at_retry, 2);
  EXPECT_EQ(sent_to("chat-1"), 3);
  const auto sent = plugins_->snapshot();
  std::set<std::string> codes;
  for (const auto& item : sent)
    if (item.chat_id == "chat-1") codes.insert(code_in(item));
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '42'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE status = 'pending' AND code = '" +
                  *codes.begin() + "'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE state = 'sent' AND handled_at IS NOT NULL"),
            kBurst + 1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE hand_ons = 2"), kBurst - 1);
  plugins_->before_send = nullptr;

  // Two failed sends, then the reply goes; one that keeps failing gives up.
  orchestrator_->set_reply_retry_waits({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  plugins_->fail_sends = 2;
  await(orchestrator_->handle_message_task(text_from("44", "hello")));
  EXPECT_EQ(plugins_->snapshot().size(), sent.size() + 1);
  EXPECT_EQ(plugins_->fail_sends, 0);
  logs.clear();
  plugins_->fail_sends = 3;
  await(orchestrator_->handle_message_task(text_from("45", "hello")));
  EXPECT_EQ(plugins_->snapshot().size(), sent.size() + 1);
  auto gave_up = logs.find("failed to send reply");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->fields["attempts"], 3);
  // A code the stranger never got is still replaced by the next request.
  await(orchestrator_->handle_message_task(text_from("45", "hello")));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '45' AND status = 'pending'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '45' AND status = 'expired'"), 1);
}

TEST_F(ChannelRoad, ClashingCodesAreDrawnAgainFiveTimesAtMost) {
  sql("INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, requested_at, expires_at, status) "
      "VALUES ('111111', 'x', 'telegram', 1, 2, 'approved')");
  int draws = 0;
  PairingService clashing(repo_, bus_, [&]() -> ChannelResult<std::string> {
    return ++draws < 3 ? std::string("111111") : std::string("222222");
  });
  auto code = await(clashing.request_pairing("7", "telegram", std::nullopt));
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, "222222");
  EXPECT_EQ(draws, 3);
  auto payload = bus_->named("channel.pairing-requested").at(0).data;
  EXPECT_FALSE(payload.contains("display_name"));

  draws = 0;
  PairingService always(repo_, bus_, [&]() -> ChannelResult<std::string> {
    ++draws;
    return std::string("111111");
  });
  auto failed = await(always.request_pairing("8", "telegram", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ChannelError::Kind::Db);
  EXPECT_EQ(draws, 5);
}

TEST_F(ChannelRoad, PairedTextReachesTheAgentAndItsConversationIsBoundOnce) {
  enable("telegram");
  authorize("42");
  for (const char* id : {"conv-1", "conv-2"}) {
    sql(std::string("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('") + id +
        "', 'system_default_user', 'n', 'kalvexng', 1, 1)");
  }
  // Two first messages of one chat at once.
  await([&]() -> net::awaitable<void> {
    const auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, orchestrator_->handle_message_task(text_from("42", "one")), net::detached);
    net::co_spawn(ex, orchestrator_->handle_message_task(text_from("42", "two")), net::detached);
    for (int i = 0; i < 300 && plugins_->snapshot().size() < 2; ++i) co_await sleep_ms(10);
    // Both relays end with the turn.
    agent_->events().send(events::finish());
  }());
  EXPECT_EQ(agent_->texts.size(), 2u);
  EXPECT_EQ(agent_->created, 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions WHERE conversation_id = 'conv-1' AND chat_id = 'chat-1' "
                  "AND agent_type = 'kalvexng' AND user_id = 'u-42'"),
            1);
  // Each hand-over started a relay, which sent its placeholder.
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].message.text, "⏳ Thinking...");
  EXPECT_EQ(items[1].message.text, "⏳ Thinking...");
}

TEST_F(ChannelRoad, AFailedHandOverAnswersTheChat) {
  enable("telegram");
  authorize("42");
  agent_->fail_with = ChannelError(ChannelError::Kind::MessageSendFailed, "Conversation is busy");
  await(orchestrator_->handle_message_task(text_from("42", "x")));
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].message.text, "❌ Failed to process: Message send failed: Conversation is busy");
  EXPECT_FALSE(items[0].message.buttons);
  // Nothing was bound.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions WHERE conversation_id IS NULL"), 1);
}

// A kept text's road: bound to its new conversation, then handed (named by the
// update's key), marked answered when its turn ends and handled only once the
// answer reached the chat.
TEST_F(ChannelRoad, AKeptTextIsHandedAfterItsBindAndHandledOnceItsAnswerIsSent) {
  enable("telegram");
  authorize("42");
  add_conversation("conv-1");
  auto bot = std::make_shared<InboundJournal>(repo_)->for_bot(PluginType::Telegram, "b1");
  auto held = text_from("42", "one");
  ASSERT_TRUE(await(bot->keep(held, "9")).value());
  std::optional<std::int64_t> bound_at_handed;
  repo_->on_change = [&](const db::InboundUpdateChange& c) {
    if (c.state == std::optional<std::string>("handed"))
      bound_at_handed = count("SELECT count(*) FROM assistant_sessions WHERE conversation_id = 'conv-1'");
  };
  std::string while_running;
  std::int64_t held_by_self = 0;
  await([&]() -> net::awaitable<void> {
    net::co_spawn(co_await net::this_coro::executor, orchestrator_->handle_message_task(std::move(held)),
                  net::detached);
    for (int i = 0; i < 300 && plugins_->snapshot().empty(); ++i) co_await sleep_ms(10);
    while_running = row_of("b1:9");
    held_by_self = count("SELECT count(*) FROM channel_inbound_updates WHERE road_by = '" + bot->self() + "'");
    agent_->events().send(events::content("the answer"));
    agent_->events().send(events::finish());
  }());
  EXPECT_EQ(bound_at_handed, std::optional<std::int64_t>(1));
  EXPECT_EQ(agent_->once_keys, (std::vector<std::string>{"telegram:b1:9"}));
  EXPECT_EQ(agent_->hand_overs, (std::vector<HandOver>{HandOver::first}));
  // Its road is held by this process while it runs, and given back at its end.
  EXPECT_EQ(while_running, "handed|m-1|conv-1|0|0|0");
  EXPECT_EQ(held_by_self, 1);
  EXPECT_EQ(row_of("b1:9"), "sent|m-1|conv-1|1|0|0");
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE road_by IS NOT NULL"), 0);
  EXPECT_EQ(plugins_->snapshot().back().message.text, "the answer");

  // A hand-over the stop cut short stays kept, its road ended.
  agent_->fail_with = ChannelError(ChannelError::Kind::MessageSendFailed, "server shutting down");
  auto cut = text_from("42", "two");
  ASSERT_TRUE(await(bot->keep(cut, "10")).value());
  await(manager_->disable_plugin("telegram"));
  await(orchestrator_->handle_message_task(std::move(cut)));
  EXPECT_EQ(row_of("b1:10"), "received|||0|0|0");
}

// A handed mark the database refuses withholds the prompt: the row stays
// received and unhandled, its road given back, so the retrier prompts it; once
// the mark is written, the same update is prompted and answered once.
TEST_F(ChannelRoad, AHandedMarkNotWrittenWithholdsThePromptAndKeepsTheRow) {
  enable("telegram");
  authorize("42");
  add_conversation("conv-1");
  auto bot = std::make_shared<InboundJournal>(repo_)->for_bot(PluginType::Telegram, "b1");
  auto sql = [&](const std::string& statement) {
    auto done = db_.run_blocking([&](db::Connection& c) { return c.execute(statement); });
    ASSERT_TRUE(done) << done.error().message();
  };
  sql("CREATE TRIGGER refuse_handed BEFORE UPDATE ON channel_inbound_updates WHEN NEW.state = 'handed' "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  auto held = text_from("42", "one");
  ASSERT_TRUE(await(bot->keep(held, "9")).value());
  const auto road = [&](UnifiedIncomingMessage message, const std::string& answer) {
    const std::size_t shown = plugins_->snapshot().size();
    await([&]() -> net::awaitable<void> {
      net::co_spawn(co_await net::this_coro::executor, orchestrator_->handle_message_task(std::move(message)),
                    net::detached);
      for (int i = 0; i < 500 && plugins_->snapshot().size() == shown; ++i) co_await sleep_ms(10);
      // The withheld turn fails unsent; the marked one answers.
      if (answer.empty()) {
        agent_->events().send(events::error("Prompt withheld: its record could not be written"));
      } else {
        agent_->events().send(events::content(answer));
        agent_->events().send(events::finish());
      }
    }());
    for (int i = 0; i < 500 && count("SELECT count(*) FROM channel_inbound_updates WHERE road_by IS NOT NULL") > 0;
         ++i) {
      await(sleep_ms(10));
    }
  };
  auto again = held;
  road(std::move(held), "");
  EXPECT_EQ(agent_->marks, (std::vector<bool>{false}));
  EXPECT_EQ(row_of("b1:9"), "received|||0|0|0");
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE road_by IS NOT NULL"), 0);

  sql("DROP TRIGGER refuse_handed");
  road(std::move(again), "the answer");
  EXPECT_EQ(agent_->marks, (std::vector<bool>{false, true}));
  EXPECT_EQ(row_of("b1:9").substr(0, 20), "sent|m-2|conv-1|1|0|");
  EXPECT_EQ(plugins_->snapshot().back().message.text, "the answer");
}

// A text handed on again resumes where its update stood: the stored answer is
// sent, a turn a kill cut short is reported once, a message stored with nothing
// after it starts its turn; a first road never looks for an earlier one.
TEST_F(ChannelRoad, AHandedOnTextResumesWhereItStood) {
  enable("telegram");
  authorize("42");
  add_conversation("conv-1");
  auto journal = std::make_shared<InboundJournal>(repo_);
  struct Case {
    std::string name;
    std::int64_t hand_ons;  // of the receipt: 0 is a first road
    std::string state;      // where its row stood
    std::optional<SendResult::Before> before;
    std::string stored;  // the agent's text stored after the message
    std::string sent;    // what reaches the chat
    HandOver hand_over;
  };
  const std::string interrupted = "⚠️ The answer to this message was interrupted. Send it again if you still need it.";
  const Case cases[] = {
      {"answered before", 2, "answered", SendResult::Before::answered, "stored answer", "stored answer",
       HandOver::again_after_turn},
      {"cut short by a kill", 1, "handed", SendResult::Before::interrupted, "", interrupted,
       HandOver::again_after_turn},
      {"cut short after part of its answer", 1, "handed", SendResult::Before::interrupted, "part of it",
       "part of it\n\n" + interrupted, HandOver::again_after_turn},
      {"stored, its turn never began", 1, "received", std::nullopt, "", "⏳ Thinking...", HandOver::again},
      {"a first road", 0, "received", SendResult::Before::answered, "", "⏳ Thinking...", HandOver::first},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "r" + std::to_string(++n);
    auto m = text_from("42", "again " + key);
    ASSERT_TRUE(await(journal->keep(m, key)).value());
    auto receipt = std::make_shared<InboundReceipt>(journal, "telegram", key, c.hand_ons);
    // Where the row stands is read when the road begins.
    sql("UPDATE channel_inbound_updates SET state = '" + c.state + "' WHERE update_key = '" + key + "'");
    m.receipt = std::move(receipt);
    agent_->before = c.before;
    agent_->stored_answer = c.stored;
    const auto before = plugins_->snapshot().size();
    const bool relaying = c.sent == "⏳ Thinking...";
    await([&]() -> net::awaitable<void> {
      net::co_spawn(co_await net::this_coro::executor, orchestrator_->handle_message_task(std::move(m)), net::detached);
      for (int i = 0; i < 300 && plugins_->snapshot().size() <= before; ++i) co_await sleep_ms(10);
      // A started turn's relay ends with it.
      if (relaying) agent_->events().send(events::finish());
    }());
    auto items = plugins_->snapshot();
    ASSERT_EQ(items.size(), before + 1);
    EXPECT_EQ(items.back().message.text, c.sent);
    EXPECT_EQ(agent_->hand_overs.back(), c.hand_over);
    EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE update_key = '" + key +
                    "' AND handled_at IS NOT NULL AND open_roads = 0 AND hand_ons = " + std::to_string(c.hand_ons > 0)),
              1);
  }
}

// The id a hand-over stores its message under is the same in every build and
// run (a start must find what the one before stored), and 64 bits wide: keys
// whose ids met when they were folded to 32 bits stay apart.
TEST(ChannelHandOver, MessageIdsAreStableAndDoNotMeet) {
  struct Case {
    std::string key;
    std::string id;
  };
  const Case cases[] = {
      {"telegram:42:1000", "6ed1d84f64fddac5"},
      {"", "cbf29ce484222325"},
      // Both were "bd602907" as 8 hex digits.
      {"telegram:b1:10446", "604d7d15dd2d5412"},
      {"telegram:b1:28716", "5552e9ece832c0eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(handover_message_id(c.key), c.id) << c.key;
  // The previous build's 8 digits, under which its rows' texts are found.
  EXPECT_EQ(legacy_handover_message_id("telegram:b1:10446"), "bd602907");
  EXPECT_EQ(legacy_handover_message_id("telegram:b1:28716"), "bd602907");
}

TEST_F(ChannelRoad, ActionsOfAPairedUser) {
  enable("telegram");
  authorize("42");
  struct Case {
    std::string name;
    ActionCategory category;
    std::string reply_prefix;  // empty: nothing is sent
  };
  const Case cases[] = {
      {"help.show", ActionCategory::System, "How can I help?"},
      {"help.tips", ActionCategory::System, "Tips:\n"},
      {"help.pairing", ActionCategory::System, "Pairing:\n"},
      {"help.features", ActionCategory::System, "Features:\n"},
      {"settings.show", ActionCategory::System, "Settings are managed in the desktop app."},
      {"pairing.check", ActionCategory::Platform, "You are authorized! Send a message to start chatting."},
      {"pairing.help", ActionCategory::Platform, "To use this bot, you need authorization:"},
      {"session.status", ActionCategory::System, "Session: "},
      {"session.new", ActionCategory::System, "New session created.\nAgent: kalvexng\nSession: "},
      {"chat.regenerate", ActionCategory::Chat, ""},
      {"action.copy", ActionCategory::Chat, ""},
      {"system.confirm", ActionCategory::Chat, ""},
      {"help.show", ActionCategory::Chat, "Unknown action: help.show"},
      {"Help.Show", ActionCategory::System, "Unknown action: Help.Show"},
      {"nope", ActionCategory::Platform, "Unknown action: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = plugins_->snapshot().size();
    await(orchestrator_->handle_message_task(action_from("42", c.name, c.category)));
    auto items = plugins_->snapshot();
    if (c.reply_prefix.empty()) {
      EXPECT_EQ(items.size(), before);
      continue;
    }
    ASSERT_EQ(items.size(), before + 1);
    EXPECT_EQ(items.back().message.text->rfind(c.reply_prefix, 0), 0u) << *items.back().message.text;
  }
  // session.new replaced the session session.status had made.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), 1);
  EXPECT_EQ(agent_->texts.size(), 0u);

  // An action of an unknown sender is answered with a code, never routed.
  await(orchestrator_->handle_message_task(action_from("99", "help.show", ActionCategory::System)));
  EXPECT_NE(plugins_->snapshot().back().message.text->find("Your pairing code"), std::string::npos);
}

TEST_F(ChannelRoad, RelayEditsThePlaceholderAsTheAnswerGrows) {
  enable("lark");
  relay(PluginType::Lark, {events::content("Hello "), events::content("<b>big</b> "), events::tool("shell"),
                           events::content("world"), events::finish()});
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].op, "send");
  EXPECT_EQ(items[0].message.text, "⏳ Thinking...");
  // The first chunk at once; the next ones wait for the interval or the end.
  EXPECT_EQ(items[1].op, "edit");
  EXPECT_EQ(items[1].message_id, "m1");
  EXPECT_EQ(items[1].message.text, "Hello ");
  EXPECT_EQ(items[2].message.text, "⏳ shell...");
  EXPECT_EQ(items[3].message.text, "Hello **big** world");
  EXPECT_EQ(items[3].message.message_type, OutgoingMessageType::Final);
  ASSERT_TRUE(items[3].message.buttons);
  EXPECT_FALSE(items[3].message.parse_mode);
}

TEST_F(ChannelRoad, RelayEndingsAndTheWeChatMode) {
  enable("lark");
  enable("weixin");
  relay(PluginType::Lark, {events::content("part"), events::error("boom")});
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].message.text, "❌ boom");

  relay(PluginType::Lark, {events::finish()});
  EXPECT_EQ(plugins_->snapshot().size(), 4u);  // the placeholder only

  relay(PluginType::Lark, {events::content("cut")}, /*close=*/true);
  items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[6].message.text, "cut");
  EXPECT_TRUE(items[6].message.buttons);

  // WeChat: whole pieces as new messages, buttons on the last one only.
  relay(PluginType::Weixin, {events::content("  "), events::tool("t"), events::content("a &amp; b"),
                             events::tool("t"), events::content("c"), events::finish()});
  items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[7].op, "send");
  EXPECT_EQ(items[7].message.text, "  a & b");
  EXPECT_FALSE(items[7].message.buttons);
  EXPECT_EQ(items[8].message.text, "c");
  EXPECT_TRUE(items[8].message.buttons);
  relay(PluginType::Weixin, {events::finish()});
  EXPECT_EQ(plugins_->snapshot().size(), 9u);
}

TEST_F(ChannelRoad, TelegramGetsHtmlAndPlainTextWhenRefused) {
  enable("telegram");
  relay(PluginType::Telegram, {events::content("a < **b**"), events::finish()});
  auto items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[0].message.parse_mode);  // the placeholder holds no markup
  EXPECT_EQ(items[1].message.text, "a &lt; <b>b</b>");
  EXPECT_EQ(items[1].message.parse_mode, ParseMode::Html);
  EXPECT_EQ(items[2].message.parse_mode, ParseMode::Html);

  plugins_->refuse_text_with = "<b>";
  relay(PluginType::Telegram, {events::content("**x**"), events::finish()});
  items = plugins_->snapshot();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[4].message.text, "**x**");
  EXPECT_FALSE(items[4].message.parse_mode);
  EXPECT_EQ(items[5].message.text, "**x**");
  EXPECT_TRUE(items[5].message.buttons);
}

TEST_F(ChannelRoad, RunLoopServesBothQueuesUntilBothClose) {
  enable("telegram");
  LogCapture logs;
  auto [in_tx, in_rx] = Mpsc<UnifiedIncomingMessage>::make(256);
  auto [cf_tx, cf_rx] = Mpsc<ConfirmPair>::make(256);
  await([&]() -> net::awaitable<void> {
    const auto ex = co_await net::this_coro::executor;
    ShutdownSignal never;
    net::co_spawn(ex, ChannelOrchestrator::run(orchestrator_, std::move(in_rx), std::move(cf_rx), never),
                  net::detached);
    in_tx.close();  // confirmations are still served
    (void)cf_tx.try_send(ConfirmPair{"call-1", "allow"});
    co_await sleep_ms(50);
    cf_tx.close();
    co_await sleep_ms(50);
  }());
  int confirmed = 0;
  int stopped = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "forwarding tool confirmation" && e.fields.value("call_id", "") == "call-1") ++confirmed;
    if (e.message == "ChannelOrchestrator stopped (channels closed)") ++stopped;
  }
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(stopped, 1);

  // A message on the queue is handled in a task of its own.
  auto [in2_tx, in2_rx] = Mpsc<UnifiedIncomingMessage>::make(256);
  auto [cf2_tx, cf2_rx] = Mpsc<ConfirmPair>::make(256);
  ShutdownSignal stop;
  await([&]() -> net::awaitable<void> {
    const auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, ChannelOrchestrator::run(orchestrator_, std::move(in2_rx), std::move(cf2_rx), stop),
                  net::detached);
    (void)in2_tx.try_send(text_from("5", "hello"));
    for (int i = 0; i < 300 && plugins_->snapshot().empty(); ++i) co_await sleep_ms(10);
    // The loop ends on the shutdown signal with both queues still open.
    stop.trigger();
  }());
  EXPECT_EQ(plugins_->snapshot().size(), 1u);
}

TEST_F(ChannelRoad, ManagerStopsEveryInstanceItDoesNotKeep) {
  // A failed start: the row says error, the instance is stopped, one event.
  plugins_->fail_start = true;
  auto failed = await(manager_->enable_plugin("telegram", json::parse(R"({"credentials":{"token":"t"}})"), factory_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Plugin connection failed: no route");
  EXPECT_EQ(plugins_->live.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id = 'telegram' AND status = 'error' AND enabled = 1"), 1);
  EXPECT_EQ(bus_->named("channel.plugin-status-changed").size(), 1u);
  EXPECT_FALSE(manager_->is_running("telegram"));

  // A lost "running" write: stopped, not entered.
  plugins_->fail_start = false;
  repo_->fail_running_status = true;
  failed = await(manager_->enable_plugin("telegram", json::parse(R"({"credentials":{"token":"t"}})"), factory_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(plugins_->live.load(), 0);
  EXPECT_FALSE(manager_->is_running("telegram"));
  repo_->fail_running_status = false;

  // A replaced instance is stopped first; a stored configuration is reused.
  enable("telegram");
  ASSERT_TRUE(await(manager_->enable_plugin("telegram", json(nullptr), factory_)));
  EXPECT_EQ(plugins_->live.load(), 1);
  auto status = await(manager_->get_plugin_status());
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].status, "running");
  EXPECT_TRUE((*status)[0].connected);
  EXPECT_TRUE((*status)[0].has_token);

  // A test builds, reads and stops its own instance; the running one stays.
  auto tested = await(manager_->test_plugin("telegram", PluginConfig{}, factory_));
  ASSERT_TRUE(tested);
  EXPECT_EQ(*tested, "the_bot");
  EXPECT_EQ(plugins_->live.load(), 1);
  EXPECT_TRUE(manager_->is_running("telegram"));

  // Disable stops it; a second disable of a row-less id fails.
  ASSERT_TRUE(await(manager_->disable_plugin("telegram")));
  EXPECT_EQ(plugins_->live.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE status = 'stopped' AND enabled = 0"), 1);
  auto missing = await(manager_->disable_plugin("lark"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ChannelError::Kind::Db);
  auto not_running = await(manager_->send_message("lark", "c", build_thinking_message()));
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().to_string(), "Plugin not found: lark");
}

TEST_F(ChannelRoad, EnableRefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string id;
    std::string config;
    std::string error;
    bool row;
  };
  const Case cases[] = {
      {"Telegram", R"({"credentials":{"token":"t"}})", "Invalid plugin type: Telegram", false},
      {"lark", "{}", "Invalid plugin configuration: No credentials provided and no stored configuration for plugin 'lark'",
       false},
      {"lark", R"({"credentials":{"token":null}})",
       "Invalid plugin configuration: No credentials provided and no stored configuration for plugin 'lark'", false},
      {"slack", R"({"credentials":{"token":"t"}})", "Invalid plugin type: No implementation for slack", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.config);
    auto r = await(manager_->enable_plugin(c.id, json::parse(c.config), factory_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id = '" + c.id + "'"), c.row ? 1 : 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id = 'slack' AND status = 'created'"), 1);
  EXPECT_EQ(bus_->named("channel.plugin-status-changed").size(), 0u);
}

// What was kept and not handled before a restart is handed on once by the
// restore, for the platforms whose plugin runs; the road marks it handled,
// and the same update kept again is known.
TEST_F(ChannelRoad, KeptUpdatesAreHandedOnOnceByTheRestore) {
  auto journal = std::make_shared<InboundJournal>(repo_);
  auto keep = [&](UnifiedIncomingMessage m, std::string key) {
    EXPECT_TRUE(await(journal->keep(m, std::move(key))).value());
    return m;
  };
  auto handled = keep(text_from("41", "done before"), "1");
  keep(text_from("42", "kept"), "2");
  keep(text_from("43", "lark", PluginType::Lark), "2");
  await(journal->ended(*handled.receipt, RoadEnd::done));
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), 2);

  const auto sealed = crypto::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", test_key()).value();
  sql("INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES "
      "('telegram', 'telegram', 'n', 1, '" + sealed + "', 'stopped', 1, 1)");
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  auto first = queues_.second.try_recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(queues_.second.try_recv());
  EXPECT_EQ(first->content.text, "kept");
  EXPECT_EQ(first->user.display_name, "Ann Lee");
  ASSERT_TRUE(first->receipt);
  await(orchestrator_->handle_message_task(std::move(*first)));
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL AND platform = 'lark'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), 1);
  UnifiedIncomingMessage again = text_from("42", "kept");
  EXPECT_FALSE(await(journal->keep(again, "2")).value());
  EXPECT_FALSE(again.receipt);
}

// A kept row that cannot be read back (cut short, missing members, not JSON,
// a platform nobody knows) is dropped with a warning at the start; the rows
// beside it are handed on and the start goes on.
TEST_F(ChannelRoad, AnUnreadableKeptRowIsDroppedAndTheRestHandedOn) {
  const std::string unreadable[] = {R"({"id":)", "{}", R"({"id":1})", "not json at all",
                                    R"({"id":"","chat_id":"c","user":{"id":"u","display_name":"d","username":null},)"
                                    R"("content":{"text":"t","attachments":null,"content_type":"text"},)"
                                    R"("reply_to_id":null,"action":null,"timestamp":0,"platform":"matrix"})"};
  const auto sealed = crypto::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", test_key()).value();
  sql("INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES "
      "('telegram', 'telegram', 'n', 1, '" + sealed + "', 'stopped', 1, 1)");
  auto journal = std::make_shared<InboundJournal>(repo_);
  for (std::size_t i = 0; i < std::size(unreadable); ++i) {
    for (int j = 0; j < 3; ++j) {
      UnifiedIncomingMessage m = text_from("4" + std::to_string(j), "text " + std::to_string(i * 3 + j));
      ASSERT_TRUE(await(journal->keep(m, std::to_string(i * 3 + j))).value());
    }
  }
  for (std::size_t i = 0; i < std::size(unreadable); ++i) {
    std::string text = unreadable[i];
    for (std::size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2) text.insert(at, "'");
    sql("UPDATE channel_inbound_updates SET message = '" + text + "' WHERE update_key = '" + std::to_string(i * 3 + 1) +
        "'");
  }
  LogCapture logs;
  auto restarted = std::make_shared<ChannelManager>(repo_, bus_, test_key(), queues_.first, confirms_.first);
  ASSERT_TRUE(await(restarted->restore_plugins(factory_)));
  std::vector<std::string> texts;
  for (int i = 0; i < 200 && texts.size() < 10; ++i) {
    while (auto m = queues_.second.try_recv()) texts.push_back(m->content.text);
    if (texts.size() < 10) await(sleep_ms(10));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"text 0", "text 2", "text 3", "text 5", "text 6", "text 8", "text 9",
                                             "text 11", "text 12", "text 14"}));
  std::vector<std::string> dropped;
  for (const auto& e : logs.events())
    if (e.message == "unreadable kept update dropped") dropped.push_back(e.fields.value("key", ""));
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "4", "7", "10", "13"}));
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), 10);
  await(restarted->stop_all());
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Kept before the start, arriving while the restore still starts another
// plugin, offered again by the platform afterwards: each update reaches the
// queue once.
TEST_F(ChannelRoad, EachUpdatePassesTheRoadOnceAroundARestore) {
  auto bot = std::make_shared<InboundJournal>(repo_)->for_bot(PluginType::Telegram, "b1");
  {
    auto t = text_from("41", "kept telegram");
    auto l = text_from("42", "kept lark", PluginType::Lark);
    ASSERT_TRUE(await(bot->keep(t, "1")).value());
    ASSERT_TRUE(await(bot->keep(l, "1")).value());
  }
  store_plugin("telegram", 1);
  store_plugin("lark", 2);
  // While Lark's platform is slow to answer, Telegram's bot (restored first)
  // receives a new update and is offered the kept one again.
  plugins_->on_initialize = [&](PluginType type) -> net::awaitable<void> {
    if (type != PluginType::Lark) co_return;
    PluginCallbacks telegram = plugins_->given.front().second;
    auto journal = telegram.journal->for_bot(PluginType::Telegram, "b1");
    auto fresh = text_from("43", "during the restore");
    auto kept = co_await journal->keep(fresh, "2");
    EXPECT_TRUE(kept && *kept);
    EXPECT_TRUE(telegram.message_tx.try_send(std::move(fresh)));
    co_await sleep_ms(50);
    auto offered = text_from("41", "kept telegram");
    auto seen = co_await journal->keep(offered, "1");
    EXPECT_TRUE(seen && !*seen);
  };
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  std::vector<std::string> texts;
  while (auto m = queues_.second.try_recv()) texts.push_back(m->content.text);
  EXPECT_EQ(sorted(texts), (std::vector<std::string>{"during the restore", "kept lark", "kept telegram"}));
  // After the start the platform offers them all again: none goes on.
  for (const auto& [key, text] : {std::pair{"1", "kept telegram"}, std::pair{"2", "during the restore"}}) {
    auto again = text_from("41", text);
    EXPECT_FALSE(await(bot->keep(again, key)).value()) << key;
  }
  EXPECT_FALSE(queues_.second.try_recv());
  await(manager_->stop_all());
}

// A restore that fails leaves the kept updates; the user's enable hands them
// on, and a reply the stop cut off is answered then, with the code stored the
// first time.
TEST_F(ChannelRoad, KeptUpdatesAreAnsweredAtTheEnableAfterAFailedRestore) {
  store_plugin("telegram", 1);
  auto journal = std::make_shared<InboundJournal>(repo_);
  for (int i = 0; i < 3; ++i) {
    auto m = text_from("5" + std::to_string(i), "hello", PluginType::Telegram, "chat-" + std::to_string(i));
    ASSERT_TRUE(await(journal->keep(m, std::to_string(i))).value());
  }
  plugins_->fail_initialize = true;
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  EXPECT_FALSE(manager_->is_running("telegram"));
  EXPECT_FALSE(queues_.second.try_recv());

  plugins_->fail_initialize = false;
  enable("telegram");
  std::vector<UnifiedIncomingMessage> handed;
  while (auto m = queues_.second.try_recv()) handed.push_back(std::move(*m));
  ASSERT_EQ(handed.size(), 3u);
  // The first reply is cut off by a stop: its update stays for later.
  await(manager_->disable_plugin("telegram"));
  LogCapture logs;
  await(orchestrator_->handle_message_task(std::move(handed[0])));
  EXPECT_TRUE(logs.contains("update not answered, kept for a later try"));
  const auto pending = await(repo_->get_user_pending_pairing("50", "telegram"));
  ASSERT_TRUE(pending && *pending);
  const std::string first_code = (*pending)->code;
  enable("telegram");
  for (auto& m : handed) {
    if (m.receipt) await(orchestrator_->handle_message_task(std::move(m)));
  }
  auto again = queues_.second.try_recv();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->receipt);
  EXPECT_EQ(again->receipt->hand_ons, 2);
  await(orchestrator_->handle_message_task(std::move(*again)));
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_pairing_codes WHERE platform_user_id = '50'"), 1);
  std::vector<std::string> chats;
  for (const auto& item : plugins_->snapshot()) {
    chats.push_back(item.chat_id);
    if (item.chat_id == "chat-0") {
      EXPECT_NE(item.message.text->find("*" + first_code + "*"), std::string::npos);
    }
  }
  EXPECT_EQ(sorted(chats), (std::vector<std::string>{"chat-0", "chat-1", "chat-2"}));
  await(manager_->stop_all());
}

// A reply the platform refused under its flood control is tried again no
// sooner than it asked; one that still fails after every try stays kept for
// a later hand-on instead of counting as handled.
TEST_F(ChannelRoad, RepliesWaitWhatThePlatformAsksAndFailuresStayKept) {
  enable("telegram");
  orchestrator_->set_reply_retry_waits({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto journal = std::make_shared<InboundJournal>(repo_);
  plugins_->fail_sends = 1;
  plugins_->fail_retry_after = std::chrono::seconds(1);
  auto flooded = text_from("61", "hi");
  ASSERT_TRUE(await(journal->keep(flooded, "1")).value());
  await(orchestrator_->handle_message_task(std::move(flooded)));
  {
    std::lock_guard lock(plugins_->mu);
    ASSERT_EQ(plugins_->send_attempts.size(), 2u);
    EXPECT_GE(plugins_->send_attempts[1] - plugins_->send_attempts[0], std::chrono::seconds(1));
  }
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL"), 0);

  plugins_->fail_sends = 3;
  plugins_->fail_retry_after.reset();
  auto failing = text_from("62", "hi");
  ASSERT_TRUE(await(journal->keep(failing, "2")).value());
  await(orchestrator_->handle_message_task(std::move(failing)));
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NULL AND update_key = '2'"), 1);
  await(manager_->stop_all());
}

// Keys name the bot: another bot's update ids never meet them, and its kept
// updates wait for it; a bare key kept within the window counts as seen. A row
// whose roads never reported their end five times is given up; at a start an
// old row is expired only if a hand-on tried it, one never tried is answered;
// both with a warning naming the platform.
TEST_F(ChannelRoad, TheJournalKeysByBotGivesUpAndExpiresOnlyWhatWasTried) {
  // The manager's journal, which its plugins name their bots to.
  auto journal = manager_->journal();
  auto old_bot = journal->for_bot(PluginType::Telegram, "111");
  auto new_bot = journal->for_bot(PluginType::Telegram, "222");
  struct Case {
    std::shared_ptr<InboundJournal> bot;
    std::string key;
    bool kept;
  };
  const Case cases[] = {{old_bot, "5", true}, {new_bot, "5", true}, {old_bot, "5", false}, {journal, "5", true},
                        {new_bot, "6", true}, {new_bot, "7", true}, {new_bot, "8", true}, {journal, "9", true},
                        {new_bot, "9", false}};
  for (const auto& c : cases) {
    auto m = text_from("71", "update " + c.key);
    EXPECT_EQ(await(c.bot->keep(m, c.key)).value(), c.kept) << c.key;
  }
  sql("UPDATE channel_inbound_updates SET open_roads = " + std::to_string(InboundJournal::kMaxOpenRoads) +
      " WHERE update_key = '222:6'");
  sql("UPDATE channel_inbound_updates SET received_at = received_at - 3 * 24 * 3600 * 1000 "
      "WHERE update_key IN ('222:7', '222:8')");
  sql("UPDATE channel_inbound_updates SET hand_ons = 1 WHERE update_key = '222:8'");
  store_plugin("telegram", 1);
  LogCapture logs;
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  std::vector<std::string> keys;
  while (auto m = queues_.second.try_recv()) keys.push_back(m->receipt->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"222:5", "5", "222:7", "9"}));
  bool given_up = false;
  bool expired = false;
  for (const auto& e : logs.events()) {
    given_up |= e.message == "kept inbound update given up" && e.fields.value("platform", "") == "telegram" &&
                e.fields.value("key", "") == "222:6";
    expired |= e.message == "kept inbound updates expired unhandled" && e.fields.value("count", 0) == 1 &&
               e.fields.value("platform", "") == "telegram";
  }
  EXPECT_TRUE(given_up);
  EXPECT_TRUE(expired);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE update_key = '222:6' AND handled_at IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE update_key = '222:8'"), 0);
  // The old bot's update waits for its bot.
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE update_key = '111:5' AND handled_at IS NULL"), 1);
  await(manager_->stop_all());
}

// A reply that keeps failing for a passing reason is sent again by the
// platform's retrier while server and plugin run, with a delay that doubles
// up to its longest; roads that reported their end count nothing toward the
// give-up, however many.
TEST_F(ChannelRoad, TheRetrierSendsAFailedReplyAgainWithABackOffAndGivesNothingUp) {
  enable("telegram");
  orchestrator_->set_reply_retry_waits({});  // one try per road
  plugins_->fail_sends = 7;
  LogCapture logs;
  ShutdownSignal stop;
  await([&]() -> net::awaitable<void> {
    net::co_spawn(co_await net::this_coro::executor,
                  ChannelOrchestrator::run(orchestrator_, std::move(queues_.second), std::move(confirms_.second), stop),
                  net::detached);
    auto stranger = text_from("91", "hi");
    auto kept = co_await manager_->journal()->keep(stranger, "1");
    EXPECT_TRUE(kept && *kept);
    EXPECT_TRUE(queues_.first.try_send(std::move(stranger)));
    for (int i = 0; i < 2000 && row_of("1") != "sent|||1|0|7"; ++i) co_await sleep_ms(10);
    stop.trigger();
  }());
  EXPECT_EQ(row_of("1"), "sent|||1|0|7");
  EXPECT_FALSE(logs.contains("kept inbound update given up"));
  std::lock_guard lock(plugins_->mu);
  ASSERT_EQ(plugins_->send_attempts.size(), 8u);
  // Timers never fire early: each wait is at least its delay.
  const int delays[] = {20, 40, 80, 80, 80, 80, 80};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    EXPECT_GE(plugins_->send_attempts[i + 1] - plugins_->send_attempts[i], std::chrono::milliseconds(delays[i]))
        << "wait " << i;
  }
}

// A wait the platform asks for beyond the retry budget holds no road: the road
// ends at once for later, and the retrier sends the reply after its delay.
TEST_F(ChannelRoad, AWaitPastTheRetryBudgetEndsTheRoadForTheRetrier) {
  enable("telegram");
  orchestrator_->set_retry_after_budget(std::chrono::milliseconds(100));
  plugins_->fail_sends = 1;
  plugins_->fail_retry_after = std::chrono::seconds(2);
  auto flooded = text_from("92", "hi");
  ASSERT_TRUE(await(manager_->journal()->keep(flooded, "1")).value());
  const auto started = std::chrono::steady_clock::now();
  await(orchestrator_->handle_message_task(std::move(flooded)));
  EXPECT_EQ(plugins_->send_attempts.size(), 1u);
  EXPECT_EQ(row_of("1"), "received|||0|0|0");
  // The platform's time is kept with the row...
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE not_before IS NOT NULL"), 1);
  // ...and the retrier hands it on once that time came, not before (the
  // await ran its rounds out).
  auto again = queues_.second.try_recv();
  ASSERT_TRUE(again);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  await(orchestrator_->handle_message_task(std::move(*again)));
  EXPECT_EQ(row_of("1"), "sent|||1|0|1");
}

// Only roads a process died in (a kill, a crash while handling) count, and
// the start of the next process counts them: five give the update up with the
// warning. A road still under way in this process counts for nothing.
TEST_F(ChannelRoad, RoadsThatNeverEndedGiveTheUpdateUp) {
  auto m = text_from("93", "hi");
  ASSERT_TRUE(await(manager_->journal()->keep(m, "1")).value());
  m.receipt.reset();
  // Each process hands the row on, begins its road, and dies in it.
  auto hand_on = [&](const std::shared_ptr<InboundJournal>& process, bool begin) {
    std::size_t handed = 99;
    await([&]() -> net::awaitable<void> {
      std::optional<UnifiedIncomingMessage> got;
      InboundJournal::Deliver deliver = [&](UnifiedIncomingMessage message) -> net::awaitable<bool> {
        got = std::move(message);
        co_return true;
      };
      handed = (co_await process->hand_on_kept("telegram", deliver, [] { return true; })).value_or(99);
      if (got && begin) {
        EXPECT_TRUE(co_await process->began(*got->receipt));
        // A second hand-on of the same process finds its own road and
        // neither counts nor gives it up.
        auto again = co_await process->hand_on_kept("telegram", deliver, [] { return true; });
        EXPECT_EQ(again.value_or(99), 0u);
      }
    }());
    return handed;
  };
  for (std::int64_t n = 1; n <= InboundJournal::kMaxOpenRoads; ++n) {
    EXPECT_EQ(hand_on(std::make_shared<InboundJournal>(repo_), true), 1u);
    EXPECT_EQ(row_of("1"), "received|||0|" + std::to_string(n - 1) + "|" + std::to_string(n));
  }
  LogCapture logs;
  EXPECT_EQ(hand_on(std::make_shared<InboundJournal>(repo_), false), 0u);
  auto warned = logs.find("kept inbound update given up");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->fields.value("key", ""), "1");
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE handled_at IS NOT NULL"), 1);
}

// Roads a normal stop ended, or that were still under way when a process
// stopped normally (their marks not written), count toward no give-up.
TEST_F(ChannelRoad, RoadsOfANormalStopAreNotCountedTowardGivingUp) {
  const auto stops = dir_ / "channel-stops";
  auto m = text_from("95", "hi");
  ASSERT_TRUE(await(manager_->journal()->keep(m, "1")).value());
  m.receipt.reset();
  for (int n = 0; n < 2 * InboundJournal::kMaxOpenRoads; ++n) {
    auto process = std::make_shared<InboundJournal>(repo_);
    process->keep_stops_in(stops);
    await([&]() -> net::awaitable<void> {
      std::optional<UnifiedIncomingMessage> got;
      InboundJournal::Deliver deliver = [&](UnifiedIncomingMessage message) -> net::awaitable<bool> {
        got = std::move(message);
        co_return true;
      };
      EXPECT_EQ((co_await process->hand_on_kept("telegram", deliver, [] { return true; })).value_or(99), 1u);
      EXPECT_TRUE(got);
      if (!got) co_return;
      EXPECT_TRUE(co_await process->began(*got->receipt));
      // Every other stop could write its road's end; the rest could not.
      if (n % 2 == 0) co_await process->ended(*got->receipt, RoadEnd::stopped);
    }());
    process->record_stop();
    EXPECT_EQ(row_of("1").substr(0, 12), "received|||0");
  }
  EXPECT_EQ(row_of("1"), "received|||0|0|" + std::to_string(2 * InboundJournal::kMaxOpenRoads));
}

// A normal stop lets a road under way finish (its send and its mark) before
// the plugins go, within the grace; one that does not finish in time is left.
TEST_F(ChannelRoad, AStopLetsTheRoadsUnderWayFinishWithinTheGrace) {
  enable("telegram");
  auto journal = manager_->journal();
  auto m = text_from("94", "hi");
  ASSERT_TRUE(await(journal->keep(m, "1")).value());
  auto receipt = m.receipt;
  manager_->set_stop_grace(std::chrono::seconds(60));
  LogCapture logs;
  bool running_at_end = false;
  await([&]() -> net::awaitable<void> {
    co_await journal->began(*receipt);
    net::co_spawn(co_await net::this_coro::executor, manager_->stop_all(), net::detached);
    while (!logs.contains("letting the IM roads under way finish")) co_await sleep_ms(1);
    running_at_end = manager_->is_running("telegram");
    co_await journal->ended(*receipt, RoadEnd::done);
  }());
  EXPECT_TRUE(running_at_end);
  EXPECT_FALSE(manager_->is_running("telegram"));
  EXPECT_EQ(row_of("1"), "sent|||1|0|0");

  enable("telegram");
  manager_->set_stop_grace(std::chrono::milliseconds(10));
  auto other = text_from("94", "still");
  ASSERT_TRUE(await(journal->keep(other, "2")).value());
  InboundReceipt stuck(nullptr, "telegram", "2", 0);
  ASSERT_TRUE(await(journal->began(stuck)));
  await(manager_->stop_all());
  EXPECT_FALSE(manager_->is_running("telegram"));
  EXPECT_TRUE(logs.contains("IM roads still under way at the stop"));
}

// Many kept rows go on page by page with a bounded number in flight: while
// nobody finishes, no more than the window is handed on; each row goes once.
TEST_F(ChannelRoad, HandOnPagesThroughTheRowsWithABoundedWindow) {
  auto journal = std::make_shared<InboundJournal>(repo_);
  constexpr int kRows = 600;
  {
    auto seed = text_from("81", "row");
    ASSERT_TRUE(await(journal->keep(seed, "seed")).value());
  }
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kRows) +
      ") INSERT INTO channel_inbound_updates (platform, update_key, message, received_at) SELECT 'telegram', 'k' || i, "
      "(SELECT message FROM channel_inbound_updates WHERE update_key = 'seed'), "
      "(SELECT received_at FROM channel_inbound_updates WHERE update_key = 'seed') FROM n");
  sql("DELETE FROM channel_inbound_updates WHERE update_key = 'seed'");
  std::vector<UnifiedIncomingMessage> held;
  std::set<std::string> keys;
  std::size_t most = 0;
  bool done = false;
  await([&]() -> net::awaitable<void> {
    InboundJournal::Deliver deliver = [&](UnifiedIncomingMessage m) -> net::awaitable<bool> {
      keys.insert(m.receipt->key);
      held.push_back(std::move(m));
      most = std::max(most, held.size());
      co_return true;
    };
    auto hand_on = [&]() -> net::awaitable<void> {
      auto handed = co_await journal->hand_on_kept("telegram", deliver, [] { return true; });
      EXPECT_EQ(handed.value_or(0), static_cast<std::size_t>(kRows));
      done = true;
    };
    net::co_spawn(co_await net::this_coro::executor, hand_on(), net::detached);
    // Nobody finishes: the hand-on fills the window and waits there. How
    // soon it fills depends on the machine, so wait for it, then give it
    // time to overrun the window if it would.
    while (held.size() < InboundJournal::kHandOnWindow && !done) co_await sleep_ms(5);
    for (int i = 0; i < 20; ++i) co_await sleep_ms(5);
    EXPECT_EQ(held.size(), InboundJournal::kHandOnWindow);
    while (!done) {
      held.clear();
      co_await sleep_ms(1);
    }
  }());
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(most, InboundJournal::kHandOnWindow);
  // Only a road that begins counts: none did.
  EXPECT_EQ(count("SELECT count(*) FROM channel_inbound_updates WHERE hand_ons = 0 AND open_roads = 0"), kRows);
}

// A DingTalk callback is acknowledged once kept: one sent again is
// acknowledged and dropped, one that cannot be kept is not acknowledged.
TEST_F(ChannelRoad, DingtalkAcknowledgesWhatIsKept) {
  auto [tx, rx] = Mpsc<UnifiedIncomingMessage>::make(8);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(8);
  dingtalk::DingtalkLoopContext loop{nullptr, tx, ctx, std::make_shared<ShutdownSignal>(),
                                     std::make_shared<PluginLiveState>(), {}, std::make_shared<InboundJournal>(repo_)};
  auto frame = [](const std::string& id) {
    json data{{"conversationType", "1"}, {"senderId", "sid"}, {"text", {{"content", "hi"}}}, {"msgId", "m-" + id}};
    return json{{"type", "CALLBACK"},
                {"headers", {{"messageId", id}, {"topic", "/v1.0/im/bot/messages/get"}}},
                {"data", data.dump()}}
        .dump();
  };
  EXPECT_TRUE(await(dingtalk::handle_stream_frame(loop, frame("a"))));
  EXPECT_TRUE(await(dingtalk::handle_stream_frame(loop, frame("a"))));
  repo_->fail_inbound_record = true;
  EXPECT_FALSE(await(dingtalk::handle_stream_frame(loop, frame("b"))));
  repo_->fail_inbound_record = false;
  EXPECT_TRUE(await(dingtalk::handle_stream_frame(loop, frame("b"))));
  std::vector<std::string> ids;
  while (auto m = rx.try_recv()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m-a", "m-b"}));
}

// A Lark event that could not be kept is not acknowledged and does not count
// as seen, so the platform's next sending of it goes through; after a start
// (an empty duplicate cache) the same event is known by the journal.
TEST_F(ChannelRoad, LarkAcknowledgesWhatIsKept) {
  auto [tx, rx] = Mpsc<UnifiedIncomingMessage>::make(8);
  auto [ctx, crx] = Mpsc<ConfirmPair>::make(8);
  auto journal = std::make_shared<InboundJournal>(repo_);
  auto loop = [&] {
    return lark::LarkLoopContext{nullptr, tx, ctx, std::make_shared<lark::LarkEventCache>(),
                                 std::make_shared<ShutdownSignal>(), std::make_shared<PluginLiveState>(), {}, journal};
  };
  const std::string event =
      R"({"header":{"event_id":"ev-1","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":)"
      R"({"open_id":"ou_1"}},"message":{"message_id":"om_1","chat_id":"oc_1","message_type":"text",)"
      R"("content":"{\"text\":\"hi\"}"}}})";
  const std::string card =
      R"({"operator":{"open_id":"ou_1"},"action":{"tag":"button","value":{"action":"chat:chat.new"}},)"
      R"("open_chat_id":"oc_1"})";
  auto first = loop();
  repo_->fail_inbound_record = true;
  EXPECT_FALSE(await(lark::handle_ws_text(first, event, "event")));
  EXPECT_FALSE(await(lark::handle_ws_text(first, card, "card", "f-1")));
  repo_->fail_inbound_record = false;
  EXPECT_TRUE(await(lark::handle_ws_text(first, event, "event")));
  EXPECT_TRUE(await(lark::handle_ws_text(first, card, "card", "f-1")));
  auto restarted = loop();
  EXPECT_TRUE(await(lark::handle_ws_text(restarted, event, "event")));
  EXPECT_TRUE(await(lark::handle_ws_text(restarted, card, "card", "f-1")));
  std::vector<std::string> got;
  while (auto m = rx.try_recv()) got.push_back(m->content.text);
  EXPECT_EQ(got, (std::vector<std::string>{"hi", "chat:chat.new"}));
}

// WeChat takes a reply's cursor only once its messages are kept: after a
// failure the same cursor is asked again, and a message sent again is known.
TEST_F(ChannelRoad, WeixinMovesItsCursorPastWhatIsKept) {
  testing::IlinkFake fake;
  const std::string updates = "ilink/bot/getupdates";
  const std::string message = R"({"from_user_id":"u1","msg_id":"m1","item_list":[{"type":1,"text_item":{"text":"hi"}}]})";
  fake.queue(updates, {200, R"({"ret":0,"msgs":[)" + message + R"(],"get_updates_buf":"b1"})"});
  auto [tx, rx] = Mpsc<UnifiedIncomingMessage>::make(8);
  int waits = 0;
  weixin::WeixinLoopContext loop{
      std::make_shared<const weixin::WeixinApi>(kalvexcore_runtime::http_client::AsyncHttpClient(), fake.base(), "t"),
      tx,
      std::make_shared<ShutdownSignal>(),
      std::make_shared<weixin::ContextTokens>(),
      [&](std::chrono::seconds) -> net::awaitable<bool> {
        if (++waits > 1) co_return false;
        repo_->fail_inbound_record = false;
        fake.queue(updates, {200, R"({"ret":0,"msgs":[)" + message + R"(],"get_updates_buf":"b1"})"});
        fake.queue(updates, {200, R"({"ret":0,"msgs":[)" + message + R"(],"get_updates_buf":"b2"})"});
        fake.queue(updates, {200, R"({"ret":1})"});
        co_return true;
      },
      std::make_shared<InboundJournal>(repo_)};
  repo_->fail_inbound_record = true;
  await(weixin::poll_loop(loop));
  std::vector<std::string> cursors;
  for (const auto& call : fake.calls(updates)) cursors.push_back(json::parse(call.body)["get_updates_buf"]);
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "", "b1", "b2"}));
  std::vector<std::string> ids;
  while (auto m = rx.try_recv()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1"}));
}

TEST_F(ChannelRoad, RestoreStartsEnabledBuiltinsAndMarksTheRestError) {
  const auto key = test_key();
  const auto sealed = crypto::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", key).value();
  const auto foreign = crypto::encrypt_string(R"({"credentials":{}})", CredentialKey{}).value();
  auto row = [&](std::string id, std::string type, std::string config, bool enabled, int created) {
    sql("INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES ('" +
        id + "', '" + type + "', 'n', " + (enabled ? "1" : "0") + ", '" + config + "', 'stopped', " +
        std::to_string(created) + ", 1)");
  };
  row("telegram", "telegram", sealed, true, 1);
  row("lark", "lark", foreign, true, 2);
  row("slack", "slack", sealed, true, 3);
  row("ext-bot", "ext-bot", sealed, true, 4);
  row("dingtalk", "dingtalk", sealed, false, 5);
  LogCapture logs;
  ASSERT_TRUE(await(manager_->restore_plugins(factory_)));
  EXPECT_TRUE(manager_->is_running("telegram"));
  EXPECT_EQ(plugins_->live.load(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id = 'telegram' AND status = 'running' AND "
                  "last_connected IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id IN ('lark', 'slack') AND status = 'error'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id IN ('ext-bot', 'dingtalk') AND status = 'stopped'"),
            2);
  EXPECT_EQ(bus_->named("channel.plugin-status-changed").size(), 4u);
  std::vector<std::string> failures;
  bool counted = false;
  for (const auto& e : logs.events()) {
    if (e.message == "failed to restore plugin, marking as error") failures.push_back(e.fields.value("error", ""));
    if (e.message == "restoring enabled plugins") counted = e.fields.value("count", 0) == 4;
  }
  EXPECT_TRUE(counted);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].rfind("Credential decryption failed: ", 0), 0u);
  EXPECT_EQ(failures[1], "Invalid plugin type: No implementation for slack");
}

TEST_F(ChannelRoad, AnUnreadablePluginTableDegradesTheStartUp) {
  repo_->fail_plugin_list = true;
  LogCapture logs;
  await([&]() -> net::awaitable<void> {
    spawn_channel_restore(co_await net::this_coro::executor, manager_, factory_);
  }());
  int degraded = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "failed to restore channel plugins" &&
        e.fields.value("code", "") == "BOOTSTRAP_DEGRADED_CHANNEL_RESTORE" &&
        e.fields.value("stage", "") == "channel.restore" &&
        e.fields.value("error", "") == "Database query failed: disk I/O error")
      ++degraded;
  }
  EXPECT_EQ(degraded, 1);
}

TEST_F(ChannelRoad, EnableDuringRestoreLeavesOneInstanceRunning) {
  const auto sealed = crypto::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", test_key()).value();
  sql("INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, updated_at) VALUES "
      "('telegram', 'telegram', 'n', 1, '" + sealed + "', 'running', 1, 1)");
  await([&]() -> net::awaitable<void> {
    const auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, manager_->restore_plugins(factory_), net::detached);
    net::co_spawn(ex, manager_->enable_plugin("telegram", json::parse(R"({"credentials":{"token":"u"}})"), factory_),
                  net::detached);
    co_return;
  }());
  EXPECT_EQ(plugins_->live.load(), 1);
  EXPECT_TRUE(manager_->is_running("telegram"));
  await(manager_->stop_all());
  EXPECT_EQ(plugins_->live.load(), 0);
}


class FixedChannelPlugins final : public ChannelPluginSource {
 public:
  explicit FixedChannelPlugins(std::vector<ResolvedChannelPlugin> list) : list_(std::move(list)) {}
  net::awaitable<std::vector<ResolvedChannelPlugin>> get_channel_plugins() override { co_return list_; }

 private:
  std::vector<ResolvedChannelPlugin> list_;
};

TEST_F(ChannelRoad, ExtensionContributionsThroughTheRoutes) {
  ResolvedChannelPlugin matrix;
  matrix.extension_name = "chat-ext";
  matrix.id = "matrix";
  matrix.name = "Matrix Bot";
  matrix.credential_fields = {json::parse(R"({"key":"K"})"), json::parse(R"({"key":7})")};
  matrix.config_fields = {json::parse(R"({"key":"R","default":"d"})")};
  ResolvedChannelPlugin telegram;
  telegram.extension_name = "tg-ext";
  telegram.id = "telegram";
  telegram.name = "Other Telegram";
  auto state = std::make_shared<ChannelRouterState>();
  state->extension_registry = std::make_shared<FixedChannelPlugins>(std::vector{matrix, telegram});
  state->manager = manager_;
  state->pairing_service = pairing_;
  state->session_manager = sessions_;
  state->repository = repo_;
  state->plugin_factory = factory_;
  state->settings_service = settings_;
  http::RouteGroup root;
  root.merge(routes::channel_routes(state));
  auto router = http::Router::build(std::move(root)).value();
  auto call = [&](std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    if (body) {
      req.headers.append("content-type", "application/json");
      req.body = std::move(*body);
    }
    return await(router.handle(req));
  };

  auto list = json::parse(call("GET", "/api/channel/plugins").body)["data"];
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[3]["type"], "matrix");
  EXPECT_EQ(list[3]["is_extension"], true);
  EXPECT_EQ(list[3]["extension_meta"], json::parse(R"({"credentialFields":[{"key":"K"},{"key":7}],
      "configFields":[{"key":"R","default":"d"}],"extensionName":"chat-ext"})"));
  EXPECT_EQ(list[5]["type"], "telegram");
  EXPECT_EQ(list[5]["name"], "Other Telegram");
  EXPECT_EQ(list[5]["is_extension"], true);

  EXPECT_EQ(call("POST", "/api/channel/plugins/disable", R"({"plugin_id":"matrix"})").body,
            R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins"), 0);
  auto refused = call("POST", "/api/channel/plugins/enable", R"({"plugin_id":"matrix","config":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Extension plugin config must be an object"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/channel/plugins/enable", R"({"plugin_id":"matrix","config":{"K":"k","X":1}})").body,
            R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  EXPECT_EQ(count("SELECT count(*) FROM assistant_plugins WHERE id = 'matrix' AND type = 'matrix' AND "
                  "name = 'Matrix Bot' AND status = 'stopped' AND enabled = 1"),
            1);
  auto stored = await(manager_->load_stored_config("matrix"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(write_plugin_config(*stored), R"({"credentials":{"K":"k"},"config":{"R":"d","X":1}})");
  EXPECT_EQ(plugins_->live.load(), 0);
  EXPECT_EQ(call("POST", "/api/channel/plugins/test", R"({"plugin_id":"matrix","token":""})").body,
            R"({"success":true,"data":{"success":true}})");
  list = json::parse(call("GET", "/api/channel/plugins").body)["data"];
  EXPECT_EQ(list[3]["status"], "stopped");
  EXPECT_TRUE(list[3].contains("created_at"));
  EXPECT_EQ(list[3]["is_extension"], true);
}

TEST_F(ChannelRoad, ApprovalAnnouncesTheUser) {
  sql("INSERT INTO assistant_pairing_codes VALUES ('123456', 'p9', 'weixin', NULL, 1, 9999999999999, 'pending')");
  ASSERT_TRUE(await(pairing_->approve_pairing("123456")));
  auto events = bus_->named("channel.user-authorized");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["platform_user_id"], "p9");
  EXPECT_EQ(events[0].data["platform_type"], "weixin");
  EXPECT_FALSE(events[0].data.contains("display_name"));
  EXPECT_EQ(events[0].data["id"].get<std::string>().size(), 36u);
}

}  // namespace
}  // namespace kalvex::channel
