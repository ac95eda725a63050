// The IM channel repository: plugins with partial status updates, users and
// their unique pairs, chat sessions, and pairing codes with their expiry.
#include <algorithm>
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_channels.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

ChannelPluginRow plugin_row(std::string id, std::int64_t created) {
  return ChannelPluginRow{std::move(id), "telegram", "Bot", true, "ENCRYPTED==", "running", 77, created, created};
}

AssistantUserRow im_user(std::string id, std::string platform_user, std::string platform = "lark") {
  return AssistantUserRow{std::move(id), std::move(platform_user), std::move(platform), "Ann", 100, std::nullopt,
                          std::nullopt};
}

AssistantSessionRow chat_session(std::string id, std::string user_id, std::optional<std::string> chat_id) {
  return AssistantSessionRow{std::move(id), std::move(user_id), "acp", std::nullopt, "/w", std::move(chat_id), 10, 10};
}

PairingCodeRow pairing_row(std::string code, std::int64_t requested, std::int64_t expires,
                           std::string status = "pending") {
  return PairingCodeRow{std::move(code), "u1", "telegram", std::nullopt, requested, expires, std::move(status)};
}

class Channels : public StoreTest {
 protected:
  std::shared_ptr<IChannelRepository> repo = std::make_shared<SqliteChannelRepository>(db_);
};

// ---- plugins ------------------------------------------------------------------------------

TEST_F(Channels, PluginsAreStoredAsGivenAndListedOldestFirst) {
  value_of(await(repo->upsert_plugin(plugin_row("p2", 20))));
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  const auto all = value_of(await(repo->get_all_plugins()));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], plugin_row("p1", 10));
  EXPECT_EQ(all[1].id, "p2");
  EXPECT_FALSE(value_of(await(repo->get_plugin("p3"))));
}

TEST_F(Channels, PluginUpsertKeepsCreatedAtAndTakesEverythingElse) {
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  ChannelPluginRow replacement{"p1", "lark", "Lark bot", false, "OTHER==", std::nullopt, std::nullopt, 999, 50};
  value_of(await(repo->upsert_plugin(replacement)));
  replacement.created_at = 10;
  EXPECT_EQ(value_of(await(repo->get_plugin("p1"))), replacement);
}

TEST_F(Channels, PluginStatusUpdateWritesOnlyThePresentFields) {
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  PluginStatusUpdate only_enabled;
  only_enabled.enabled = false;
  value_of(await(repo->update_plugin_status("p1", only_enabled)));
  auto row = *value_of(await(repo->get_plugin("p1")));
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.last_connected, 77);
  EXPECT_GT(row.updated_at, 10);

  PluginStatusUpdate all{"error", 88, true};
  value_of(await(repo->update_plugin_status("p1", all)));
  row = *value_of(await(repo->get_plugin("p1")));
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.last_connected, 88);
  EXPECT_TRUE(row.enabled);

  EXPECT_TRUE(failed_with(await(repo->update_plugin_status("nope", all)), Kind::NotFound, "Plugin 'nope' not found"));
}

TEST_F(Channels, EmptyPluginStatusUpdateTouchesNothing) {
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  value_of(await(repo->update_plugin_status("p1", PluginStatusUpdate{})));
  EXPECT_EQ(value_of(await(repo->get_plugin("p1")))->updated_at, 10);
  db_.close_blocking();  // no statement runs, so a missing id is not detected either
  value_of(await(repo->update_plugin_status("nope", PluginStatusUpdate{})));
}

TEST_F(Channels, DeletePluginReportsAMissingId) {
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  value_of(await(repo->delete_plugin("p1")));
  EXPECT_TRUE(failed_with(await(repo->delete_plugin("p1")), Kind::NotFound, "Plugin 'p1' not found"));
}

// ---- users --------------------------------------------------------------------------------

TEST_F(Channels, UsersAreUniquePerPlatform) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  value_of(await(repo->create_user(im_user("b", "u1", "telegram"))));
  EXPECT_TRUE(failed_with(await(repo->create_user(im_user("c", "u1"))), Kind::Conflict,
                          "User 'u1' on platform 'lark' already exists"));
  // A clash of the id counts too, and names the platform pair of the input.
  EXPECT_TRUE(failed_with(await(repo->create_user(im_user("a", "u9", "dingtalk"))), Kind::Conflict,
                          "User 'u9' on platform 'dingtalk' already exists"));
  EXPECT_EQ(value_of(await(repo->get_user_by_platform("u1", "telegram")))->id, "b");
  EXPECT_FALSE(value_of(await(repo->get_user_by_platform("u1", "weixin"))));
}

