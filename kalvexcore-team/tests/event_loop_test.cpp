// The member loops through the registry: wake-ups, batches, finalisation and
// the run events, against a scripted turn port and a real database file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <thread>

#include "loop_support.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::LoopSessionDouble;
using testing::MemoryStore;
using testing::event_names;
using testing::RecordingBroadcaster;
using testing::RecordingCancelPort;
using testing::run_coroutine;
using testing::ScriptedTurnPort;
using testing::TeamDb;
using testing::TurnResult;

using testing::member;

// Yields to the loops until `done` holds (or about a second has passed).
awaitable<void> settle(const std::function<bool()>& done, int max_ms = 2000) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex);
  for (int i = 0; i < max_ms && !done(); ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

struct LoopFixture : ::testing::Test {
  TeamDb db;
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingCancelPort> cancel = std::make_shared<RecordingCancelPort>();
  std::shared_ptr<ScriptedTurnPort> port = std::make_shared<ScriptedTurnPort>();
  std::shared_ptr<LoopSessionDouble> session = std::make_shared<LoopSessionDouble>(
      "team-1", std::vector<TeamAgent>{member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)},
      db.repo, bus, store, cancel);
  std::shared_ptr<EventLoopRegistry> registry;

  awaitable<void> start(std::string first, std::string second = {}) {
    std::vector<std::string> slots{first};
    if (!second.empty()) slots.push_back(second);
    registry = std::make_shared<EventLoopRegistry>(co_await boost::asio::this_coro::executor);
    session->set_registry(registry);
    for (const auto& s : slots) {
      auto spawned = registry->spawn(s, session->context(s, port, session));
      EXPECT_TRUE(spawned.has_value());
    }
  }
  awaitable<void> stop() {
    registry->shutdown();
    co_await registry->wait_idle();
  }
  std::vector<std::string> names(std::string_view prefix) { return event_names(*bus, prefix); }
};

TEST_F(LoopFixture, AUserMessageRunsOneLeadTurnWithTheEventsInOrder) {
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    auto sent = co_await session->send("lead", "user", "hello team", WorkSource::UserMessage,
                                       RunCausality::user_request());
    EXPECT_TRUE(sent.has_value());
    co_await settle([&] { return !bus->named("team.childTurnCompleted").empty() && session->preparations >= 2; });
    co_await stop();
  }());
  std::vector<std::string> seen;
  for (const auto& m : bus->messages()) {
    if (m.name == "team.agentStatusChanged") {
      seen.push_back(m.data["slot_id"].get<std::string>() + ":" + m.data["status"].get<std::string>());
    } else if (m.name.starts_with("team.run") || m.name.starts_with("team.child")) {
      seen.push_back(m.name);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"team.runAccepted", "team.runUpdated", "lead:working", "team.runStarted",
                                            "team.childTurnStarted", "team.runCompleted", "team.childTurnCompleted",
                                            "lead:idle"}));
  auto accepted = bus->named("team.runAccepted")[0];
  EXPECT_EQ(accepted["queued_intent_count"], 1);
  EXPECT_EQ(bus->named("team.runUpdated")[0]["starting_batch_count"], 1);
  auto requests = port->taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message_count, 1u);
  EXPECT_TRUE(requests[0].team_run_id);
  // The first turn carries the role prompt, an empty line, then the wake payload.
  EXPECT_TRUE(requests[0].prompt.starts_with("Team: \"Crew\"\n\n## Team Governance"));
  EXPECT_NE(requests[0].prompt.find("\n\n## New Messages\n\n- From `user` [message]: hello team\n"), std::string::npos);
  EXPECT_NE(requests[0].prompt.find("No tasks on the board."), std::string::npos);
  // The user's own message is not mirrored by the loop.
  EXPECT_TRUE(store->rows.empty());
  run_coroutine([&]() -> awaitable<void> {
    auto unread = co_await session->mailbox()->peek_unread("team-1", "lead");
    EXPECT_TRUE(unread->empty());
  }());
}

