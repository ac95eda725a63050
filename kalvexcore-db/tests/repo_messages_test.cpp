// The message half of the conversation repository: keyset pages and the
// anchor window, the merge of upsert_message, partial updates, stale stream
// records, search, and conversation artifacts.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "repo_conversation_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Ids = std::vector<std::string>;
using PageKind = MessagePageDirection::Kind;

std::string mid(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "m%02d", i);
  return buf;
}

// ---- pages ------------------------------------------------------------------------

// Twelve visible messages m00..m11 whose times come in pairs (m00 and m01 at
// 0, m02 and m03 at 1, ...), so that the id decides inside each pair. Artifact
// records in the message table sit before, between and after them and must
// never show or count; m04 is hidden and shows like any other.
class MessagePageTest : public ConversationRepoFixture {
 protected:
  void SetUp() override {
    add(conversation("c", 1));
    add(conversation("other", 1));
    for (int i = 0; i < 12; ++i) {
      auto m = message(mid(i), "c", i / 2);
      m.hidden = i == 4;
      add(m);
    }
    add(message("x-first", "c", -1, "cron_trigger"));
    add(message("x-middle", "c", 3, "skill_suggest"));
    add(message("x-last", "c", 100, "cron_trigger"));
    add(message("o1", "other", 50));
  }
  MessagePageCursor at(int i) { return {mid(i), i / 2}; }
};

struct PageCase {
  const char* name;
  PageKind kind;
  int index;  // cursor or anchor message; unused for Latest
  std::uint32_t limit;
  Ids expected;
  bool more_before;
  bool more_after;
};

