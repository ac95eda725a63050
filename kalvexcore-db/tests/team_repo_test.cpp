// The team repository: teams with partial updates, the mailbox with its
// read-and-mark transaction and chunked acknowledgements, and the task
// board with its dependency-list edits.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

TeamRow team_row(std::string id, std::string user, std::int64_t created) {
  return TeamRow{std::move(id), std::move(user), "Team",  "/ws",   "shared", R"([{"slot_id":"s1"}])",
                 "s1",          std::nullopt,    "1.0.1", created, created};
}

MailboxMessageRow mail_row(std::string id, std::string to, std::int64_t created, bool read = false) {
  return MailboxMessageRow{std::move(id), "t1",         std::move(to),  "lead", "message",
                           "hello",       std::nullopt, R"(["a.txt"])", read,   created};
}

TeamTaskRow team_task(std::string id, std::int64_t created, std::string blocked_by = "[]", std::string blocks = "[]") {
  return TeamTaskRow{
      std::move(id),     "t1",         "Do it", std::nullopt, "pending", std::nullopt, std::move(blocked_by),
      std::move(blocks), std::nullopt, created, created};
}

class Teams : public StoreTest {
 protected:
  std::vector<std::string> ids(const std::vector<MailboxMessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  TeamTaskRow stored_task(const std::string& id) { return *value_of(await(repo->find_task_by_id("t1", id))); }
  std::shared_ptr<ITeamRepository> repo = std::make_shared<SqliteTeamRepository>(db_);
};

// ---- teams --------------------------------------------------------------------------------

TEST_F(Teams, TeamsAreStoredAsGivenAndListedOldestFirst) {
  value_of(await(repo->create_team(team_row("b", "u1", 20))));
  value_of(await(repo->create_team(team_row("a", "u2", 10))));
  value_of(await(repo->create_team(team_row("c", "u1", 30))));
  EXPECT_EQ(value_of(await(repo->get_team("a"))), team_row("a", "u2", 10));
  std::vector<std::string> all, mine;
  for (const auto& t : value_of(await(repo->list_teams()))) all.push_back(t.id);
  for (const auto& t : value_of(await(repo->list_teams_by_user("u1")))) mine.push_back(t.id);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mine, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(value_of(await(repo->get_team("zz"))));
  // A duplicate id is a plain query error here.
  EXPECT_TRUE(failed_with(await(repo->create_team(team_row("a", "u2", 10))), Kind::Query));
}

TEST_F(Teams, AnEmptyLeadIsStoredAsNoLead) {
  auto t = team_row("a", "u1", 10);
  t.lead_agent_id = "";
  value_of(await(repo->create_team(t)));
  EXPECT_FALSE(value_of(await(repo->get_team("a")))->lead_agent_id);
  UpdateTeamParams set_lead;
  set_lead.lead_agent_id = "s2";
  value_of(await(repo->update_team("a", set_lead)));
  EXPECT_EQ(value_of(await(repo->get_team("a")))->lead_agent_id, "s2");
  UpdateTeamParams clear_lead;
  clear_lead.lead_agent_id = "";
  value_of(await(repo->update_team("a", clear_lead)));
  EXPECT_FALSE(value_of(await(repo->get_team("a")))->lead_agent_id);
}

TEST_F(Teams, UpdateTeamWritesOnlyThePresentFields) {
  value_of(await(repo->create_team(team_row("a", "u1", 10))));
  UpdateTeamParams p;
  p.name = "Renamed";
  p.session_mode = "plan";
  value_of(await(repo->update_team("a", p)));
  auto expected = team_row("a", "u1", 10);
  expected.name = "Renamed";
  expected.session_mode = "plan";
  const auto row = *value_of(await(repo->get_team("a")));
  EXPECT_GT(row.updated_at, 10);
  expected.updated_at = row.updated_at;
  EXPECT_EQ(row, expected);
  EXPECT_TRUE(failed_with(await(repo->update_team("zz", p)), Kind::NotFound, "team zz"));
}

TEST_F(Teams, EmptyUpdatesTouchNothing) {
  value_of(await(repo->create_team(team_row("a", "u1", 10))));
  value_of(await(repo->create_task(team_task("k1", 10))));
  value_of(await(repo->update_team("a", UpdateTeamParams{})));
  value_of(await(repo->update_task("k1", UpdateTaskParams{})));
  EXPECT_EQ(value_of(await(repo->get_team("a")))->updated_at, 10);
  EXPECT_EQ(stored_task("k1").updated_at, 10);
  db_.close_blocking();  // no statement runs: missing ids go unnoticed
  value_of(await(repo->update_team("zz", UpdateTeamParams{})));
  value_of(await(repo->update_task("zz", UpdateTaskParams{})));
  value_of(await(repo->mark_read_batch({})));
}

TEST_F(Teams, DeleteTeamRemovesOnlyTheTeamRow) {
  value_of(await(repo->create_team(team_row("t1", "u1", 10))));
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  value_of(await(repo->create_task(team_task("k1", 1))));
  value_of(await(repo->delete_team("t1")));
  EXPECT_TRUE(failed_with(await(repo->delete_team("t1")), Kind::NotFound, "team t1"));
  EXPECT_EQ(value_of(await(repo->peek_unread("t1", "s1"))).size(), 1u);
  EXPECT_EQ(value_of(await(repo->list_tasks("t1"))).size(), 1u);
  value_of(await(repo->delete_mailbox_by_team("t1")));
  value_of(await(repo->delete_tasks_by_team("t1")));
  value_of(await(repo->delete_mailbox_by_team("t1")));  // nothing left: still fine
  value_of(await(repo->delete_tasks_by_team("t1")));
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM mailbox) + (SELECT COUNT(*) FROM team_tasks)"), 0);
}