TEST_F(LoopFixture, OneWakeDrainsThreeBatchesAndFiveNotifiesPrepareOnce) {
  // Five wake-ups while the loop is busy with a turn: one preparation after it.
  auto [release_tx, release_rx] = kalvex::Mpsc<bool>::make(1);
  auto gate = std::make_shared<kalvex::MpscReceiver<bool>>(std::move(release_rx));
  std::atomic<bool> gated{true};
  port->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
    if (gated.exchange(false)) (void)co_await gate->async_recv();
    co_return co_await port->start_and_finish(std::move(r));
  };
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    co_await session->send("lead", "user", "first", WorkSource::UserMessage, RunCausality::detached());
    co_await settle([&] { return port->taken().size() == 1; });
    EXPECT_EQ(session->preparations, 1);
    for (int i = 0; i < 5; ++i) registry->notify("lead");
    (void)release_tx.try_send(true);
    co_await settle([&] { return session->preparations >= 3; });
    co_await settle([&] { return session->preparations > 3; }, 50);
    EXPECT_EQ(session->preparations, 3);  // the turn, the drain after it, the one stored wake

    // Three queues filled before the next wake: three turns back to back.
    session->set_registry(nullptr);  // no wake-ups while filling
    co_await session->send("lead", "m1", "bg", WorkSource::McpSendMessage, RunCausality::detached());
    co_await session->send("lead", "m1", "ctl", WorkSource::McpShutdownRequest, RunCausality::detached());
    co_await session->send("lead", "user", "fg", WorkSource::UserMessage, RunCausality::detached());
    session->set_registry(registry);
    registry->notify("lead");
    co_await settle([&] { return port->turns >= 4 && session->preparations >= 7; });
    co_await stop();
  }());
  auto all = port->taken();
  ASSERT_EQ(all.size(), 4u);
  std::vector<AgentTurnRequest> requests(all.begin() + 1, all.end());
  EXPECT_NE(requests[0].prompt.find("]: fg\n"), std::string::npos);
  EXPECT_NE(requests[1].prompt.find("]: ctl\n"), std::string::npos);
  EXPECT_NE(requests[2].prompt.find("]: bg\n"), std::string::npos);
  // Only the first turn carries the role prompt.
  EXPECT_TRUE(all[0].prompt.starts_with("Team: "));
  EXPECT_TRUE(requests[0].prompt.starts_with("## New Messages"));
  // Teammate mail is mirrored into the lead's conversation, once per message.
  EXPECT_EQ(store->rows.size(), 2u);
}

TEST_F(LoopFixture, AlreadyRunningHandsTheBatchBackAndTheNextWakeRunsIt) {
  std::atomic<int> refusals{1};
  port->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
    if (refusals-- > 0) {
      co_return std::unexpected(AgentTurnExecutionError::skipped("conversation conv-lead is already running"));
    }
    co_return co_await port->start_and_finish(std::move(r));
  };
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    co_await session->send("lead", "user", "hi", WorkSource::UserMessage, RunCausality::detached());
    co_await settle([&] { return port->taken().size() == 1 && session->preparations >= 1; });
    co_await settle([] { return false; }, 50);
    auto snap = session->work_coordinator()->slot_snapshot("lead");
    EXPECT_EQ(snap->state, kalvex::api::TeamSlotWorkState::Queued);
    EXPECT_EQ((co_await session->teammates()->get_agent("lead"))->status, TeammateStatus::Idle);
    EXPECT_EQ((co_await session->mailbox()->peek_unread("team-1", "lead"))->size(), 1u);
    registry->notify("lead");
    co_await settle([&] { return port->turns == 1; });
    co_await stop();
  }());
  EXPECT_EQ(port->taken().size(), 2u);
}

TEST_F(LoopFixture, APauseBeforeTheStartCancelsTheTurnOnce) {
  port->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
    session->work_coordinator()->pause_slot(r.slot_id);
    co_return co_await port->start_and_finish(std::move(r));
  };
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    co_await session->send("lead", "user", "hi", WorkSource::UserMessage, RunCausality::user_request());
    co_await settle([&] { return port->turns == 1 && !bus->named("team.agentStatusChanged").empty() &&
                                 bus->named("team.agentStatusChanged").back()["status"] == "idle"; });
    co_await stop();
  }());
  EXPECT_EQ(cancel->calls, std::vector<std::string>{"user-1/conv-lead/turn-1"});
  EXPECT_EQ(bus->named("team.childTurnCancelled").size(), 1u);
  EXPECT_TRUE(bus->named("team.childTurnStarted").empty());
  EXPECT_TRUE(bus->named("team.childTurnCompleted").empty());  // the loop's terminalize was stale
}