TEST_F(MessagePageTest, PageWindows) {
  const std::vector<PageCase> cases = {
      {"latest, short", PageKind::Latest, 0, 3, {"m09", "m10", "m11"}, true, false},
      {"latest, all fit",
       PageKind::Latest,
       0,
       20,
       {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11"},
       false,
       false},
      {"latest, limit 0 counts as 1", PageKind::Latest, 0, 0, {"m11"}, true, false},
      // Pages that end exactly at the first or last visible message: the
      // artifact records beyond them do not count as more.
      {"latest, exactly all",
       PageKind::Latest,
       0,
       12,
       {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11"},
       false,
       false},
      {"latest, all but the first",
       PageKind::Latest,
       0,
       11,
       {"m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11"},
       true,
       false},
      {"before, exactly the rest", PageKind::Before, 5, 5, {"m00", "m01", "m02", "m03", "m04"}, false, true},
      {"after, exactly the rest", PageKind::After, 6, 5, {"m07", "m08", "m09", "m10", "m11"}, true, false},
      {"before, inside a tie", PageKind::Before, 3, 2, {"m01", "m02"}, true, true},
      {"before, runs out", PageKind::Before, 1, 5, {"m00"}, false, true},
      {"before the first", PageKind::Before, 0, 5, {}, false, false},
      {"after, runs out", PageKind::After, 9, 5, {"m10", "m11"}, true, false},
      {"after, inside a tie", PageKind::After, 4, 2, {"m05", "m06"}, true, true},
      {"after the last", PageKind::After, 11, 5, {}, false, false},
      {"anchor, odd limit centred", PageKind::Anchor, 5, 5, {"m03", "m04", "m05", "m06", "m07"}, true, true},
      {"anchor, even limit leans newer", PageKind::Anchor, 5, 4, {"m04", "m05", "m06", "m07"}, true, true},
      {"anchor, short newer side", PageKind::Anchor, 10, 5, {"m07", "m08", "m09", "m10", "m11"}, true, false},
      {"anchor, short older side", PageKind::Anchor, 1, 5, {"m00", "m01", "m02", "m03", "m04"}, false, true},
      {"anchor alone", PageKind::Anchor, 5, 1, {"m05"}, true, true},
      {"anchor, limit 0 counts as 1", PageKind::Anchor, 7, 0, {"m07"}, true, true},
      {"anchor at the end", PageKind::Anchor, 11, 2, {"m10", "m11"}, true, false},
      {"anchor, window wider than the conversation",
       PageKind::Anchor,
       0,
       30,
       {"m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePageRequest req;
    req.limit = c.limit;
    switch (c.kind) {
      case PageKind::Latest:
        req.direction = MessagePageDirection::latest();
        break;
      case PageKind::Before:
        req.direction = MessagePageDirection::before(at(c.index));
        break;
      case PageKind::After:
        req.direction = MessagePageDirection::after(at(c.index));
        break;
      case PageKind::Anchor:
        req.direction = MessagePageDirection::anchor(mid(c.index));
        break;
    }
    auto page = await(repo->list_messages_page("c", req));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->messages), c.expected);
    EXPECT_EQ(page->has_more_before, c.more_before);
    EXPECT_EQ(page->has_more_after, c.more_after);
  }
}

TEST_F(MessagePageTest, AnchorsMustBeVisibleMessagesOfTheConversation) {
  for (const char* id : {"x-middle", "o1", "missing"}) {
    SCOPED_TRACE(id);
    MessagePageRequest req{MessagePageDirection::anchor(id), 5};
    EXPECT_DB_ERROR(await(repo->list_messages_page("c", req)), NotFound, "Message '" + std::string(id) + "' not found");
  }
  EXPECT_FALSE(await(repo->get_message("c", "x-middle")).value());
  EXPECT_FALSE(await(repo->get_message("c", "o1")).value());
  EXPECT_TRUE(await(repo->get_message("c", "m04")).value()->hidden);
}

// Walking a long conversation with many equal times in either direction
// visits every visible message exactly once, in order.
TEST_F(ConversationRepoFixture, CursorWalksNeitherRepeatNorSkipMessages) {
  add(conversation("c", 1));
  Ids all;
  for (int i = 0; i < 53; ++i) {
    add(message(mid(i), "c", i / 5));
    all.push_back(mid(i));
    if (i % 7 == 0) add(message("x" + mid(i), "c", i / 5, "skill_suggest"));
  }
  Ids backwards;
  MessagePageRequest req{MessagePageDirection::latest(), 7};
  for (;;) {
    auto page = await(repo->list_messages_page("c", req)).value();
    const Ids ids = ids_of(page.messages);
    backwards.insert(backwards.begin(), ids.begin(), ids.end());
    if (!page.has_more_before) break;
    req.direction = MessagePageDirection::before(MessagePageCursor::from(page.messages.front()));
  }
  EXPECT_EQ(backwards, all);

  Ids forwards;
  req = {MessagePageDirection::anchor(mid(0)), 4};
  for (;;) {
    auto page = await(repo->list_messages_page("c", req)).value();
    for (const auto& m : page.messages) forwards.push_back(m.id);
    if (!page.has_more_after) break;
    req.direction = MessagePageDirection::after(MessagePageCursor::from(page.messages.back()));
  }
  EXPECT_EQ(forwards, all);
}

// Equal times whose rows were stored in no particular id order: the id
// alone orders them, including where a page boundary cuts through a group.
// Every page of every kind must be the matching slice of the full order.
TEST_F(ConversationRepoFixture, EqualTimesStoredOutOfIdOrderStillPageById) {
  add(conversation("c", 1));
  // Groups of 1, 4, 2, 5, 1, 3 and 4 equal times, each group inserted in a
  // shuffled order, plus hidden artifacts in the middle of two groups.
  const std::vector<std::vector<int>> groups = {{0}, {3, 1, 4, 2}, {6, 5}, {9, 7, 11, 8, 10}, {12}, {14, 15, 13},
                                                {19, 16, 18, 17}};
  Ids all;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (int i : groups[g]) add(message(mid(i), "c", static_cast<std::int64_t>(g)));
    if (g == 1 || g == 3) add(message("x" + std::to_string(g), "c", static_cast<std::int64_t>(g), "cron_trigger"));
  }
  for (int i = 0; i < 20; ++i) all.push_back(mid(i));
  const auto slice = [&](std::size_t from, std::size_t to) { return Ids(all.begin() + from, all.begin() + to); };
  const auto time_of = [&](int i) {
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (std::find(groups[g].begin(), groups[g].end(), i) != groups[g].end()) return static_cast<std::int64_t>(g);
    return std::int64_t{-1};
  };
  for (std::uint32_t limit : {1u, 2u, 3u, 4u, 6u, 19u, 20u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto latest = await(repo->list_messages_page("c", {MessagePageDirection::latest(), limit})).value();
    EXPECT_EQ(ids_of(latest.messages), slice(20 - std::min(limit, 20u), 20));
    EXPECT_EQ(latest.has_more_before, limit < 20);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE("cursor " + mid(i));
      const MessagePageCursor at{mid(i), time_of(i)};
      const std::size_t n = limit;
      const std::size_t idx = static_cast<std::size_t>(i);
      auto before = await(repo->list_messages_page("c", {MessagePageDirection::before(at), limit})).value();
      EXPECT_EQ(ids_of(before.messages), slice(idx - std::min(idx, n), idx));
      EXPECT_EQ(before.has_more_before, idx > n);
      auto after = await(repo->list_messages_page("c", {MessagePageDirection::after(at), limit})).value();
      EXPECT_EQ(ids_of(after.messages), slice(idx + 1, std::min<std::size_t>(20, idx + 1 + n)));
      EXPECT_EQ(after.has_more_after, idx + 1 + n < 20);
      auto anchor = await(repo->list_messages_page("c", {MessagePageDirection::anchor(mid(i)), limit})).value();
      const Ids window = ids_of(anchor.messages);
      ASSERT_FALSE(window.empty());
      const auto first = static_cast<std::size_t>(std::find(all.begin(), all.end(), window.front()) - all.begin());
      EXPECT_EQ(window, slice(first, std::min<std::size_t>(20, first + window.size())));
      EXPECT_EQ(window.size(), std::min<std::size_t>(20, n));
      EXPECT_NE(std::find(window.begin(), window.end(), mid(i)), window.end());
    }
  }
}

TEST_F(MessagePageTest, OwnedPageIsThePageOnlyForTheOwner) {
  // The latest page is read with its owner check in one statement, the
  // others inside a transaction: both give the page of the plain read.
  const std::vector<MessagePageRequest> requests{
      {MessagePageDirection::latest(), 1},        {MessagePageDirection::latest(), 3},
      {MessagePageDirection::latest(), 200},      {MessagePageDirection::before(at(6)), 3},
      {MessagePageDirection::after(at(6)), 3},    {MessagePageDirection::anchor(mid(6)), 3},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(static_cast<int>(req.direction.kind) * 1000 + static_cast<int>(req.limit));
    auto owned = await(repo->list_owned_messages_page("system_default_user", "c", req)).value();
    ASSERT_TRUE(owned);
    auto plain = await(repo->list_messages_page("c", req)).value();
    EXPECT_EQ(owned->messages, plain.messages);
    EXPECT_EQ(owned->has_more_before, plain.has_more_before);
    EXPECT_EQ(owned->has_more_after, plain.has_more_after);
    EXPECT_FALSE(await(repo->list_owned_messages_page("someone_else", "c", req)).value());
    EXPECT_FALSE(await(repo->list_owned_messages_page("system_default_user", "missing", req)).value());
  }
  // An owned conversation without visible messages is an empty page, not a
  // missing one.
  add(conversation("quiet", 1));
  add(message("q-hidden", "quiet", 1, "cron_trigger"));
  auto quiet = await(repo->list_owned_messages_page("system_default_user", "quiet",
                                                    {MessagePageDirection::latest(), 3}))
                   .value();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->messages.empty());
  EXPECT_FALSE(quiet->has_more_before);
  EXPECT_FALSE(quiet->has_more_after);
  // A fault of the page itself stays a fault.
  const MessagePageRequest anchor{MessagePageDirection::anchor("nope"), 3};
  EXPECT_DB_ERROR(await(repo->list_owned_messages_page("system_default_user", "c", anchor)), NotFound,
                  "Message 'nope' not found");
}

