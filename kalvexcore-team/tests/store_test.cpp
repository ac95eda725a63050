// Mailbox, task board, roster and projection against a real database file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-team/mailbox.hpp"
#include "kalvexcore-team/message_projection.hpp"
#include "kalvexcore-team/scheduler.hpp"
#include "kalvexcore-team/task_board.hpp"
#include "loop_support.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::event_names;
using testing::RecordingBroadcaster;
using testing::run_coroutine;
using testing::TeamDb;

TEST(TeamRecords, RowConversionsAndErrorTexts) {
  kalvex::db::TeamTaskRow row{"t1", "team", "s", std::nullopt, "Completed", std::nullopt, "[]", "[]", std::nullopt, 1, 2};
  auto t = TeamTask::from_row(row);
  EXPECT_TRUE(t);
  EXPECT_EQ(t->status, TaskStatus::Pending);
  row.blocks = "nope";
  EXPECT_TRUE(TeamTask::from_row(row).error().message().starts_with("JSON error: "));

  kalvex::db::MailboxMessageRow m{"m", "team", "to", "from", "message", "c", std::nullopt, "[]", false, 1};
  EXPECT_FALSE(MailboxMessage::from_row(m)->files);
  m.files = "not json";
  EXPECT_FALSE(MailboxMessage::from_row(m)->files);
  m.files = R"(["/a"])";
  EXPECT_EQ(MailboxMessage::from_row(m)->files, std::vector<std::string>{"/a"});
  m.type = "other";
  EXPECT_FALSE(MailboxMessage::from_row(m));

  EXPECT_EQ(TeamError::database(kalvex::db::DbError::not_found("task x")).message(),
            kalvex::db::DbError::not_found("task x").message());
  EXPECT_EQ(TeamError::agent_name_taken(" Bob ").message(), "Agent name already taken:  Bob ");
  EXPECT_EQ(TeamError::member_runtime_failed({"t", "s", "c", "r"}).message(), "Team member runtime failed: s");
}

TEST(MailboxStore, WritePeekMarkRoundTrip) {
  TeamDb db;
  Mailbox mailbox(db.repo);
  run_coroutine([&]() -> awaitable<void> {
    std::vector<std::string> files{"/tmp/f"};
    auto one = co_await mailbox.write_with_files("team", "a", "user", MailboxMessageType::Message, "first",
                                                 std::nullopt, files);
    EXPECT_EQ(one->files, std::vector<std::string>{"/tmp/f"});
    std::vector<std::string> none;
    auto empty = co_await mailbox.write_with_files("team", "a", "b", MailboxMessageType::Message, "second",
                                                   std::nullopt, none);
    EXPECT_FALSE(empty->files);
    co_await mailbox.write("team", "a", "b", MailboxMessageType::IdleNotification, "third", "sum");
    co_await mailbox.write("team", "other", "b", MailboxMessageType::Message, "x", std::nullopt);
    co_await mailbox.write("team-2", "a", "b", MailboxMessageType::Message, "y", std::nullopt);
    auto unread = co_await mailbox.peek_unread("team", "a");
    EXPECT_EQ(unread->size(), 3u);
    EXPECT_EQ((*unread)[0].content, "first");
    EXPECT_EQ((*unread)[2].type, MailboxMessageType::IdleNotification);
    EXPECT_FALSE((*unread)[2].read);
    std::vector<std::string> first_two{(*unread)[0].id, (*unread)[1].id};
    EXPECT_TRUE(co_await mailbox.mark_read_batch(first_two));
    EXPECT_TRUE(co_await mailbox.mark_read_batch(first_two));
    EXPECT_TRUE(co_await mailbox.mark_read_batch(none));
    auto left = co_await mailbox.peek_unread("team", "a");
    EXPECT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].content, "third");
  }());
}