TEST_F(LoopFixture, FailuresFinaliseTheBatchAndMarkTheMember) {
  std::atomic<int> n{0};
  port->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
    if (n++ == 0) co_return std::unexpected(AgentTurnExecutionError::failed("Conversation not found: conv-m1"));
    co_return co_await port->start_and_finish(std::move(r), true);
  };
  run_coroutine([&]() -> awaitable<void> {
    co_await start("m1", "lead");
    co_await session->send("m1", "lead", "task one", WorkSource::McpSendMessage, RunCausality::detached());
    co_await settle([&] { return n == 1 && session->preparations >= 2; });
    EXPECT_EQ((co_await session->teammates()->get_agent("m1"))->status, TeammateStatus::Error);
    EXPECT_TRUE((co_await session->mailbox()->peek_unread("team-1", "m1"))->empty());
    co_await session->send("m1", "lead", "task two", WorkSource::McpSendMessage, RunCausality::detached());
    co_await settle([&] { return n == 2 && port->turns == 1; });
    // The failed turn still ends with mark_idle: the teammate's idle notice reaches the lead, who is woken.
    co_await settle([&] { return port->taken().size() >= 3; });
    co_await stop();
  }());
  auto requests = port->taken();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].slot_id, "lead");
  EXPECT_NE(requests[2].prompt.find("[idle_notification]: idle"), std::string::npos);
}

TEST_F(LoopFixture, RemovingASlotMidTurnStopsItsLoopAndEndsTheRun) {
  auto [release_tx, release_rx] = kalvex::Mpsc<bool>::make(1);
  auto gate = std::make_shared<kalvex::MpscReceiver<bool>>(std::move(release_rx));
  std::atomic<bool> abandoned{false};
  port->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
    const std::string turn_id = "turn-x";
    TurnStartedNotice notice{r.slot_id, r.conversation_id, turn_id, r.team_run_id, r.role};
    co_await (*r.on_turn_started)(std::move(notice));
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag = true; }
    } mark{abandoned};
    (void)co_await gate->async_recv();  // never released: the turn is abandoned
    AgentTurnOutcome outcome{r.conversation_id, turn_id, std::nullopt, false};
    co_return outcome;
  };
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    co_await session->send("lead", "user", "hi", WorkSource::UserMessage, RunCausality::user_request());
    co_await settle([&] { return !bus->named("team.runStarted").empty(); });
    auto coordinator = session->work_coordinator();
    coordinator->set_runtime_constraint("lead", RuntimeConstraint::removing(1));
    registry->remove("lead");
    auto settled = coordinator->settle_removed_slot("lead");
    EXPECT_TRUE(settled.target);
    co_await registry->wait_idle();  // the loop ended without waiting for the turn
    EXPECT_EQ(cancel->calls, std::vector<std::string>{"user-1/conv-lead/turn-x"});
    EXPECT_FALSE(registry->has("lead"));
    EXPECT_FALSE(session->runs()->current_active_run_id());
    // The slot can be registered again.
    EXPECT_TRUE(registry->spawn("lead", session->context("lead", port, session)).has_value());
    EXPECT_EQ(registry->spawn("lead", session->context("lead", port, session)).error(),
              EventLoopRegistrationError::Duplicate);
    co_await stop();
    EXPECT_EQ(registry->spawn("m1", session->context("m1", port, session)).error(), EventLoopRegistrationError::Stopped);
    EXPECT_FALSE(registry->has("lead"));
    registry->shutdown();  // twice: nothing
  }());
  EXPECT_TRUE(abandoned);  // the abandoned turn's task ended too
  EXPECT_EQ(names("team.run").back(), "team.runCompleted");
  EXPECT_TRUE(bus->named("team.childTurnCompleted").empty());
  (void)release_tx;
}