// Pages decode their rows by column position, found once per statement;
// a single message is decoded by column name. A badly stored row must read
// alike either way: the same fault, or the same row.
TEST_F(ConversationRepoFixture, PageRowsDecodeAsTheSingleMessageDoes) {
  struct Case {
    const char* name;
    const char* columns;  // msg_id, content, position, hidden, created_at as SQL
  };
  const std::vector<Case> cases{
      {"nulls", "NULL, '{}', NULL, 0, 5"},
      {"integer msg_id", "7, '{}', 'left', 0, 5"},
      {"content not UTF-8", "'m', CAST(X'7BFF7D' AS TEXT), 'left', 0, 5"},
      {"content a blob", "'m', X'7B7D', 'left', 0, 5"},
      {"hidden as text", "'m', '{}', 'left', 'yes', 5"},
      {"hidden set", "'m', '{}', 'left', 2, 5"},
      {"time a real", "'m', '{}', 'left', 0, 5.5"},
  };
  add(conversation("c", 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*t.raw(), "DELETE FROM messages");
    exec(*t.raw(), std::string("INSERT INTO messages (id, conversation_id, type, status, msg_id, content, position, "
                               "hidden, created_at) VALUES ('x', 'c', 'text', 'finish', ") +
                       c.columns + ")");
    auto single = await(repo->get_message("c", "x"));
    auto page = await(repo->list_owned_messages_page("system_default_user", "c", {MessagePageDirection::latest(), 5}));
    ASSERT_EQ(single.has_value(), page.has_value());
    if (!single) {
      EXPECT_EQ(page.error().message(), single.error().message());
      continue;
    }
    ASSERT_TRUE(*single && *page);
    ASSERT_EQ((*page)->messages.size(), 1u);
    EXPECT_EQ((*page)->messages.front(), **single);
  }
}

TEST_F(ConversationRepoFixture, AnEmptyConversationGivesAnEmptyPageWithoutFlags) {
  add(conversation("c", 1));
  auto page = await(repo->list_messages_page("c", {MessagePageDirection::latest(), 10})).value();
  EXPECT_TRUE(page.messages.empty());
  EXPECT_FALSE(page.has_more_before || page.has_more_after);
}

// ---- the merge of upsert_message ------------------------------------------------------