// ---- mailbox ------------------------------------------------------------------------------

TEST_F(Teams, ReadUnreadAndMarkHandsOutEachMessageOnce) {
  value_of(await(repo->write_message(mail_row("m3", "s1", 3))));
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  value_of(await(repo->write_message(mail_row("r1", "s1", 0, true))));
  value_of(await(repo->write_message(mail_row("m2", "s1", 2))));
  value_of(await(repo->write_message(mail_row("r2", "s1", 5, true))));
  value_of(await(repo->write_message(mail_row("other", "s2", 1))));

  EXPECT_EQ(ids(value_of(await(repo->peek_unread("t1", "s1")))), (std::vector<std::string>{"m1", "m2", "m3"}));
  const auto got = value_of(await(repo->read_unread_and_mark("t1", "s1")));
  EXPECT_EQ(ids(got), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(got[0], mail_row("m1", "s1", 1));  // as read: read is still false
  EXPECT_TRUE(value_of(await(repo->read_unread_and_mark("t1", "s1"))).empty());
  EXPECT_TRUE(value_of(await(repo->peek_unread("t1", "s1"))).empty());
  EXPECT_EQ(ids(value_of(await(repo->peek_unread("t1", "s2")))), (std::vector<std::string>{"other"}));
}

TEST_F(Teams, ReadUnreadAndMarkRollsBackWhenTheMarkFails) {
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  sql("CREATE TRIGGER refuse_mark BEFORE UPDATE ON mailbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_TRUE(failed_with(await(repo->read_unread_and_mark("t1", "s1")), Kind::Query));
  sql("DROP TRIGGER refuse_mark");
  // Nothing was marked, and no transaction was left open on a pooled
  // connection: a write through the pool goes through at once.
  EXPECT_EQ(ids(value_of(await(repo->read_unread_and_mark("t1", "s1")))), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(db_.stats().in_use, 0u);
}

TEST_F(Teams, MarkReadBatchMarksByIdAcrossTeams) {
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  value_of(await(repo->write_message(mail_row("m2", "s1", 2))));
  auto elsewhere = mail_row("x1", "s9", 1);
  elsewhere.team_id = "t2";
  value_of(await(repo->write_message(elsewhere)));
  const std::vector<std::string> ack{"m2", "x1", "unknown"};
  value_of(await(repo->mark_read_batch(ack)));
  EXPECT_EQ(ids(value_of(await(repo->peek_unread("t1", "s1")))), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(value_of(await(repo->peek_unread("t2", "s9"))).empty());
}

TEST_F(Teams, MarkReadBatchStaysWithinFiveHundredParametersPerStatement) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, created_at) "
      "SELECT 'm' || i, 't1', 's1', 'lead', 'message', 'x', 0, i FROM n");
  std::vector<std::string> all;
  for (int i = 1; i <= 1201; ++i) all.push_back("m" + std::to_string(i));

  // One pooled connection whose parameter limit is set by hand.
  PoolOptions one;
  one.max_connections = 1;
  Database narrow = open_pool(one);
  const auto limit_parameters = [&](int n) {
    auto c = narrow.acquire_blocking();
    ASSERT_TRUE(c);
    sqlite3_limit((*c)->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, n);
  };
  auto repo_narrow = std::make_shared<SqliteTeamRepository>(narrow);

  limit_parameters(499);  // too small for a full chunk: the first statement fails, nothing is marked
  EXPECT_TRUE(failed_with(await(repo_narrow->mark_read_batch(all)), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE read = 1"), 0);

  limit_parameters(500);
  value_of(await(repo_narrow->mark_read_batch(all)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE read = 1"), 1201);
  narrow.close_blocking();
}

TEST_F(Teams, HistoryReturnsTheOldestMessagesFirst) {
  for (int i = 5; i >= 1; --i) value_of(await(repo->write_message(mail_row("m" + std::to_string(i), "s1", i, i % 2))));
  EXPECT_EQ(ids(value_of(await(repo->get_history("t1", "s1", 2)))), (std::vector<std::string>{"m1", "m2"}));
  const std::vector<std::string> every{"m1", "m2", "m3", "m4", "m5"};
  EXPECT_EQ(ids(value_of(await(repo->get_history("t1", "s1", std::nullopt)))), every);
  EXPECT_EQ(ids(value_of(await(repo->get_history("t1", "s1", -1)))), every);
  EXPECT_TRUE(value_of(await(repo->get_history("t1", "s1", 0))).empty());
  EXPECT_TRUE(value_of(await(repo->get_history("t1", "nobody", std::nullopt))).empty());
}

TEST_F(Teams, MessagesOutsideTheCheckListAreRefused) {
  auto m = mail_row("m1", "s1", 1);
  m.type = "broadcast";
  EXPECT_TRUE(failed_with(await(repo->write_message(m)), Kind::Query));
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  EXPECT_TRUE(failed_with(await(repo->write_message(mail_row("m1", "s1", 1))), Kind::Query));
}

// ---- tasks --------------------------------------------------------------------------------

TEST_F(Teams, TasksAreStoredAsGivenAndListedOldestFirst) {
  auto full = team_task("k2", 20, R"(["k1"])", R"(["k3"])");
  full.description = "details";
  full.owner = "s1";
  full.metadata = R"({"p":1})";
  value_of(await(repo->create_task(full)));
  value_of(await(repo->create_task(team_task("k1", 10))));
  EXPECT_EQ(stored_task("k2"), full);
  EXPECT_FALSE(value_of(await(repo->find_task_by_id("t2", "k2"))));  // another team's board
  std::vector<std::string> listed;
  for (const auto& t : value_of(await(repo->list_tasks("t1")))) listed.push_back(t.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(failed_with(await(repo->create_task(team_task("k1", 10))), Kind::Query));  // not a Conflict
}

TEST_F(Teams, UpdateTaskWritesOnlyThePresentFields) {
  value_of(await(repo->create_task(team_task("k1", 10))));
  UpdateTaskParams p;
  p.status = "in_progress";
  p.owner = "s2";
  value_of(await(repo->update_task("k1", p)));
  auto row = stored_task("k1");
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_EQ(row.owner, "s2");
  EXPECT_FALSE(row.description);
  EXPECT_EQ(row.blocked_by, "[]");
  EXPECT_GT(row.updated_at, 10);

  UpdateTaskParams bad;
  bad.status = "blocked";
  EXPECT_TRUE(failed_with(await(repo->update_task("k1", bad)), Kind::Query));
  EXPECT_EQ(stored_task("k1").status, "in_progress");
  UpdateTaskParams only_status;
  only_status.status = "completed";
  EXPECT_TRUE(failed_with(await(repo->update_task("k9", only_status)), Kind::NotFound, "task k9"));
}

// ---- dependency lists ---------------------------------------------------------------------

TEST_F(Teams, AppendToBlocksAddsAnIdOnce) {
  value_of(await(repo->create_task(team_task("k1", 10, "[]", R"(["k0"])"))));
  value_of(await(repo->append_to_blocks("k1", "k2")));
  auto row = stored_task("k1");
  EXPECT_EQ(row.blocks, R"(["k0","k2"])");
  const auto first_update = row.updated_at;
  EXPECT_GT(first_update, 10);
  sql("UPDATE team_tasks SET updated_at = 11");
  value_of(await(repo->append_to_blocks("k1", "k2")));
  row = stored_task("k1");
  EXPECT_EQ(row.blocks, R"(["k0","k2"])");
  EXPECT_GT(row.updated_at, 11);  // written again although unchanged
}

TEST_F(Teams, RemoveFromBlockedByRemovesEveryOccurrence) {
  value_of(await(repo->create_task(team_task("k1", 10, R"(["a", "b", "a", "c"])"))));
  value_of(await(repo->remove_from_blocked_by("k1", "a")));
  EXPECT_EQ(stored_task("k1").blocked_by, R"(["b","c"])");
  sql("UPDATE team_tasks SET updated_at = 11");
  value_of(await(repo->remove_from_blocked_by("k1", "zz")));
  const auto row = stored_task("k1");
  EXPECT_EQ(row.blocked_by, R"(["b","c"])");
  EXPECT_GT(row.updated_at, 11);
}

TEST_F(Teams, ListsThatAreNotArraysOfTextsStartOver) {
  struct Case {
    std::string stored;
    std::string after;
  };
  const Case cases[] = {
      {"not json", R"(["k9"])"},
      {R"({"a":1})", R"(["k9"])"},
      {R"(["a", 2])", R"(["k9"])"},
      {R"(["é"])", R"(["é","k9"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "k" + std::to_string(n++);
    value_of(await(repo->create_task(team_task(id, 10, "[]", c.stored))));
    value_of(await(repo->append_to_blocks(id, "k9")));
    EXPECT_EQ(stored_task(id).blocks, c.after) << c.stored;
  }
}

TEST_F(Teams, ListEditsOfAMissingTaskAreNotFound) {
  EXPECT_TRUE(failed_with(await(repo->append_to_blocks("k1", "x")), Kind::NotFound, "task k1"));
  EXPECT_TRUE(failed_with(await(repo->remove_from_blocked_by("k1", "x")), Kind::NotFound, "task k1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_tasks"), 0);
}

TEST_F(Teams, ListEditsRollBackWhenTheWriteFails) {
  value_of(await(repo->create_task(team_task("k1", 10))));
  sql("CREATE TRIGGER refuse_edit BEFORE UPDATE ON team_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_TRUE(failed_with(await(repo->append_to_blocks("k1", "x")), Kind::Query));
  sql("DROP TRIGGER refuse_edit");
  EXPECT_EQ(stored_task("k1").blocks, "[]");
  value_of(await(repo->append_to_blocks("k1", "x")));
  EXPECT_EQ(stored_task("k1").blocks, R"(["x"])");
}

TEST_F(Teams, ReadsAreStrictAboutStorageClasses) {
  value_of(await(repo->write_message(mail_row("m1", "s1", 1))));
  sql("UPDATE mailbox SET created_at = 1.25");
  EXPECT_TRUE(failed_with(await(repo->peek_unread("t1", "s1")), Kind::Query));
  EXPECT_TRUE(failed_with(await(repo->read_unread_and_mark("t1", "s1")), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE read = 0"), 1);
}

}  // namespace
}  // namespace kalvex::db