TEST(TaskBoardStore, DependenciesAreKeptInStepAndReleased) {
  TeamDb db;
  auto board = std::make_shared<TaskBoard>(db.repo);
  run_coroutine([&]() -> awaitable<void> {
    const std::vector<std::string> no_blockers;
    auto a = co_await board->create_task("team", "A", no_blockers, std::nullopt, "m1");
    EXPECT_EQ(a->blocked_by, std::vector<std::string>{});
    auto other_team = co_await board->create_task("team-2", "X", no_blockers, std::nullopt, std::nullopt);
    const std::vector<std::string> foreign_blocker{other_team->id};
    auto foreign = co_await board->create_task("team", "B", foreign_blocker, std::nullopt, std::nullopt);
    EXPECT_EQ(foreign.error().message(), "Blocked task not found: " + other_team->id);
    const std::vector<std::string> twice{a->id, a->id};
    const std::vector<std::string> once{a->id};
    auto b = co_await board->create_task("team", "B", twice, "desc", std::nullopt);
    EXPECT_EQ(b->blocked_by, (std::vector<std::string>{a->id, a->id}));
    auto c = co_await board->create_task("team", "C", once, std::nullopt, std::nullopt);
    auto a_row = co_await db.repo->find_task_by_id("team", a->id);
    EXPECT_EQ((*a_row)->blocks, kalvex::json::array({b->id, c->id}).dump());

    TaskUpdate odd;
    odd.description = "still applied";
    auto unchanged = co_await board->update_task("team", b->id, odd);
    EXPECT_EQ(unchanged->status, TaskStatus::Pending);
    EXPECT_EQ(unchanged->description, "still applied");

    TaskUpdate done;
    done.status = TaskStatus::Completed;
    EXPECT_TRUE(co_await board->update_task("team", a->id, done));
    EXPECT_TRUE(co_await board->update_task("team", a->id, done));  // releases again, no error
    auto b_after = co_await db.repo->find_task_by_id("team", b->id);
    EXPECT_EQ((*b_after)->blocked_by, "[]");
    EXPECT_EQ((co_await board->update_task("team", "missing", done)).error().message(), "Task not found: missing");

    TaskUpdate gone;
    gone.status = TaskStatus::Deleted;
    co_await board->update_task("team", c->id, gone);
    auto all = co_await board->list_tasks("team");
    EXPECT_EQ(all->size(), 3u);
  }());
}