class MessageUpsertTest : public ConversationRepoFixture {
 protected:
  void SetUp() override { add(conversation("c", 1)); }
  MessageRow stored(const std::string& id) {
    auto raw = t.raw();
    auto st = raw->prepare("SELECT * FROM messages WHERE id = ?");
    st->bind(1, id);
    return st->fetch_optional<MessageRow>().value().value();
  }
  void upsert(MessageRow m) {
    auto r = await(repo->upsert_message(std::move(m)));
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(MessageUpsertTest, ALateWorkUpdateMergesContentButKeepsTheFinalStatus) {
  auto m = message("m", "c", 10, "text", R"({"status":"finish","text":"done","meta":{"a":1}})");
  upsert(m);
  auto late = message("m", "c", 12, "text", R"({"status":"running","text":"done!","meta":{"b":2}})");
  late.status = "work";
  upsert(late);
  auto s = stored("m");
  EXPECT_EQ(s.status, "finish");
  EXPECT_EQ(json::parse(s.content), json::parse(R"({"status":"finish","text":"done!","meta":{"a":1,"b":2}})"));
  EXPECT_EQ(s.created_at, 10);
}

TEST_F(MessageUpsertTest, ToolCallsKeepTheStatusInsideTheirUpdate) {
  auto m = message("t", "c", 10, "acp_tool_call", R"({"update":{"status":"completed","title":"ls"}})");
  m.status = "error";
  upsert(m);
  auto late = message("t", "c", 10, "acp_tool_call", R"({"update":{"status":"in_progress","output":"x"}})");
  late.status = "work";
  upsert(late);
  auto s = stored("t");
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(json::parse(s.content), json::parse(R"({"update":{"status":"completed","title":"ls","output":"x"}})"));
}

TEST_F(MessageUpsertTest, AStoredContentWithoutStatusGetsNullAfterALateWorkUpdate) {
  upsert(message("m", "c", 10, "text", R"({"text":"a"})"));
  auto late = message("m", "c", 10, "text", R"({"status":"running"})");
  late.status = "work";
  upsert(late);
  EXPECT_EQ(json::parse(stored("m").content), json::parse(R"({"text":"a","status":null})"));
}

TEST_F(MessageUpsertTest, OtherwiseTheIncomingStatusWinsAndNullMembersRemoveKeys) {
  auto m = message("m", "c", 10, "text", R"({"status":"running","text":"a","tmp":1})");
  m.status = "work";
  upsert(m);
  auto done = message("m", "c", 11, "text", R"({"status":"finish","tmp":null})");
  done.status = "finish";
  upsert(done);
  auto s = stored("m");
  EXPECT_EQ(s.status, "finish");
  EXPECT_EQ(json::parse(s.content), json::parse(R"({"status":"finish","text":"a"})"));

  auto cleared = message("m", "c", 11, "text", "{}");
  cleared.status.reset();
  upsert(cleared);
  EXPECT_FALSE(stored("m").status);
}

TEST_F(MessageUpsertTest, ThePositionIsKeptTheEarliestTimeWinsAndHiddenFollowsTheUpdate) {
  auto m = message("m", "c", 10);
  m.position.reset();
  m.msg_id = "stream-1";
  upsert(m);
  auto second = message("m", "c", 5);
  second.position = "right";
  second.hidden = true;
  second.type = "thinking";
  second.msg_id = "stream-2";
  upsert(second);
  auto third = message("m", "c", 20);
  third.position = "left";
  upsert(third);
  auto s = stored("m");
  EXPECT_EQ(s.position, "right");
  EXPECT_EQ(s.created_at, 5);
  EXPECT_FALSE(s.hidden);
  EXPECT_EQ(s.type, "text");
  EXPECT_EQ(s.msg_id, "stream-1");
}

TEST_F(MessageUpsertTest, ContentThatIsNotJsonFailsOnlyWhenItMeetsAStoredRow) {
  ASSERT_TRUE(await(repo->upsert_message(message("m", "c", 1, "text", "not json"))));
  EXPECT_QUERY_ERROR(await(repo->upsert_message(message("m", "c", 1, "text", R"({"a":1})"))));
  EXPECT_EQ(stored("m").content, "not json");
}

TEST_F(MessageUpsertTest, ConcurrentWritersOfOneMessageAreMergedNeverLost) {
  upsert(message("m", "c", 1, "text", "{}"));
  boost::asio::io_context ioc;
  int failures = 0;
  run_coroutine(ioc, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 24; ++i) {
      auto m = message("m", "c", 1, "text", R"({"k)" + std::to_string(i) + R"(":true})");
      boost::asio::co_spawn(ioc, repo->upsert_message(std::move(m)),
                            [&](std::exception_ptr, std::expected<void, DbError> r) { failures += r ? 0 : 1; });
    }
    co_return;
  }());
  EXPECT_EQ(failures, 0);
  auto content = json::parse(stored("m").content);
  EXPECT_EQ(content.size(), 24u) << content.dump();
}