TEST_F(Channels, UsersAreListedMostRecentlyAuthorisedFirst) {
  auto older = im_user("a", "u1");
  older.authorized_at = 1;
  auto newer = im_user("b", "u2");
  newer.authorized_at = 2;
  value_of(await(repo->create_user(older)));
  value_of(await(repo->create_user(newer)));
  const auto all = value_of(await(repo->get_all_users()));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], newer);
  EXPECT_EQ(all[1].id, "a");
}

TEST_F(Channels, UserUpdatesAndDeletes) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  value_of(await(repo->update_user_last_active("a", 4242)));
  EXPECT_EQ(value_of(await(repo->get_user_by_platform("u1", "lark")))->last_active, 4242);
  EXPECT_TRUE(failed_with(await(repo->update_user_last_active("zz", 1)), Kind::NotFound, "User 'zz' not found"));

  value_of(await(repo->get_or_create_session("a", "chat", chat_session("s1", "a", "chat"))));
  value_of(await(repo->delete_user("a")));
  EXPECT_FALSE(value_of(await(repo->get_session("s1"))));  // the user's sessions go with it
  EXPECT_TRUE(failed_with(await(repo->delete_user("a")), Kind::NotFound, "User 'a' not found"));
}

// ---- sessions -----------------------------------------------------------------------------

TEST_F(Channels, GetOrCreateSessionFindsTheSessionOfTheChat) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  const auto first = value_of(await(repo->get_or_create_session("a", "chat", chat_session("s1", "a", "chat"))));
  EXPECT_EQ(first, chat_session("s1", "a", "chat"));
  const auto second = value_of(await(repo->get_or_create_session("a", "chat", chat_session("s2", "a", "chat"))));
  EXPECT_EQ(second.id, "s1");
  EXPECT_GT(second.last_activity, 10);
  EXPECT_EQ(second.created_at, 10);
  EXPECT_EQ(value_of(await(repo->get_session("s1"))), second);
  EXPECT_FALSE(value_of(await(repo->get_session("s2"))));
  // Another chat of the same user is another session.
  EXPECT_EQ(value_of(await(repo->get_or_create_session("a", "other", chat_session("s3", "a", "other")))).id, "s3");
}

TEST_F(Channels, SessionWithoutAChatNeverMatches) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  value_of(await(repo->get_or_create_session("a", "", chat_session("s1", "a", std::nullopt))));
  EXPECT_EQ(value_of(await(repo->get_or_create_session("a", "", chat_session("s2", "a", std::nullopt)))).id, "s2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), 2);
}

TEST_F(Channels, SessionsNeedTheirUserAndConversation) {
  EXPECT_TRUE(failed_with(await(repo->get_or_create_session("ghost", "chat", chat_session("s1", "ghost", "chat"))),
                          Kind::Query));
  value_of(await(repo->create_user(im_user("a", "u1"))));
  auto with_conversation = chat_session("s1", "a", "chat");
  with_conversation.conversation_id = "no-such-conversation";
  EXPECT_TRUE(failed_with(await(repo->get_or_create_session("a", "chat", with_conversation)), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), 0);
}

TEST_F(Channels, SessionUpdatesMoveTheActivityOn) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  value_of(await(repo->get_or_create_session("a", "chat", chat_session("s1", "a", "chat"))));
  sql("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('c1', 'system_default_user', 'n', 'acp', 1, 1)");
  value_of(await(repo->update_session_conversation("s1", "c1")));
  auto row = *value_of(await(repo->get_session("s1")));
  EXPECT_EQ(row.conversation_id, "c1");
  EXPECT_GT(row.last_activity, 10);

  value_of(await(repo->update_session_activity("s1", 5)));
  EXPECT_EQ(value_of(await(repo->get_session("s1")))->last_activity, 5);
  value_of(await(repo->update_session_agent_type("s1", "kalvexng")));
  row = *value_of(await(repo->get_session("s1")));
  EXPECT_EQ(row.agent_type, "kalvexng");
  EXPECT_GT(row.last_activity, 5);

  sql("DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_FALSE(value_of(await(repo->get_session("s1")))->conversation_id);

  const std::string missing = "Session 'zz' not found";
  EXPECT_TRUE(failed_with(await(repo->update_session_activity("zz", 1)), Kind::NotFound, missing));
  EXPECT_TRUE(failed_with(await(repo->update_session_conversation("zz", "c1")), Kind::NotFound, missing));
  EXPECT_TRUE(failed_with(await(repo->update_session_agent_type("zz", "acp")), Kind::NotFound, missing));
}

