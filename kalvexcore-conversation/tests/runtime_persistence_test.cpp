// The write policy as a table, and turn completion on a real database file
// with the real event bus.
#include <gtest/gtest.h>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "repo_conversation_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;
using kalvex::db::testing::await;
using kalvex::db::testing::conversation;
using kalvex::db::testing::LogCapture;
using Service = ConversationRuntimeStateService;

TEST(RuntimeWritePolicy, FourLifecyclesByFifteenKinds) {
  // One character per kind in RuntimeWriteKind order: 1 allowed, 0 skipped.
  struct Case {
    RuntimeLifecycleState lifecycle;
    const char* allowed;
  };
  const std::vector<Case> table = {
      {RuntimeLifecycleState::Active, "111111111111111"},
      {RuntimeLifecycleState::Cancelling, "011111111100000"},
      {RuntimeLifecycleState::Deleting, "100000000000000"},
      {RuntimeLifecycleState::ShuttingDown, "100000000000000"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(to_string(row.lifecycle)));
    auto state = std::make_shared<Service>();
    std::optional<TurnClaim> claim;
    switch (row.lifecycle) {
      case RuntimeLifecycleState::Active: break;
      case RuntimeLifecycleState::Cancelling:
        claim.emplace(*Service::try_claim_turn(state, "c1", "t1"));
        ASSERT_TRUE(state->mark_cancelling("c1"));
        break;
      case RuntimeLifecycleState::Deleting: state->mark_deleting("c1"); break;
      case RuntimeLifecycleState::ShuttingDown: state->mark_shutting_down(); break;
    }
    const RuntimePersistenceCoordinator policy(state);
    for (const RuntimeWriteKind kind : all_runtime_write_kinds()) {
      SCOPED_TRACE(std::string(to_string(kind)));
      LogCapture logs;
      const bool expected = row.allowed[static_cast<std::size_t>(kind)] == '1';
      const auto decision = policy.decide("c1", kind);
      EXPECT_EQ(decision.allowed(), expected);
      EXPECT_EQ(policy.allows("c1", kind), expected);
      EXPECT_EQ(lifecycle_allows(row.lifecycle, kind), expected);
      if (expected) {
        EXPECT_EQ(decision, RuntimeWriteDecision::allow());
        EXPECT_TRUE(logs.lines().empty());
      } else {
        EXPECT_EQ(decision.skipped_by, row.lifecycle);
        // One debug line per refused call (decide and allows asked once each).
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, kalvex::log::Level::debug);
        EXPECT_EQ(lines[0].message, "runtime persistence write skipped");
        EXPECT_EQ(lines[0].fields,
                  json({{"conversation_id", "c1"},
                        {"write_kind", to_string(kind)},
                        {"lifecycle_state", to_string(row.lifecycle)}}));
      }
    }
    // Other conversations stay Active unless the whole process shuts down.
    EXPECT_EQ(policy.allows("c2", RuntimeWriteKind::StartupRecovery),
              row.lifecycle != RuntimeLifecycleState::ShuttingDown);
  }
}