TEST_F(MessageUpsertTest, InsertRefusesExistingIdsAndValuesOutsideTheChecks) {
  ASSERT_TRUE(await(repo->insert_message(message("m", "c", 1))));
  auto top = message("p", "c", 1);
  top.position = "top";
  auto bad_status = message("s", "c", 1);
  bad_status.status = "done";
  const std::vector<std::pair<const char*, MessageRow>> cases = {
      {"existing id", message("m", "c", 2)},
      {"position", top},
      {"status", bad_status},
      {"conversation that does not exist", message("n", "ghost", 1)},
  };
  for (const auto& [name, row] : cases) {
    SCOPED_TRACE(name);
    EXPECT_QUERY_ERROR(await(repo->insert_message(row)));
  }
  auto open = message("n", "c", 1);
  open.position.reset();
  open.status.reset();
  EXPECT_TRUE(await(repo->insert_message(open)));
}

// ---- the conversation-scoped forms ---------------------------------------------------------

TEST_F(MessageUpsertTest, ScopedUpsertNeverMergesIntoAnotherConversationsRow) {
  add(conversation("d", 1));
  auto theirs = message("call-1", "d", 10, "tool_call", R"({"call_id":"call-1","output":"theirs"})");
  theirs.msg_id = "call-1";
  theirs.status = "finish";
  upsert(theirs);

  // The same call id reported in conversation c: stored beside, not merged.
  auto mine = message("call-1", "c", 20, "tool_call", R"({"call_id":"call-1","status":"running"})");
  mine.msg_id = "call-1";
  mine.status = "work";
  auto first = await(repo->upsert_message_in(mine));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, scoped_message_id("c", "call-1"));
  EXPECT_EQ(*first, "c:call-1");
  // A later report of c's call merges into c's row.
  auto done = message("call-1", "c", 30, "tool_call", R"({"status":"completed","output":"mine"})");
  done.msg_id = "call-1";
  auto second = await(repo->upsert_message_in(done));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "c:call-1");

  const auto d_row = stored("call-1");
  EXPECT_EQ(d_row.conversation_id, "d");
  EXPECT_EQ(json::parse(d_row.content), json::parse(R"({"call_id":"call-1","output":"theirs"})"));
  const auto c_row = stored("c:call-1");
  EXPECT_EQ(c_row.conversation_id, "c");
  EXPECT_EQ(c_row.msg_id, "call-1");
  EXPECT_EQ(c_row.status, "finish");
  EXPECT_EQ(c_row.created_at, 20);
  EXPECT_EQ(json::parse(c_row.content),
            json::parse(R"({"call_id":"call-1","status":"completed","output":"mine"})"));

  // In its own conversation the id is used as given and merged as upsert_message does.
  auto own = message("call-2", "c", 5, "tool_call", R"({"a":1})");
  EXPECT_EQ(await(repo->upsert_message_in(own)).value(), "call-2");
  own.content = R"({"b":2})";
  EXPECT_EQ(await(repo->upsert_message_in(own)).value(), "call-2");
  EXPECT_EQ(json::parse(stored("call-2").content), json::parse(R"({"a":1,"b":2})"));
}

TEST_F(ConversationRepoFixture, ScopedUpdateChangesOnlyTheConversationsOwnRow) {
  add(conversation("c", 1));
  add(conversation("d", 1));
  add(message("m", "d", 1, "text", R"({"content":"theirs"})"));
  MessageRowUpdate u;
  u.content = R"({"content":"mine"})";
  u.status = Patch<std::string>::set("work");
  EXPECT_DB_ERROR(await(repo->update_message_in("c", "m", u)), NotFound, "Message 'm' not found");
  EXPECT_EQ(await(repo->get_message("d", "m")).value()->content, R"({"content":"theirs"})");
  ASSERT_TRUE(await(repo->update_message_in("d", "m", u)));
  const auto s = await(repo->get_message("d", "m")).value().value();
  EXPECT_EQ(s.content, R"({"content":"mine"})");
  EXPECT_EQ(s.status, "work");
  EXPECT_TRUE(await(repo->update_message_in("c", "ghost", {})));  // nothing to write
}

// ---- partial update and lookups -------------------------------------------------------------