TEST_F(Channels, SessionListAndDeletes) {
  value_of(await(repo->create_user(im_user("a", "u1"))));
  value_of(await(repo->create_user(im_user("b", "u2"))));
  auto s1 = chat_session("s1", "a", "c1");
  auto s2 = chat_session("s2", "a", "c2");
  s2.last_activity = 30;
  auto s3 = chat_session("s3", "b", "c1");
  s3.last_activity = 20;
  for (auto* s : {&s1, &s2, &s3}) value_of(await(repo->get_or_create_session(s->user_id, *s->chat_id, *s)));
  std::vector<std::string> ids;
  for (const auto& s : value_of(await(repo->get_all_sessions()))) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s3", "s1"}));

  value_of(await(repo->delete_session_by_user_chat("a", "c2")));
  value_of(await(repo->delete_session_by_user_chat("a", "c9")));  // nothing to delete: still fine
  EXPECT_FALSE(value_of(await(repo->get_session("s2"))));
  value_of(await(repo->delete_sessions_by_user("a")));
  value_of(await(repo->delete_sessions_by_user("a")));
  EXPECT_EQ(value_of(await(repo->get_all_sessions())).size(), 1u);
}

// ---- pairing codes ------------------------------------------------------------------------

TEST_F(Channels, PairingCodesAreUniqueInAnyState) {
  value_of(await(repo->create_pairing(pairing_row("123456", 1, 100, "rejected"))));
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("123456")))->status, "rejected");  // stored as given
  EXPECT_TRUE(failed_with(await(repo->create_pairing(pairing_row("123456", 2, 200))), Kind::Conflict,
                          "Pairing code '123456' already exists"));
  EXPECT_TRUE(failed_with(await(repo->create_pairing(pairing_row("654321", 2, 200, "used"))), Kind::Query));
}

TEST_F(Channels, PairingStatusUpdates) {
  value_of(await(repo->create_pairing(pairing_row("111111", 1, 100))));
  value_of(await(repo->update_pairing_status("111111", "approved")));
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("111111")))->status, "approved");
  value_of(await(repo->update_pairing_status("111111", "pending")));  // any state from any state
  EXPECT_TRUE(failed_with(await(repo->update_pairing_status("111111", "used")), Kind::Query));
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("111111")))->status, "pending");
  EXPECT_TRUE(failed_with(await(repo->update_pairing_status("999999", "approved")), Kind::NotFound,
                          "Pairing code '999999' not found"));
}

TEST_F(Channels, ExpiredPairingsAreMarkedUpToAndIncludingNow) {
  value_of(await(repo->create_pairing(pairing_row("a", 1, 99))));
  value_of(await(repo->create_pairing(pairing_row("b", 3, 100))));
  value_of(await(repo->create_pairing(pairing_row("c", 2, 101))));
  value_of(await(repo->create_pairing(pairing_row("d", 4, 50, "approved"))));
  value_of(await(repo->create_pairing(pairing_row("e", 5, 50, "rejected"))));

  std::vector<std::string> pending;
  for (const auto& p : value_of(await(repo->get_pending_pairings()))) pending.push_back(p.code);
  EXPECT_EQ(pending, (std::vector<std::string>{"b", "c", "a"}));  // newest request first, expiry ignored

  EXPECT_EQ(value_of(await(repo->cleanup_expired_pairings(100))), 2u);
  EXPECT_EQ(value_of(await(repo->cleanup_expired_pairings(100))), 0u);
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("b")))->status, "expired");
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("c")))->status, "pending");
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("d")))->status, "approved");
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("e")))->status, "rejected");
}

