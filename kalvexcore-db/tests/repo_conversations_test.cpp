// The conversation half of the conversation repository: CRUD with partial
// updates, keyset pages of conversations, workspace association and the
// assistant snapshot.
#include <gtest/gtest.h>

#include "repo_conversation_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Ids = std::vector<std::string>;

class ConversationRepoTest : public ConversationRepoFixture {};

// ---- CRUD ----------------------------------------------------------------------

TEST_F(ConversationRepoTest, CreatedRowsReadBackUnchanged) {
  auto c = conversation("c1", 10, R"({"workspace":"/w"})");
  c.model = R"({"provider_id":"p","model":"m","use_model":null})";
  c.source = "telegram";
  c.channel_chat_id = "chat";
  c.pinned = true;
  c.pinned_at = 9;
  add(c);
  EXPECT_EQ(await(repo->get("c1")).value(), c);
  EXPECT_FALSE(await(repo->get("nope")).value());
}

TEST_F(ConversationRepoTest, ConstraintFailuresOfCreateAreQueryErrorsNeverConflicts) {
  add(conversation("c1", 1));
  auto bad_status = conversation("c2", 1);
  bad_status.status = "archived";
  const std::vector<std::pair<const char*, ConversationRow>> cases = {
      {"existing id", conversation("c1", 2)},
      {"status outside its list", bad_status},
      {"user that does not exist", conversation("c3", 1, "{}", "ghost")},
  };
  for (const auto& [name, row] : cases) {
    SCOPED_TRACE(name);
    EXPECT_QUERY_ERROR(await(repo->create(row)));
  }
}

TEST_F(ConversationRepoTest, UpdateWritesOnlyThePresentMembersAndNeverStampsUpdatedAt) {
  auto c = conversation("c1", 10);
  c.model = R"({"model":"m"})";
  c.pinned_at = 5;
  add(c);

  ConversationRowUpdate rename;
  rename.name = "Renamed";
  ASSERT_TRUE(await(repo->update("c1", rename)));
  auto stored = await(repo->get("c1")).value().value();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.model, c.model);  // absent keeps
  EXPECT_EQ(stored.pinned_at, 5);
  EXPECT_EQ(stored.updated_at, 10);

  ConversationRowUpdate clear;
  clear.model = Patch<std::string>::clear();
  clear.pinned_at = Patch<std::int64_t>::clear();
  clear.status = "finished";
  clear.extra = R"({"a":1})";
  clear.pinned = true;
  clear.updated_at = 99;
  ASSERT_TRUE(await(repo->update("c1", clear)));
  stored = await(repo->get("c1")).value().value();
  EXPECT_FALSE(stored.model);
  EXPECT_FALSE(stored.pinned_at);
  EXPECT_EQ(stored.status, "finished");
  EXPECT_EQ(stored.extra, R"({"a":1})");
  EXPECT_TRUE(stored.pinned);
  EXPECT_EQ(stored.updated_at, 99);

  ConversationRowUpdate set;
  set.pinned_at = Patch<std::int64_t>::set(7);
  set.model = Patch<std::string>::set("{}");
  ASSERT_TRUE(await(repo->update("c1", set)));
  stored = await(repo->get("c1")).value().value();
  EXPECT_EQ(stored.pinned_at, 7);
  EXPECT_EQ(stored.model, "{}");
}

TEST_F(ConversationRepoTest, AConditionalUpdateWritesOnlyOverTheExtraItNames) {
  auto c = conversation("c1", 10);
  c.extra = R"({"v":1})";
  add(c);
  ConversationRowUpdate stale;
  stale.extra = R"({"v":0,"repaired":true})";
  stale.only_if_extra = R"({"v":0})";
  ASSERT_TRUE(await(repo->update("c1", stale)));  // a lost race is no error
  EXPECT_EQ(await(repo->get("c1")).value().value().extra, R"({"v":1})");
  ConversationRowUpdate current;
  current.extra = R"({"repaired":true,"v":1})";
  current.only_if_extra = R"({"v":1})";
  ASSERT_TRUE(await(repo->update("c1", current)));
  auto stored = await(repo->get("c1")).value().value();
  EXPECT_EQ(stored.extra, R"({"repaired":true,"v":1})");
  EXPECT_EQ(stored.updated_at, 10);
}

TEST_F(ConversationRepoTest, AnEmptyUpdateSucceedsWithoutAStatementEvenForAnUnknownId) {
  ConversationRowUpdate none;
  ConversationRowUpdate rename;
  rename.name = "x";
  EXPECT_DB_ERROR(await(repo->update("ghost", rename)), NotFound, "Conversation 'ghost' not found");
  t.db.close_blocking();
  EXPECT_TRUE(await(repo->update("ghost", none)));
}