TEST_F(ConversationRepoFixture, UpdateMessageWritesPresentMembersByIdInAnyConversation) {
  add(conversation("c", 1));
  add(message("m", "c", 1));
  MessageRowUpdate u;
  u.content = R"({"x":1})";
  u.status = Patch<std::string>::clear();
  u.hidden = true;
  ASSERT_TRUE(await(repo->update_message("m", u)));
  auto s = await(repo->get_message("c", "m")).value().value();
  EXPECT_EQ(s.content, R"({"x":1})");
  EXPECT_FALSE(s.status);
  EXPECT_TRUE(s.hidden);

  MessageRowUpdate status;
  status.status = Patch<std::string>::set("error");
  ASSERT_TRUE(await(repo->update_message("m", status)));
  s = await(repo->get_message("c", "m")).value().value();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.content, R"({"x":1})");

  EXPECT_DB_ERROR(await(repo->update_message("ghost", status)), NotFound, "Message 'ghost' not found");
  t.db.close_blocking();
  EXPECT_TRUE(await(repo->update_message("ghost", {})));  // nothing to write, no statement
}

TEST_F(ConversationRepoFixture, StreamIdLookupMatchesConversationStreamIdAndType) {
  add(conversation("c", 1));
  auto m = message("m", "c", 1, "thinking");
  m.msg_id = "s1";
  add(m);
  EXPECT_EQ(await(repo->get_message_by_msg_id("c", "s1", "thinking")).value()->id, "m");
  EXPECT_FALSE(await(repo->get_message_by_msg_id("c", "s1", "text")).value());
  EXPECT_FALSE(await(repo->get_message_by_msg_id("other", "s1", "thinking")).value());
}

TEST_F(ConversationRepoFixture, StaleRuntimeMessagesAreUnfinishedLeftTextThinkingOrToolRowsOfLiveConversations) {
  add(conversation("c", 1));
  auto make = [&](std::string id, std::int64_t at, std::string type, std::optional<std::string> position,
                  std::optional<std::string> status) {
    auto m = message(std::move(id), "c", at, std::move(type));
    m.position = std::move(position);
    m.status = std::move(status);
    add(m);
  };
  make("work-text", 3, "text", "left", "work");
  make("pending-thinking", 1, "thinking", "left", "pending");
  make("finished", 2, "text", "left", "finish");
  make("right-side", 2, "text", "right", "work");
  make("tool", 2, "tool_call", "left", "work");
  make("acp-tool", 4, "acp_tool_call", "left", "pending");
  make("group", 5, "tool_group", "left", "work");
  make("failed-tool", 2, "tool_call", "left", "error");
  make("tips", 2, "tips", "left", "work");
  make("no-position", 2, "text", std::nullopt, "work");
  // A message whose conversation is gone (written with foreign keys off).
  exec(*t.raw(),
       "INSERT INTO messages (id, conversation_id, type, position, status, created_at) "
       "VALUES ('orphan', 'gone', 'text', 'left', 'work', 0)");
  EXPECT_EQ(ids_of(await(repo->list_stale_runtime_messages()).value()),
            (Ids{"pending-thinking", "tool", "work-text", "acp-tool", "group"}));
}

TEST_F(ConversationRepoFixture, LegacyCronTriggerMessagesComeOldestFirst) {
  add(conversation("c", 1));
  add(message("b", "c", 2, "cron_trigger"));
  add(message("a", "c", 2, "cron_trigger"));
  add(message("z", "c", 1, "cron_trigger"));
  add(message("t", "c", 0, "text"));
  EXPECT_EQ(ids_of(await(repo->list_legacy_cron_trigger_messages("c")).value()), (Ids{"z", "a", "b"}));
  ASSERT_TRUE(await(repo->delete_messages_by_conversation("c")));
  EXPECT_TRUE(await(repo->list_legacy_cron_trigger_messages("c")).value().empty());
  EXPECT_TRUE(await(repo->delete_messages_by_conversation("c")));
}

// ---- search -------------------------------------------------------------------------------------

class MessageSearchTest : public ConversationRepoFixture {
 protected:
  void SetUp() override {
    add_user("u2");
    auto c = conversation("c", 7, R"({"workspace":"/w"})");
    c.model = R"({"model":"m"})";
    c.pinned = true;
    c.pinned_at = 6;
    add(c);
    add(conversation("theirs", 1, "{}", "u2"));
    for (int i = 0; i < 30; ++i)
      add(message(mid(i), "c", i, "text", R"({"text":"needle )" + std::to_string(i) + "\"}"));
    add(message("pct", "c", 100, "text", R"({"text":"500 items"})"));
    add(message("upper", "c", 101, "tips", R"({"text":"NEEDLE"})"));
    add(message("art", "c", 102, "cron_trigger", R"({"cronJobId":"j"})"));
    add(message("foreign", "theirs", 200, "text", R"({"text":"needle"})"));
  }
  std::vector<std::string> hit_ids(const MessageSearchPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.message_id);
    return out;
  }
};