TEST(TaskBoardStore, ARowThatCannotBeReadIsLeftOutWithAWarningNamingIt) {
  TeamDb db;
  auto board = std::make_shared<TaskBoard>(db.repo);
  const std::vector<std::string> no_blockers;
  auto kept = run_coroutine(board->create_task("team", "kept", no_blockers, std::nullopt, std::nullopt));
  auto damaged = run_coroutine(board->create_task("team", "damaged", no_blockers, std::nullopt, std::nullopt));
  ASSERT_TRUE(kept && damaged);
  auto raw = kalvex::db::testing::raw_connection(db.dir.path() / "kalvex.db");
  kalvex::db::testing::exec(*raw, "UPDATE team_tasks SET blocks = 'nope' WHERE id = '" + damaged->id + "'");
  kalvex::testkit::LogCapture logs;
  auto all = run_coroutine(board->list_tasks("team"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, kept->id);
  const auto warned = logs.with_message("task row skipped: it cannot be read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, kalvex::log::Level::warn);
  EXPECT_EQ(warned[0].fields["task_id"], damaged->id);
  EXPECT_EQ(warned[0].fields["team_id"], "team");
  EXPECT_TRUE(warned[0].fields["error"].get<std::string>().starts_with("JSON error: "));
}

// Two tasks created at once, blocked by the same task: both land in the
// blocker's list (each list edit waits for the other instead of failing).
TEST(TaskBoardStore, ConcurrentCreationsBlockedByOneTaskBothRecordTheirIds) {
  using namespace boost::asio::experimental::awaitable_operators;
  TeamDb db;
  auto board = std::make_shared<TaskBoard>(db.repo);
  run_coroutine(
      [&]() -> awaitable<void> {
        const std::vector<std::string> no_blockers;
        auto blocker = co_await board->create_task("team", "blocker", no_blockers, std::nullopt, std::nullopt);
        const std::vector<std::string> blocked_by{blocker->id};
        for (int round = 0; round < 10; ++round) {
          auto both = co_await kalvex::serialized(
              board->create_task("team", "x", blocked_by, std::nullopt, std::nullopt) &&
              board->create_task("team", "y", blocked_by, std::nullopt, std::nullopt));
          auto& [x, y] = both;
          EXPECT_TRUE(x) << x.error().message();
          EXPECT_TRUE(y) << y.error().message();
          auto row = co_await db.repo->find_task_by_id("team", blocker->id);
          auto blocks = kalvex::json::parse((*row)->blocks);
          EXPECT_NE(std::find(blocks.begin(), blocks.end(), x->id), blocks.end());
          EXPECT_NE(std::find(blocks.begin(), blocks.end(), y->id), blocks.end());
        }
      }(),
      {.threads = 4});
}

struct RosterFixture : ::testing::Test {
  TeamDb db;
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(db.repo);
  std::shared_ptr<TeammateManager> roster;

  static TeamAgent member(std::string slot, std::string name, TeammateRole role,
                          std::optional<TeammateStatus> status = std::nullopt) {
    return testing::member(slot, name, role, status);
  }
  void SetUp() override {
    roster = std::make_shared<TeammateManager>(
        "team",
        std::vector<TeamAgent>{member("lead", "Lead", TeammateRole::Lead, TeammateStatus::Working),
                               member("m1", " Bob ", TeammateRole::Teammate, TeammateStatus::Error),
                               member("m2", "Eve", TeammateRole::Teammate)},
        mailbox, std::make_shared<TaskBoard>(db.repo), bus);
  }
};

TEST_F(RosterFixture, NamesStatusesAndTheLeadWakeRule) {
  run_coroutine([&]() -> awaitable<void> {
    for (const auto& a : co_await roster->list_agents()) EXPECT_EQ(a.status, TeammateStatus::Idle);
    EXPECT_EQ(normalize_name("  BÖB\x01 "), "böb");
    EXPECT_EQ((co_await roster->rename_agent("m2", "  bob\t")).error().message(), "Agent name already taken:   bob\t");
    EXPECT_EQ((co_await roster->rename_agent("m2", " \t ")).error().message(),
              "Invalid request: rename_agent.new_name is empty after normalization");
    EXPECT_EQ((co_await roster->rename_agent("zz", "x")).error().message(), "Agent not found: zz");
    EXPECT_TRUE(co_await roster->rename_agent("m1", "BOB"));
    EXPECT_EQ((co_await roster->get_agent("m1"))->name, "BOB");

    // One teammate still working: no wake; the last one settling wakes the idle lead.
    co_await roster->set_status("m1", TeammateStatus::Working);
    co_await roster->set_status("m2", TeammateStatus::Working);
    EXPECT_EQ(*(co_await roster->mark_idle("m2", std::nullopt)), std::nullopt);
    EXPECT_EQ(*(co_await roster->mark_idle("m1", "summary text")), "lead");
    EXPECT_EQ(*(co_await roster->mark_idle("lead", std::nullopt)), std::nullopt);
    auto unread = co_await mailbox->peek_unread("team", "lead");
    EXPECT_EQ(unread->size(), 2u);
    EXPECT_EQ((*unread)[0].content, "idle");
    EXPECT_EQ((*unread)[1].content, "summary text");
    EXPECT_EQ((*unread)[1].summary, "summary text");
    EXPECT_EQ((*unread)[1].type, MailboxMessageType::IdleNotification);
    co_await roster->set_status("lead", TeammateStatus::Working);
    EXPECT_EQ(*(co_await roster->mark_idle("m1", std::nullopt)), std::nullopt);  // working lead is not woken

    EXPECT_EQ((co_await roster->request_shutdown_agent("m1", "m2", std::nullopt)).error().message(),
              "Invalid request: only lead can shutdown agents");
    EXPECT_EQ((co_await roster->request_shutdown_agent("lead", "lead", std::nullopt)).error().message(),
              "Invalid request: cannot shutdown the team lead");
    auto req = co_await roster->request_shutdown_agent("lead", "m2", std::nullopt);
    EXPECT_EQ(req->content, "shutdown requested");
    EXPECT_EQ(req->type, MailboxMessageType::ShutdownRequest);

    EXPECT_TRUE(co_await roster->take_needs_role_prompt("m1"));
    EXPECT_FALSE(co_await roster->take_needs_role_prompt("m1"));
    EXPECT_FALSE(co_await roster->take_needs_role_prompt("nobody"));
    EXPECT_TRUE(co_await roster->remove_agent("m2"));
    EXPECT_EQ((co_await roster->remove_agent("m2")).error().message(), "Agent not found: m2");
  }());
  auto statuses = bus->named("team.agentStatusChanged");
  EXPECT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0], (kalvex::json{{"slot_id", "m1"}, {"status", "working"}, {"team_id", "team"}}));
  EXPECT_EQ(bus->named("team.agentRenamed").size(), 1u);
  EXPECT_EQ(bus->named("team.agentRemoved").size(), 1u);
}