TEST_F(ConversationRepoTest, RemoveTakesMessagesArtifactsAndSnapshotButLeavesTheAcpSession) {
  add(conversation("c1", 1));
  add(message("m1", "c1", 1));
  auto raw = t.raw();
  exec(*raw,
       "INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at) "
       "VALUES ('a1', 'c1', 'cron_trigger', 1, 1);"
       "INSERT INTO acp_session (conversation_id, agent_source, agent_id) VALUES ('c1', 'builtin', 'claude');");
  add_assistant_definition("def");
  ASSERT_TRUE(await(repo->upsert_assistant_snapshot(snapshot_input("c1", "def"))).value());

  ASSERT_TRUE(await(repo->remove("c1")));
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM conversation_artifacts"), 0);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM conversation_assistant_snapshots"), 0);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM acp_session"), 1);
  EXPECT_DB_ERROR(await(repo->remove("c1")), NotFound, "Conversation 'c1' not found");
}

TEST_F(ConversationRepoTest, ARealTimeInAConversationFailsItsRead) {
  add(conversation("c1", 1));
  exec(*t.raw(), "UPDATE conversations SET created_at = 1.5");
  EXPECT_QUERY_ERROR(await(repo->get("c1")));
  EXPECT_QUERY_ERROR(await(repo->list_paginated("system_default_user", {})));
}

// ---- pages of conversations ---------------------------------------------------------

TEST_F(ConversationRepoTest, PagesWalkNewestFirstWithATotalThatIgnoresTheCursor) {
  for (int i = 0; i < 45; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    add(conversation(id, 1000 - i));  // c00 is the newest
  }
  ConversationFilters f;
  f.limit = 20;
  auto first = await(repo->list_paginated("system_default_user", f)).value();
  EXPECT_EQ(first.rows.size(), 20u);
  EXPECT_EQ(first.rows.front().id, "c00");
  EXPECT_EQ(first.total, 45);
  EXPECT_TRUE(first.has_more);

  f.cursor = "c39";
  auto last = await(repo->list_paginated("system_default_user", f)).value();
  EXPECT_EQ(ids_of(last.rows), (Ids{"c40", "c41", "c42", "c43", "c44"}));
  EXPECT_EQ(last.total, 45);
  EXPECT_FALSE(last.has_more);

  f = {};
  EXPECT_EQ(await(repo->list_paginated("system_default_user", f)).value().rows.size(), 20u);  // limit 0 means 20

  f.cursor = "no-such-conversation";
  auto lost = await(repo->list_paginated("system_default_user", f)).value();
  EXPECT_TRUE(lost.rows.empty());
  EXPECT_FALSE(lost.has_more);
  EXPECT_EQ(lost.total, 45);
}

TEST_F(ConversationRepoTest, EqualUpdateTimesOrderByGreaterIdFirstAndTheCursorContinues) {
  add(conversation("a", 5));
  add(conversation("b", 5));
  add(conversation("c", 4));
  ConversationFilters f;
  f.limit = 1;
  Ids seen;
  for (;;) {
    auto page = await(repo->list_paginated("system_default_user", f)).value();
    for (const auto& r : page.rows) seen.push_back(r.id);
    if (!page.has_more) break;
    f.cursor = page.rows.back().id;
  }
  EXPECT_EQ(seen, (Ids{"b", "a", "c"}));
}

TEST_F(ConversationRepoTest, FiltersNarrowBothThePageAndTheTotal) {
  add_user("u2");
  add(conversation("job-camel", 5, R"({"cronJobId":"job1"})"));
  add(conversation("job-snake", 4, R"({"cron_job_id":"job1"})"));
  add(conversation("other-job", 3, R"({"cronJobId":"job2"})"));
  auto pinned = conversation("pinned", 2);
  pinned.pinned = true;
  pinned.source = "lark";
  add(pinned);
  add(conversation("other-user", 9, R"({"cronJobId":"job1"})", "u2"));

  struct Case {
    const char* name;
    ConversationFilters filters;
    Ids expected;
  };
  ConversationFilters by_job;
  by_job.cron_job_id = "job1";
  ConversationFilters unpinned;
  unpinned.pinned = false;
  ConversationFilters only_pinned;
  only_pinned.pinned = true;
  ConversationFilters by_source;
  by_source.source = "lark";
  const std::vector<Case> cases = {
      {"no filter", {}, {"job-camel", "job-snake", "other-job", "pinned"}},
      {"scheduled job under either key", by_job, {"job-camel", "job-snake"}},
      {"unpinned", unpinned, {"job-camel", "job-snake", "other-job"}},
      {"pinned", only_pinned, {"pinned"}},
      {"source", by_source, {"pinned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = await(repo->list_paginated("system_default_user", c.filters)).value();
    EXPECT_EQ(ids_of(page.rows), c.expected);
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size()));
  }
  EXPECT_EQ(ids_of(await(repo->list_by_cron_job("system_default_user", "job1")).value()),
            (Ids{"job-camel", "job-snake"}));
}