TEST_F(MessageSearchTest, PagesCountFromOneAndReadOneRowMore) {
  auto first = await(repo->search_messages("system_default_user", "needle", 1, 10)).value();
  EXPECT_EQ(first.total, 31);  // ASCII case folded; other users' messages excluded
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(hit_ids(first).front(), "upper");
  EXPECT_EQ(hit_ids(await(repo->search_messages("system_default_user", "needle", 0, 10)).value()), hit_ids(first));

  auto last = await(repo->search_messages("system_default_user", "needle", 4, 10)).value();
  EXPECT_EQ(hit_ids(last), (Ids{"m00"}));
  EXPECT_FALSE(last.has_more);

  auto defaulted = await(repo->search_messages("system_default_user", "needle", 1, 0)).value();
  EXPECT_EQ(defaulted.rows.size(), 20u);

  auto beyond = await(repo->search_messages("system_default_user", "needle", 0xFFFFFFFFu, 0xFFFFFFFFu)).value();
  EXPECT_TRUE(beyond.rows.empty());
  EXPECT_FALSE(beyond.has_more);
  EXPECT_EQ(beyond.total, 31);
}

TEST_F(MessageSearchTest, TheQueryIsALikePatternOverTheStoredJsonText) {
  struct Case {
    const char* query;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"50%", {"pct"}},        // '%' keeps its LIKE meaning
      {"cronJobId", {"art"}},  // keys match, artifact records too
      // '_' is any one character, the closing quote of "needle 2" included
      {"needle 2_", {"m29", "m28", "m27", "m26", "m25", "m24", "m23", "m22", "m21", "m20", "m02"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(hit_ids(await(repo->search_messages("system_default_user", c.query, 1, 50)).value()), c.expected);
  }
}

TEST_F(MessageSearchTest, HitsCarryTheirConversation) {
  auto hit = await(repo->search_messages("system_default_user", "500", 1, 5)).value().rows.at(0);
  EXPECT_EQ(hit.message_id, "pct");
  EXPECT_EQ(hit.type, "text");
  EXPECT_EQ(hit.created_at, 100);
  EXPECT_EQ(hit.conversation_id, "c");
  EXPECT_EQ(hit.conversation_name, "Conversation c");
  EXPECT_EQ(hit.conversation_type, "acp");
  EXPECT_EQ(hit.conversation_extra, R"({"workspace":"/w"})");
  EXPECT_EQ(hit.conversation_model, R"({"model":"m"})");
  EXPECT_EQ(hit.conversation_status, "pending");
  EXPECT_FALSE(hit.conversation_source);
  EXPECT_TRUE(hit.conversation_pinned);
  EXPECT_EQ(hit.conversation_pinned_at, 6);
  EXPECT_EQ(hit.conversation_created_at, 1);
  EXPECT_EQ(hit.conversation_updated_at, 7);
}

// ---- artifacts -------------------------------------------------------------------------------------

ConversationArtifactRow artifact(std::string id, std::string conversation_id, std::int64_t created_at,
                                 std::string kind = "skill_suggest", std::optional<std::string> job = "job1") {
  ConversationArtifactRow a;
  a.id = std::move(id);
  a.conversation_id = std::move(conversation_id);
  a.cron_job_id = std::move(job);
  a.kind = std::move(kind);
  a.status = "active";
  a.payload = R"({"p":1})";
  a.created_at = created_at;
  a.updated_at = created_at;
  return a;
}

class ArtifactRepoTest : public ConversationRepoFixture {
 protected:
  void SetUp() override {
    add(conversation("c", 1));
    add(conversation("d", 1));
  }
};

TEST_F(ArtifactRepoTest, UpsertReturnsTheStoredRowAndAReupsertMovesItKeepingCreatedAt) {
  auto a = await(repo->upsert_artifact(artifact("a", "c", 10))).value();
  EXPECT_EQ(a, artifact("a", "c", 10));
  auto moved = artifact("a", "d", 50, "cron_trigger", std::nullopt);
  moved.status = "pending";
  auto again = await(repo->upsert_artifact(moved)).value();
  EXPECT_EQ(again.conversation_id, "d");
  EXPECT_EQ(again.kind, "cron_trigger");
  EXPECT_FALSE(again.cron_job_id);
  EXPECT_EQ(again.created_at, 10);
  EXPECT_EQ(again.updated_at, 50);
  EXPECT_TRUE(await(repo->list_artifacts("c")).value().empty());
  EXPECT_FALSE(await(repo->get_artifact("c", "a")).value());
}

TEST_F(ArtifactRepoTest, KindsAndStatusesOutsideTheirListsAreQueryErrors) {
  EXPECT_QUERY_ERROR(await(repo->upsert_artifact(artifact("a", "c", 1, "note"))));
  auto bad = artifact("b", "c", 1);
  bad.status = "gone";
  EXPECT_QUERY_ERROR(await(repo->upsert_artifact(bad)));
  EXPECT_QUERY_ERROR(await(repo->upsert_artifact(artifact("e", "ghost", 1))));
}

TEST_F(ArtifactRepoTest, ListsComeOldestFirstThenById) {
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("b", "c", 2))));
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("a", "c", 2))));
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("z", "c", 1))));
  auto rows = await(repo->list_artifacts("c")).value();
  Ids ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (Ids{"z", "a", "b"}));
  ASSERT_TRUE(await(repo->delete_artifacts_by_conversation("c")));
  EXPECT_TRUE(await(repo->list_artifacts("c")).value().empty());
  EXPECT_TRUE(await(repo->delete_artifacts_by_conversation("c")));
}