// A stop lets the turns it interrupts store what they showed and close their
// messages, as a cancel does; nothing else of a stopping process is written.
TEST(RuntimeWritePolicy, AStopLetsOnlyATurnStillClaimedWriteWhatACancelWrites) {
  struct Case {
    const char* name;
    // Run on a turn of "c1" claimed before the stop began.
    std::function<void(Service&, TurnClaim&)> then;
    const char* allowed;  // per kind, as above
  };
  const std::vector<Case> cases = {
      {"turn running", [](Service&, TurnClaim&) {}, "111111111100000"},
      {"turn running and cancelling", [](Service& s, TurnClaim&) { s.mark_cancelling("c1"); }, "111111111100000"},
      {"turn running while deleted", [](Service& s, TurnClaim&) { s.mark_deleting("c1"); }, "100000000000000"},
      {"turn released", [](Service&, TurnClaim& t) { t.release(); }, "100000000000000"},
      {"lock poisoned",
       [](Service& s, TurnClaim&) {
         EXPECT_ANY_THROW(s.run_locked_for_testing([](ConversationRuntimeState&) { throw std::runtime_error("x"); }));
       },
       "100000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<Service>();
    auto turn = *Service::try_claim_turn(state, "c1", "t1");
    EXPECT_EQ(state->mark_shutting_down(), 1u);
    c.then(*state, turn);
    const RuntimePersistenceCoordinator policy(state);
    std::string allowed;
    for (const RuntimeWriteKind kind : all_runtime_write_kinds()) allowed += policy.allows("c1", kind) ? '1' : '0';
    EXPECT_EQ(allowed, c.allowed);
    // A conversation without a turn writes nothing but user messages.
    EXPECT_FALSE(policy.allows("c2", RuntimeWriteKind::AssistantTextFlush));
  }
}

TEST(RuntimeWritePolicy, DeletingAndCancellingCountsAsDeleting) {
  auto state = std::make_shared<Service>();
  auto claim = *Service::try_claim_turn(state, "c1", "t1");
  state->mark_cancelling("c1");
  state->mark_deleting("c1");
  const RuntimePersistenceCoordinator policy(state);
  EXPECT_EQ(policy.decide("c1", RuntimeWriteKind::TerminalFinalize).skipped_by, RuntimeLifecycleState::Deleting);
  EXPECT_TRUE(policy.allows("c1", RuntimeWriteKind::UserMessage));
}

// ---- turn completion ---------------------------------------------------------------------

class TurnCompletionTest : public kalvex::db::testing::ConversationRepoFixture {
 protected:
  void SetUp() override { add(conversation("c1", 100)); }

  std::shared_ptr<Service> state = std::make_shared<Service>();
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver rx = bus->subscribe();

  RuntimeCompletionPublisher publisher() const {
    return RuntimeCompletionPublisher(repo, bus, RuntimePersistenceCoordinator(state));
  }
  std::vector<kalvex::realtime::WebSocketMessage> events() {
    std::vector<kalvex::realtime::WebSocketMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  kalvex::db::ConversationRow stored() { return await(repo->get("c1")).value().value(); }
};

TEST_F(TurnCompletionTest, PublishWritesFinishedAndSendsTheEventInKeyOrder) {
  auto claim = *Service::try_claim_turn(state, "c1", "t1");
  state->mark_cancelling("c1");  // a cancelled turn completes like any other
  const auto summary = state->summary_from_parts("c1", kalvex::ConversationStatus::Running, true, 0);
  await(publisher().publish("c1", "t1", summary));
  const auto row = stored();
  EXPECT_EQ(row.status, "finished");
  EXPECT_GT(row.updated_at, 100);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "turn.completed");
  EXPECT_EQ(kalvex::realtime::write_envelope(sent[0]),
            R"({"name":"turn.completed","data":{"canSendMessage":true,"conversation_id":"c1","runtime":)"
            R"({"can_send_message":false,"has_task":true,"is_processing":true,"pending_confirmations":0,)"
            R"("state":"cancelling","task_status":"running","turn_id":"t1"},"session_id":"c1","status":"finished",)"
            R"("turn_id":"t1"}})");
  // Without a summary "runtime" is null.
  await(publisher().publish("c1", "t2", std::nullopt));
  const auto second = events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(kalvex::dump_json(second[0].data),
            R"({"canSendMessage":true,"conversation_id":"c1","runtime":null,"session_id":"c1","status":"finished",)"
            R"("turn_id":"t2"})");
}

// The completion is one durable commit: the status and time in one update.
TEST_F(TurnCompletionTest, PublishIsOneCommit) {
  const int before = kalvex::db::testing::wal_commits(t.db.path());
  await(publisher().publish("c1", "t1", std::nullopt));
  EXPECT_EQ(kalvex::db::testing::wal_commits(t.db.path()), before + 1);
  EXPECT_EQ(await(repo->get("c1")).value()->status, "finished");
  ASSERT_EQ(events().size(), 1u);
}

// Deleting, shutting down and a missing row send nothing. A row that cannot
// be written (the database refuses it or is closed) still ends the turn for the clients: "turn.completed"
// carries the storage error, kept before it as an error message when the
// database still takes one.
TEST(TurnCompletion, SkippedWhileDeletingShuttingDownForAMissingRowAndEndedWithTheErrorAfterAFailedWrite) {
  struct Env {
    kalvex::db::testing::RepoDb db;
    std::shared_ptr<kalvex::db::IConversationRepository> repo =
        std::make_shared<kalvex::db::SqliteConversationRepository>(db.db);
    std::shared_ptr<Service> state = std::make_shared<Service>();
  };
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    const char* logged;
    kalvex::log::Level level;
    bool row_left_pending;
    std::vector<std::string> sent;  // "tips" for the kept error message, "turn.completed"
  };
  const std::vector<Case> cases = {
      {"deleting", [](Env& e) { e.state->mark_deleting("c1"); },
       "turn completion skipped by runtime persistence policy", kalvex::log::Level::debug, true, {}},
      {"shutting down", [](Env& e) { e.state->mark_shutting_down(); },
       "turn completion skipped by runtime persistence policy", kalvex::log::Level::debug, true, {}},
      {"row missing", [](Env& e) { ASSERT_TRUE(await(e.repo->remove("c1"))); },
       "turn completion skipped because conversation row is missing", kalvex::log::Level::debug, false, {}},
      {"write fails",
       [](Env& e) {
         kalvex::db::testing::exec(*e.db.raw(),
                                   "CREATE TRIGGER refuse BEFORE UPDATE ON conversations BEGIN "
                                   "SELECT RAISE(ABORT, 'refused'); END");
       },
       "Failed to update conversation status", kalvex::log::Level::error, true, {"tips", "turn.completed"}},
      {"database closed", [](Env& e) { e.db.db.close_blocking(); }, "Failed to update conversation status",
       kalvex::log::Level::error, false, {"turn.completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(await(env.repo->create(conversation("c1", 100))));
    auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
    auto rx = bus->subscribe();
    c.arrange(env);
    LogCapture logs;
    const RuntimeCompletionPublisher publisher(env.repo, bus, RuntimePersistenceCoordinator(env.state));
    await(publisher.publish("c1", "t1", std::nullopt));
    std::vector<std::string> sent;
    while (auto m = rx.try_recv()) {
      if (m->name == "turn.completed") {
        sent.push_back(m->name);
        EXPECT_EQ(m->data["error"]["message"], "The conversation could not be saved") << m->data.dump();
        EXPECT_FALSE(m->data["error"].value("detail", "").empty()) << m->data.dump();
        EXPECT_EQ(m->data["status"], "finished");
      } else {
        ASSERT_EQ(m->name, "message.stream");
        sent.push_back(m->data.value("type", ""));
        EXPECT_EQ(m->data["status"], "error") << m->data.dump();
        EXPECT_EQ(m->data["turn_id"], "t1") << m->data.dump();
      }
    }
    EXPECT_EQ(sent, c.sent);
    bool found = false;
    for (const auto& l : logs.lines()) {
      if (l.message != c.logged) continue;
      found = true;
      EXPECT_EQ(l.level, c.level);
      EXPECT_EQ(l.target, "kalvexcore_conversation::runtime_completion");
      EXPECT_EQ(l.fields["conversation_id"], "c1");
      EXPECT_EQ(l.fields["turn_id"], "t1");
    }
    EXPECT_TRUE(found) << c.logged;
    if (c.row_left_pending) {
      EXPECT_EQ(await(env.repo->get("c1")).value()->status, "pending");
    }
  }
}

class FixedSummaries final : public RuntimeSummarySource {
 public:
  explicit FixedSummaries(std::shared_ptr<Service> state) : state_(std::move(state)) {}
  boost::asio::awaitable<kalvex::api::ConversationRuntimeSummary> runtime_summary_for(std::string id) override {
    asked.push_back(id);
    co_return state_->summary_from_parts(id, kalvex::ConversationStatus::Finished, true, 0);
  }
  std::vector<std::string> asked;

 private:
  std::shared_ptr<Service> state_;
};

TEST_F(TurnCompletionTest, CompletingAReleasedTurnReadsTheSummaryAfterTheRelease) {
  auto summaries = std::make_shared<FixedSummaries>(state);
  const TurnCompletionContext context{repo, bus, state, summaries};
  auto claim = *Service::try_claim_turn(state, "c1", "t1");
  const bool was_deleting = claim.release_for_turn("t1");
  await(complete_released_turn(context, "c1", "t1", was_deleting));
  EXPECT_EQ(summaries->asked, std::vector<std::string>{"c1"});
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data["runtime"]["state"], "idle");
  EXPECT_EQ(sent[0].data["runtime"]["task_status"], "finished");
  EXPECT_EQ(sent[0].data["runtime"]["turn_id"], nullptr);

  // Deleting at the release: nothing read, written or sent.
  auto deleted = *Service::try_claim_turn(state, "c1", "t2");
  state->mark_deleting("c1");
  LogCapture logs;
  await(complete_released_turn(context, "c1", "t2", deleted.release()));
  EXPECT_EQ(summaries->asked.size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs.contains("Skipping turn completion because conversation was deleting at claim release"));

  // Without a summary source the summary says: no agent task.
  const TurnCompletionContext bare{repo, bus, state, nullptr};
  await(complete_released_turn(bare, "c1", "t3", false));
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data["runtime"]["has_task"], false);
  EXPECT_EQ(sent[0].data["runtime"]["can_send_message"], true);
}

}  // namespace
}  // namespace kalvexcore_conversation