TEST_F(RosterFixture, ALeadAloneWritesNothingAndWakesNobody) {
  TeammateManager solo("team", {member("lead", "L", TeammateRole::Lead)}, mailbox, nullptr, bus);
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_EQ(*(co_await solo.mark_idle("lead", std::nullopt)), std::nullopt);
    EXPECT_TRUE((co_await mailbox->peek_unread("team", "lead"))->empty());
    co_await solo.add_agent(member("new", "N", TeammateRole::Teammate, TeammateStatus::Working));
    EXPECT_EQ((co_await solo.get_agent("new"))->status, TeammateStatus::Working);
  }());
  auto spawned = bus->named("team.agentSpawned");
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(spawned[0]["assistant"].contains("icon"));
  EXPECT_EQ(spawned[0]["assistant"]["pending_confirmations"], 0);
}

TEST(Projection, DedupeVisibilityAndContents) {
  auto store = std::make_shared<testing::MemoryStore>();
  auto bus = std::make_shared<RecordingBroadcaster>();
  TeamMessageProjection projection(store, bus);
  run_coroutine([&]() -> awaitable<void> {
    TeamProjectionRequest mate;
    mate.team_id = "t";
    mate.slot_id = "m1";
    mate.conversation_id = "conv-1";
    mate.text = "hi [SYSTEM NOTE: keep]";
    mate.dedupe_key = teammate_dedupe_key("t", "mail-1", "conv-1");
    mate.source.value = TeamProjectionSource::Teammate{"lead", "Lead", std::nullopt, "conv-lead"};
    mate.visible_to_team = true;
    auto first = co_await projection.project(mate);
    EXPECT_EQ(first->kind, ProjectedTeamMessage::Kind::Inserted);
    EXPECT_EQ(first->message_id, "team:t:mailbox:mail-1:conversation:conv-1");
    auto again = co_await projection.project(mate);
    EXPECT_EQ(again->kind, ProjectedTeamMessage::Kind::AlreadyProjected);
    EXPECT_EQ(again->message_id, first->message_id);
    mate.conversation_id = "conv-2";
    mate.dedupe_key = teammate_dedupe_key("t", "mail-1", "conv-2");
    EXPECT_EQ((co_await projection.project(mate))->kind, ProjectedTeamMessage::Kind::Inserted);

    auto user = TeamProjectionRequest::user_visible("t", "lead", "conv-lead", "do [SYSTEM NOTE: hidden] it", {});
    auto u1 = co_await projection.project(user);
    auto u2 = co_await projection.project(user);
    EXPECT_NE(u1->message_id, u2->message_id);

    auto hidden = TeamProjectionRequest::team_system_visible("t", "m1", "conv-1", "joined", "mail-2");
    hidden.visible_to_team = false;
    const int finds = store->finds;
    EXPECT_EQ((co_await projection.project(hidden))->kind, ProjectedTeamMessage::Kind::Skipped);
    EXPECT_EQ(store->finds, finds);
  }());
  EXPECT_EQ(store->rows.size(), 4u);
  auto content = kalvex::json::parse(store->rows[0].content);
  EXPECT_EQ(store->rows[0].content,
            R"({"content":"hi [SYSTEM NOTE: keep]","sender_backend":null,"sender_conversation_id":"conv-lead",)"
            R"("sender_name":"Lead","teammate_message":true})");
  EXPECT_EQ(store->rows[0].position, "left");
  EXPECT_EQ(store->rows[2].position, "right");
  EXPECT_EQ(store->rows[2].content, R"({"content":"do  it"})");
  EXPECT_EQ(store->minted, 2);
  auto events = bus->named("team.teammateMessage");
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["from_slot_id"], "lead");
  EXPECT_TRUE(events[0]["sender_backend"].is_null());
  EXPECT_EQ(events[0]["content"], "hi [SYSTEM NOTE: keep]");
}

}  // namespace
}  // namespace kalvexcore_team