TEST_F(ArtifactRepoTest, StatusUpdatesAreScopedToTheConversation) {
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("a", "c", 1))));
  EXPECT_FALSE(await(repo->update_artifact_status("d", "a", "dismissed", 9)).value());
  EXPECT_EQ(await(repo->get_artifact("c", "a")).value()->status, "active");
  auto updated = await(repo->update_artifact_status("c", "a", "dismissed", 9)).value().value();
  EXPECT_EQ(updated.status, "dismissed");
  EXPECT_EQ(updated.updated_at, 9);
}

TEST_F(ArtifactRepoTest, MarkingSkillSuggestionsSavedIsIdempotent) {
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("s1", "c", 1))));
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("s2", "d", 2))));
  auto saved = artifact("s0", "c", 0);
  saved.status = "saved";
  ASSERT_TRUE(await(repo->upsert_artifact(saved)));
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("trigger", "c", 3, "cron_trigger"))));
  ASSERT_TRUE(await(repo->upsert_artifact(artifact("other-job", "c", 4, "skill_suggest", "job2"))));

  auto first = await(repo->mark_skill_suggest_artifacts_saved("job1", 77)).value();
  Ids ids;
  for (const auto& r : first) {
    ids.push_back(r.id);
    EXPECT_EQ(r.status, "saved");
    EXPECT_EQ(r.updated_at, r.id == "s0" ? 0 : 77);
  }
  EXPECT_EQ(ids, (Ids{"s0", "s1", "s2"}));
  EXPECT_EQ(await(repo->mark_skill_suggest_artifacts_saved("job1", 88)).value(), first);
  EXPECT_EQ(await(repo->get_artifact("c", "trigger")).value()->status, "active");
  EXPECT_EQ(await(repo->get_artifact("c", "other-job")).value()->status, "active");
}

// The end of a turn is one commit: its message writes in order, each failing
// alone, then the conversation's change; a missing conversation is NotFound.
TEST_F(ConversationRepoFixture, TheEndOfATurnIsOneCommitWhoseWritesFailAlone) {
  add(conversation("c1", 1));
  ASSERT_TRUE(await(repo->insert_message(message("m1", "c1", 10, "text", R"({"content":"Hel"})"))));
  MessageRowUpdate closed;
  closed.content = R"({"content":"Hello"})";
  closed.status = Patch<std::string>::set("finish");
  MessageRow fresh = message("m2", "c1", 20);
  MessageRow taken = message("m1", "c1", 30);  // the id is m1's
  ConversationRowUpdate finished;
  finished.status = "finished";
  finished.updated_at = 99;
  std::vector<MessageWrite> writes{MessageWrite{std::nullopt, "m1", closed}, MessageWrite{fresh, "", {}},
                                   MessageWrite{taken, "", {}}, MessageWrite{std::nullopt, "nowhere", closed}};
  const int before = wal_commits(t.db.path());
  auto done = await(repo->write_turn_end("c1", writes, finished));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(wal_commits(t.db.path()), before + 1);
  ASSERT_EQ(done->messages.size(), 4u);
  EXPECT_TRUE(done->messages[0]);
  EXPECT_TRUE(done->messages[1]);
  ASSERT_FALSE(done->messages[2]);
  EXPECT_TRUE(done->messages[2].error().is_unique_violation());
  ASSERT_FALSE(done->messages[3]);
  EXPECT_EQ(done->messages[3].error().kind(), DbError::Kind::NotFound);
  EXPECT_TRUE(done->conversation);
  EXPECT_EQ(await(repo->get_message("c1", "m1")).value()->content, R"({"content":"Hello"})");
  EXPECT_EQ(await(repo->get_message("c1", "m1")).value()->status, "finish");
  EXPECT_TRUE(await(repo->get_message("c1", "m2")).value());
  EXPECT_EQ(await(repo->get("c1")).value()->status, "finished");
  EXPECT_EQ(await(repo->get("c1")).value()->updated_at, 99);

  // Another conversation's row is not touched; a missing conversation is NotFound.
  auto missing = await(repo->write_turn_end("gone", {MessageWrite{std::nullopt, "m1", closed}}, finished));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->messages[0].error().kind(), DbError::Kind::NotFound);
  ASSERT_FALSE(missing->conversation);
  EXPECT_EQ(missing->conversation.error().kind(), DbError::Kind::NotFound);
}

}  // namespace
}  // namespace kalvex::db