TEST_F(LoopFixture, PreparationFailuresAreLoggedAndTheLoopSleeps) {
  kalvex::testkit::LogCapture logs;
  run_coroutine([&]() -> awaitable<void> {
    co_await start("ghost");
    registry->notify("ghost");
    co_await settle([&] { return session->preparations >= 0 && !logs.events().empty(); });
    co_await settle([&] {
      for (const auto& e : logs.events()) {
        if (e.message == "event loop reconcile failed") return true;
      }
      return false;
    });
    co_await stop();
  }());
  bool found = false;
  for (const auto& e : logs.events()) {
    if (e.message == "event loop reconcile failed") {
      found = true;
      EXPECT_EQ(e.fields["error"], "Agent not found: ghost");
      EXPECT_EQ(e.fields["slot_id"], "ghost");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LoopFixture, WakePromptsAreDumpedWhenAFolderIsSet) {
  session->set_dump_dir(db.dir.path() / "prompt-dumps");
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    co_await session->send("lead", "user", "dump me", WorkSource::UserMessage, RunCausality::detached());
    co_await settle([&] { return port->turns == 1; });
    co_await stop();
  }());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(db.dir.path() / "prompt-dumps")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("kind: team-wake-prompt\n"));
  EXPECT_NE(text.find("needs_role_prompt: true\nunread_count: 1\n"), std::string::npos);
  EXPECT_NE(text.find("]: dump me\n"), std::string::npos);
}

TEST_F(LoopFixture, MailIsNotHandedToASecondTurnWhenMarkingItReadMeetsABusyDatabase) {
  // Another writer holds the database past the busy timeout while the first
  // turn ends (as a stalled writer can under load): the turn's mail must still
  // end up read, not be found unread and handed to a second turn.
  auto locker = kalvex::db::testing::raw_connection(db.db.path());
  std::thread releaser;
  std::atomic<bool> released{false};
  port->script = [&](AgentTurnRequest request) -> awaitable<TurnResult> {
    if (port->turns == 0) {
      EXPECT_TRUE(locker->execute_batch("BEGIN IMMEDIATE").has_value());
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5600));
        EXPECT_TRUE(locker->execute_batch("COMMIT").has_value());
        released = true;
      });
    }
    co_return co_await port->start_and_finish(std::move(request));
  };
  std::optional<std::string> sent;
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    auto id = co_await session->send("lead", "user", "once", WorkSource::UserMessage, RunCausality::detached());
    if (id) sent = *id;
    co_await settle([&] { return port->turns >= 1; });
    // The batch ends (the slot idles) only once its mail is marked read.
    auto ended = [&] {
      auto slot = session->work_coordinator()->slot_snapshot("lead");
      return port->turns >= 2 || (released && slot && slot->state == kalvex::api::TeamSlotWorkState::Idle);
    };
    co_await settle(ended, 15000);
    co_await settle([&] { return port->turns >= 2; }, 300);
    auto unread = co_await session->mailbox()->peek_unread("team-1", "lead");
    EXPECT_TRUE(unread && unread->empty());
    co_await stop();
  }());
  if (releaser.joinable()) releaser.join();
  ASSERT_TRUE(sent);
  auto requests = port->taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message_ids, std::vector<std::string>{*sent});
}