// A user's new code expires that user's pending codes only (not those of the
// same id on another platform, not decided ones), in the same transaction: a
// clash on the code leaves everything as it was.
TEST_F(Channels, ReplacingAUsersPairingExpiresOnlyItsPendingCodes) {
  value_of(await(repo->create_pairing(pairing_row("a", 1, 99))));
  value_of(await(repo->create_pairing(pairing_row("b", 2, 99))));
  value_of(await(repo->create_pairing(pairing_row("c", 3, 99, "approved"))));
  auto other_platform = pairing_row("d", 4, 99);
  other_platform.platform_type = "lark";
  value_of(await(repo->create_pairing(other_platform)));
  auto other_user = pairing_row("e", 5, 99);
  other_user.platform_user_id = "u2";
  value_of(await(repo->create_pairing(other_user)));

  std::vector<std::string> expired;
  for (const auto& r : value_of(await(repo->replace_user_pairing(pairing_row("f", 6, 99))))) expired.push_back(r.code);
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> pending;
  for (const auto& p : value_of(await(repo->get_pending_pairings()))) pending.push_back(p.code);
  EXPECT_EQ(pending, (std::vector<std::string>{"f", "e", "d"}));
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("c")))->status, "approved");
  // The user's one pending code, found by the user.
  EXPECT_EQ(value_of(await(repo->get_user_pending_pairing("u1", "telegram")))->code, "f");
  EXPECT_EQ(value_of(await(repo->get_user_pending_pairing("u1", "lark")))->code, "d");
  EXPECT_FALSE(value_of(await(repo->get_user_pending_pairing("u3", "telegram"))));

  EXPECT_TRUE(failed_with(await(repo->replace_user_pairing(pairing_row("e", 7, 99))), Kind::Conflict,
                          "Pairing code 'e' already exists"));
  EXPECT_EQ(value_of(await(repo->get_pairing_by_code("f")))->status, "pending");
}

InboundUpdateRow inbound_row(std::string platform, std::string key, std::string message, std::int64_t at) {
  InboundUpdateRow r;
  r.platform = std::move(platform);
  r.update_key = std::move(key);
  r.message = std::move(message);
  r.received_at = at;
  return r;
}