TEST_F(ConversationRepoTest, SourceAndChatLookupReturnsTheMostRecentlyUpdatedMatch) {
  for (auto [id, updated] : {std::pair{"old", 1}, std::pair{"new", 3}, std::pair{"mid", 2}}) {
    auto c = conversation(id, updated);
    c.source = "telegram";
    c.channel_chat_id = "chat-1";
    add(c);
  }
  EXPECT_EQ(await(repo->find_by_source_and_chat("system_default_user", "telegram", "chat-1", "acp")).value()->id,
            "new");
  EXPECT_FALSE(await(repo->find_by_source_and_chat("system_default_user", "telegram", "chat-1", "codex")).value());
}

// ---- workspace association -------------------------------------------------------------

TEST_F(ConversationRepoTest, AssociatedConversationsShareTheWorkspaceOfTheSameUser) {
  add_user("u2");
  add(conversation("self", 1, R"({"workspace":"/w"})"));
  add(conversation("older", 2, R"({"workspace":"/w"})"));
  add(conversation("newer", 3, R"({"workspace":"/w","x":1})"));
  add(conversation("elsewhere", 4, R"({"workspace":"/v"})"));
  add(conversation("alias", 5, R"({"workspacePath":"/w"})"));
  add(conversation("foreign", 6, R"({"workspace":"/w"})", "u2"));
  EXPECT_EQ(ids_of(await(repo->list_associated("system_default_user", "self")).value()), (Ids{"newer", "older"}));
  EXPECT_DB_ERROR(await(repo->list_associated("system_default_user", "foreign")), NotFound,
                  "Conversation 'foreign' not found");
}

// (An extra that is not JSON cannot be stored: the index on extra.cronJobId
// refuses it.)
TEST_F(ConversationRepoTest, NoUsableWorkspaceMeansNoAssociatedConversations) {
  add(conversation("peer", 1, R"({"workspace":""})"));
  const std::vector<std::pair<const char*, const char*>> extras = {
      {"no workspace", R"({"workspace_path":"/w"})"},
      {"number", R"({"workspace":42})"},
      {"empty", R"({"workspace":""})"},
      {"array", "[1]"},
  };
  for (const auto& [name, extra] : extras) {
    SCOPED_TRACE(name);
    add(conversation(name, 2, extra));
    EXPECT_TRUE(await(repo->list_associated("system_default_user", name)).value().empty());
  }
}

// ---- assistant snapshot --------------------------------------------------------------------

TEST_F(ConversationRepoTest, SnapshotUpsertKeepsTheFirstCreationTimeAndDeleteReportsWhetherARowWent) {
  add(conversation("c1", 1));
  add_assistant_definition("def");
  auto in = snapshot_input("c1", "def");
  in.rules_content = "be brief";
  in.default_model_mode = "fixed";
  in.resolved_model_id = "m1";
  in.resolved_skill_ids = R"(["s1"])";
  auto first = await(repo->upsert_assistant_snapshot(in)).value().value();
  EXPECT_EQ(first.rules_content, "be brief");
  EXPECT_EQ(first.resolved_model_id, "m1");
  EXPECT_FALSE(first.resolved_permission_value);
  EXPECT_EQ(first.created_at, first.updated_at);

  exec(*t.raw(), "UPDATE conversation_assistant_snapshots SET created_at = 3, updated_at = 3");
  in.rules_content = "be thorough";
  in.resolved_model_id.reset();
  auto second = await(repo->upsert_assistant_snapshot(in)).value().value();
  EXPECT_EQ(second.created_at, 3);
  EXPECT_GT(second.updated_at, 3);
  EXPECT_EQ(second.rules_content, "be thorough");
  EXPECT_FALSE(second.resolved_model_id);
  EXPECT_EQ(await(repo->get_assistant_snapshot("c1")).value(), second);
  EXPECT_EQ(scalar(*t.raw(), "SELECT COUNT(*) FROM conversation_assistant_snapshots"), 1);

  EXPECT_TRUE(await(repo->delete_assistant_snapshot("c1")).value());
  EXPECT_FALSE(await(repo->delete_assistant_snapshot("c1")).value());
  EXPECT_FALSE(await(repo->get_assistant_snapshot("c1")).value());
}

}  // namespace
}  // namespace kalvex::db