TEST_F(LoopFixture, MailWhoseMarkOutlastsEveryRetryIsKeptMarkedLaterAndNeverHandedOnAgain) {
  // The loop's database gives up on a held write lock almost at once, so a
  // hold outlasts every quick retry of the mark-read (as a hold of minutes
  // would with the usual busy timeout). The first turn's mail and the mail
  // that came during that turn each reach exactly one turn, and both end up
  // read once the hold ends, with no further wake-up.
  kalvex::db::PoolOptions impatient;
  impatient.connection.busy_timeout = std::chrono::milliseconds(20);
  auto quick = kalvex::db::Database::open(db.db.path(), impatient);
  ASSERT_TRUE(quick) << quick.error().message();
  session = std::make_shared<LoopSessionDouble>(
      "team-1", std::vector<TeamAgent>{member("lead", "Lead", TeammateRole::Lead)},
      std::make_shared<kalvex::db::SqliteTeamRepository>(*quick), bus, store, cancel);
  auto locker = kalvex::db::testing::raw_connection(db.db.path());
  std::optional<std::string> first;
  std::optional<std::string> second;
  port->script = [&](AgentTurnRequest request) -> awaitable<TurnResult> {
    if (port->turns == 0) {
      auto id = co_await session->send("lead", "user", "second", WorkSource::UserMessage, RunCausality::detached());
      if (id) second = *id;
      EXPECT_TRUE(locker->execute_batch("BEGIN IMMEDIATE").has_value());
    }
    co_return co_await port->start_and_finish(std::move(request));
  };
  auto unread = [&]() -> awaitable<std::size_t> {
    auto mail = co_await session->mailbox()->peek_unread("team-1", "lead");
    co_return mail ? mail->size() : 99;
  };
  std::size_t left_unread = 99;
  int preparations_after_release = 0;
  int preparations_at_release = 0;
  run_coroutine([&]() -> awaitable<void> {
    co_await start("lead");
    auto id = co_await session->send("lead", "user", "first", WorkSource::UserMessage, RunCausality::detached());
    if (id) first = *id;
    // Turn 1, turn 2, a round that finds nothing, and the round of the wake
    // given during turn 1: all while the lock is held.
    co_await settle([&] { return session->preparations >= 4; }, 10000);
    co_await settle([] { return false; }, 200);
    preparations_at_release = session->preparations;
    EXPECT_TRUE(locker->execute_batch("COMMIT").has_value());
    for (int i = 0; i < 200; ++i) {
      left_unread = co_await unread();
      if (left_unread == 0) break;
      co_await settle([] { return false; }, 50);
    }
    co_await settle([&] { return port->turns >= 3; }, 300);
    preparations_after_release = session->preparations;
    co_await stop();
  }());
  quick->close_blocking();
  ASSERT_TRUE(first && second);
  auto requests = port->taken();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].message_ids, std::vector<std::string>{*first});
  EXPECT_EQ(requests[1].message_ids, std::vector<std::string>{*second});
  EXPECT_EQ(left_unread, 0u);
  // The kept mail was marked while the loop waited: no round was needed.
  EXPECT_EQ(preparations_after_release, preparations_at_release);
}

TEST_F(LoopFixture, ALoopStoppedWhileItsMarkReadMeetsAHeldDatabaseGivesUpTheRetriesAndEnds) {
  // Another writer holds the database for longer than the loop lives; the
  // member is removed (or the session stops) while the turn's mark-read waits
  // out the busy timeout. The loop must not go on through every retry (each
  // can wait the whole busy timeout): it gives them up, keeps the mail as when
  // they run out (unread, for the next session's recovery) and ends.
  struct Case {
    std::string name;
    bool whole_session;
  };
  for (const Case& c : {Case{"member removed", false}, Case{"session stopped", true}}) {
    SCOPED_TRACE(c.name);
    kalvex::testkit::LogCapture logs;
    kalvex::db::PoolOptions patient;
    patient.connection.busy_timeout = std::chrono::milliseconds(1500);
    auto opened = kalvex::db::Database::open(db.db.path(), patient);
    ASSERT_TRUE(opened) << opened.error().message();
    const std::string team = c.whole_session ? "team-stopped" : "team-removed";
    session = std::make_shared<LoopSessionDouble>(
        team, std::vector<TeamAgent>{member("lead", "Lead", TeammateRole::Lead)},
        std::make_shared<kalvex::db::SqliteTeamRepository>(*opened), bus, store, cancel);
    port = std::make_shared<ScriptedTurnPort>();
    auto locker = kalvex::db::testing::raw_connection(db.db.path());
    bool ended = false;
    std::size_t left_unread = 0;
    run_coroutine([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The turn takes the lock and ends; the loop is stopped a little later,
      // while its first mark-read waits on the lock.
      port->script = [&, ex](AgentTurnRequest request) -> awaitable<TurnResult> {
        EXPECT_TRUE(locker->execute_batch("BEGIN IMMEDIATE").has_value());
        // No captures: the task outlives this turn.
        auto stop_soon = [](boost::asio::any_io_executor on, std::shared_ptr<EventLoopRegistry> loops,
                            bool whole) -> awaitable<void> {
          boost::asio::steady_timer t(on, std::chrono::milliseconds(300));
          co_await t.async_wait(boost::asio::use_awaitable);
          if (whole) {
            loops->shutdown();
          } else {
            loops->remove("lead");
          }
        };
        boost::asio::co_spawn(ex, stop_soon(ex, registry, c.whole_session), boost::asio::detached);
        co_return co_await port->start_and_finish(std::move(request));
      };
      co_await start("lead");
      (void)co_await session->send("lead", "user", "once", WorkSource::UserMessage, RunCausality::detached());
      // A hang guard only: the loop's end is what is checked.
      std::atomic<bool> idle{false};
      auto watch = [&]() -> awaitable<void> {
        co_await registry->wait_idle();
        idle = true;
      };
      boost::asio::co_spawn(ex, watch(), boost::asio::detached);
      co_await settle([&] { return idle.load(); }, 60000);
      ended = idle;
      EXPECT_TRUE(locker->execute_batch("COMMIT").has_value());
      auto unread = co_await session->mailbox()->peek_unread(team, "lead");
      left_unread = unread ? unread->size() : 99;
      registry->shutdown();
      co_await registry->wait_idle();
    }());
    opened->close_blocking();
    EXPECT_TRUE(ended);
    EXPECT_EQ(port->turns.load(), 1);
    EXPECT_EQ(left_unread, 1u);
    const auto gave_up = logs.with_message("team batch mailbox terminal mark-read failed");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_LT(gave_up[0].fields["attempts"].get<int>(), 4);  // not every retry
    EXPECT_TRUE(gave_up[0].fields.value("stopped", false));
    EXPECT_TRUE(logs.contains("team mail delivered to a turn is left unread as its loop ends"));
  }
}