// Inbound updates: one row per platform and key, the unhandled ones paged per
// platform in the order they came, handled ones forgotten only once older than
// the cut, unhandled ones only by their expiry.
TEST_F(Channels, InboundUpdatesAreKeptOncePerKeyUntilHandledAndPruned) {
  auto row = [](std::string platform, std::string key, std::int64_t at) {
    return inbound_row(std::move(platform), key, R"({"m":")" + key + R"("})", at);
  };
  auto keys = [&](std::string platform, std::int64_t after, std::int64_t limit) {
    std::vector<std::string> out;
    for (auto& k : value_of(await(repo->get_unhandled_inbound_updates(platform, after, limit))))
      out.push_back(k.update.update_key + "@" + std::to_string(k.seq) + "x" + std::to_string(k.hand_ons));
    return out;
  };
  EXPECT_TRUE(value_of(await(repo->record_inbound_update(row("telegram", "9", 30)))));
  EXPECT_TRUE(value_of(await(repo->record_inbound_update(row("telegram", "7", 10)))));
  EXPECT_TRUE(value_of(await(repo->record_inbound_update(row("lark", "9", 20)))));
  EXPECT_TRUE(value_of(await(repo->record_inbound_update(row("telegram", "b2:9", 25)))));
  EXPECT_FALSE(value_of(await(repo->record_inbound_update(row("telegram", "9", 40)))));
  value_of(await(repo->mark_inbound_update_handled("telegram", "9", 50)));
  EXPECT_FALSE(value_of(await(repo->record_inbound_update(row("telegram", "9", 60)))));

  auto unhandled = value_of(await(repo->get_unhandled_inbound_updates("telegram", 0, 10)));
  ASSERT_EQ(unhandled.size(), 2u);
  EXPECT_EQ(unhandled[0].update, row("telegram", "7", 10));
  EXPECT_EQ(keys("telegram", 0, 10), (std::vector<std::string>{"7@2x0", "b2:9@4x0"}));
  EXPECT_EQ(keys("telegram", 0, 1), (std::vector<std::string>{"7@2x0"}));
  EXPECT_EQ(keys("telegram", 2, 10), (std::vector<std::string>{"b2:9@4x0"}));
  EXPECT_EQ(keys("lark", 0, 10), (std::vector<std::string>{"9@3x0"}));

  // A road's writes: counts added (open roads never below 0), states and ids
  // set, nothing else touched; an unknown key writes nothing.
  value_of(await(repo->change_inbound_update("telegram", "7", InboundUpdateChange::counts(1, 1))));
  value_of(await(repo->change_inbound_update("telegram", "7", InboundUpdateChange::counts(1, 1))));
  value_of(await(repo->change_inbound_update("telegram", "b2:9", InboundUpdateChange::counts(-1))));
  value_of(await(repo->change_inbound_update("telegram", "nothing", InboundUpdateChange::counts(1))));
  auto handed = InboundUpdateChange::counts(-1);
  handed.state = "handed";
  handed.message_id = "m7";
  handed.conversation_id = "c7";
  value_of(await(repo->change_inbound_update("telegram", "7", handed)));
  unhandled = value_of(await(repo->get_unhandled_inbound_updates("telegram", 0, 10)));
  ASSERT_EQ(unhandled.size(), 2u);
  EXPECT_EQ(unhandled[0].hand_ons, 2);
  EXPECT_EQ(unhandled[0].open_roads, 1);
  EXPECT_EQ(unhandled[0].update.state, "handed");
  EXPECT_EQ(unhandled[0].update.message_id, std::optional<std::string>("m7"));
  EXPECT_EQ(unhandled[0].update.conversation_id, std::optional<std::string>("c7"));
  EXPECT_EQ(unhandled[1].open_roads, 0);
  EXPECT_EQ(unhandled[1].update.state, "received");
  EXPECT_EQ(keys("telegram", 0, 10), (std::vector<std::string>{"7@2x2", "b2:9@4x0"}));

  EXPECT_EQ(value_of(await(repo->prune_inbound_updates(50))), 0u);
  EXPECT_EQ(value_of(await(repo->prune_inbound_updates(51))), 1u);
  EXPECT_TRUE(value_of(await(repo->record_inbound_update(row("telegram", "9", 70)))));
  EXPECT_EQ(keys("telegram", 0, 10).size(), 3u);

  // Only what a hand-on tried expires, per platform: "7" (tried, old) goes,
  // "b2:9" (never tried, old) and lark's "9" stay.
  EXPECT_EQ(value_of(await(repo->expire_inbound_updates("lark", 100))), 0u);
  EXPECT_EQ(value_of(await(repo->expire_inbound_updates("telegram", 100))), 1u);
  EXPECT_EQ(keys("telegram", 0, 10), (std::vector<std::string>{"b2:9@4x0", "9@5x0"}));
  EXPECT_EQ(keys("lark", 0, 10), (std::vector<std::string>{"9@3x0"}));
}

// A key naming its bot counts as seen when the platform's bare key of the same
// update was kept within the resend window (kept before keys named their bot).
TEST_F(Channels, ABareKeyWithinTheWindowCountsAsSeen) {
  auto row = [](std::string key, std::int64_t at) {
    auto r = inbound_row("telegram", std::move(key), "{}", at);
    r.bot = "b1";
    return r;
  };
  value_of(await(repo->record_inbound_update(inbound_row("telegram", "41", "{}", 100))));
  struct Case {
    std::string key;
    std::string bare;
    std::int64_t since;
    bool stored;
  };
  const Case cases[] = {
      {"b1:41", "41", 100, false},  // kept bare within the window: seen
      {"b1:41", "41", 101, true},   // the bare row is older than the window
      {"b1:42", "42", 0, true},     // no bare row of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.since));
    EXPECT_EQ(value_of(await(repo->record_inbound_update(row(c.key, 200), c.bare, c.since))), c.stored);
  }
  auto kept = value_of(await(repo->get_unhandled_inbound_updates("telegram", 0, 10)));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].update.bot, std::optional<std::string>("b1"));
  EXPECT_EQ(kept[0].update.bot, std::nullopt);
}

TEST_F(Channels, ReadsAreStrictAboutStorageClasses) {
  value_of(await(repo->upsert_plugin(plugin_row("p1", 10))));
  sql("UPDATE assistant_plugins SET last_connected = 'yesterday'");
  EXPECT_TRUE(failed_with(await(repo->get_all_plugins()), Kind::Query));
}

}  // namespace
}  // namespace kalvex::db