TEST_F(LoopFixture, MailSentWhileTheLoopPreparesIsDeliveredExactlyOnce) {
  // The sender and the loop on two threads: work committed while the loop is
  // between reading the mail and claiming its batch rides in that batch, and
  // finalising the batch marks its mail read, so the turn must carry it too.
  constexpr int kMessages = 1200;
  constexpr int kSenders = 3;
  std::mutex sent_mu;
  std::vector<std::string> sent;
  boost::asio::io_context ctx;
  auto body = [&]() -> awaitable<void> {
    co_await start("lead");
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(boost::asio::co_spawn(
          ex,
          [&, s]() -> awaitable<void> {
            for (int i = 0; i < kMessages / kSenders; ++i) {
              auto id = co_await session->send("lead", "user", "message " + std::to_string(s) + "/" + std::to_string(i),
                                               WorkSource::UserMessage, RunCausality::detached());
              EXPECT_TRUE(id.has_value()) << id.error().message();
              std::lock_guard lock(sent_mu);
              if (id) sent.push_back(*id);
            }
          },
          boost::asio::use_future));
    }
    boost::asio::steady_timer wait(ex);
    for (auto& f : senders) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
      f.get();
    }
    // Quiet once no mail is unread and the slot holds no work. Waited for by
    // the clock, not by a count of polls: on a loaded machine each poll takes
    // far longer than its millisecond, and a stop before the quiet would leave
    // mail undelivered that this test would then count as lost.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < deadline) {
      auto unread = co_await session->mailbox()->peek_unread("team-1", "lead");
      auto slot = session->work_coordinator()->slot_snapshot("lead");
      quiet = unread && unread->empty() && slot && slot->state == kalvex::api::TeamSlotWorkState::Idle;
      if (quiet) break;
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(quiet) << "mail still unread or the slot still busy after 120 s";
    co_await stop();
  };
  auto done = boost::asio::co_spawn(ctx, body(), boost::asio::use_future);
  std::thread helpers[] = {std::thread([&] { ctx.run(); }), std::thread([&] { ctx.run(); })};
  ctx.run();
  for (auto& h : helpers) h.join();
  done.get();

  std::map<std::string, int> delivered;
  for (const auto& r : port->taken()) {
    EXPECT_EQ(r.message_count, r.message_ids.size());
    for (const auto& id : r.message_ids) ++delivered[id];
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kMessages));
  std::vector<std::string> lost, repeated;
  for (const auto& id : sent) {
    auto it = delivered.find(id);
    if (it == delivered.end()) lost.push_back(id);
    else if (it->second > 1) repeated.push_back(id);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " messages marked read without a turn";
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " messages delivered twice";
  EXPECT_EQ(delivered.size(), sent.size());
}

}  // namespace
}  // namespace kalvexcore_team
