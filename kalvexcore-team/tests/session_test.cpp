// The live team session over real loops, a real database file and real
// loopback listeners: the member bridge settings, the stop, every way work
// reaches a slot, the notices, background attaches and the lead's spawn.
#include <boost/asio/ip/tcp.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/text.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::member;
using testing::run_coroutine;
using testing::wait_until;
using testing::TeamWorld;
using testing::TurnResult;

bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

struct Session : ::testing::Test, TeamWorld {
  Session() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)});
  }
  std::vector<kalvex::json> named(std::string_view name) { return bus->named(name); }
};

TEST_F(Session, BridgeSettingsNameTheFramedPortAndThisSessionsToken) {
  run_coroutine([&]() -> awaitable<void> {
    auto first = co_await start("team-1");
    const auto config = first->mcp_stdio_config("m1");
    EXPECT_EQ(config.team_id, "team-1");
    EXPECT_EQ(config.slot_id, "m1");
    EXPECT_EQ(config.port, first->tool_server()->tcp_port());
    EXPECT_NE(config.port, first->tool_server()->http_port());
    EXPECT_EQ(config.binary_path, "/opt/kalvexcore/bin/kalvexcore");
    EXPECT_FALSE(config.token.empty());
    EXPECT_TRUE(accepts(config.port));
    EXPECT_TRUE(accepts(first->tool_server()->http_port()));
    co_await stop(first);
    co_await wait_until([&] { return !accepts(config.port); });
    EXPECT_FALSE(accepts(config.port));
    EXPECT_FALSE(accepts(first->tool_server()->http_port()));

    auto second = co_await start("team-1");
    EXPECT_NE(second->mcp_stdio_config("m1").token, config.token);
    EXPECT_NE(second->generation(), first->generation());
    co_await stop(second);
  }());
  // A bridge path that is not UTF-8 still gives a text.
  TeamSessionParts parts;
  EXPECT_EQ(kalvex::text::lossy_utf8(std::string("/opt/k\xff" "x")), "/opt/k\xEF\xBF\xBDx");
}

TEST_F(Session, StopEndsQueuedWorkOnceReleasesWaitersAndIsHarmlessTwice) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1", /*loops=*/false);
    auto a = co_await session->enqueue_user_message("lead", "to lead", std::nullopt, TeammateRole::Lead);
    auto b = co_await session->enqueue_user_message("m1", "to mia", std::nullopt, TeammateRole::Teammate);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(a->run.team_run_id, b->run.team_run_id);
    auto pending = session->member_runtime()->reserve_attach("m1", false);
    (void)pending;
    auto waiting = session->member_runtime()->reserve_attach("m1", false);
    EXPECT_EQ(waiting.kind, ReserveAttach::Kind::Pending);
    bus->clear();
    service->stop_session_unchecked("team-1");
    session->stop();
    auto outcome = co_await std::move(*waiting.waiter).wait();
    EXPECT_EQ(outcome.kind, AttachOutcome::Kind::SessionStopped);
    EXPECT_EQ(session->reserve_dynamic_member_attach("lead").kind, ReserveAttach::Kind::Stopped);
    EXPECT_EQ(session->work_coordinator()->invariant_violation(), std::nullopt);
    // Both slots' work was one run: one terminal event for it.
    EXPECT_EQ(named("team.runCancelled").size() + named("team.runFailed").size() + named("team.runCompleted").size(), 1u);
    auto refused = co_await session->enqueue_user_message("lead", "late", std::nullopt, TeammateRole::Lead);
    EXPECT_EQ(refused.error().message(), "Invalid request: Team session stopped for slot: lead");
    co_await session->event_loops()->wait_idle();
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE content = 'late'"), 0);
}

TEST_F(Session, AUserMessageIsStoredShownOnceQueuedAndAnswered) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    std::vector<std::string> files{"/a.txt"};
    auto ack = co_await session->enqueue_user_message("lead", "plan the release", std::move(files), TeammateRole::Lead);
    EXPECT_TRUE(ack) << (ack ? "" : ack.error().message());
    EXPECT_EQ(ack->enqueue_status, kalvex::api::TeamEnqueueStatus::Accepted);
    EXPECT_EQ(kalvex::enum_text(ack->run.source), "user_message");
    co_await wait_until([&] { return !named("team.childTurnCompleted").empty(); });
    // While that run is active, the next message joins it as an intervention.
    turns->script = [&](AgentTurnRequest r) -> awaitable<TurnResult> {
      co_await wait_until([] { return false; }, 30);
      co_return co_await turns->start_and_finish(std::move(r));
    };
    auto first = co_await session->enqueue_user_message("m1", "one", std::nullopt, TeammateRole::Teammate);
    auto second = co_await session->enqueue_user_message("m1", "two", std::nullopt, TeammateRole::Teammate);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(second->run.team_run_id, first->run.team_run_id);
    EXPECT_EQ(second->run.has_user_intervention, true);
    co_await wait_until([&] { return turns->taken().size() >= 3 && unread("team-1", "m1").empty(); });
    co_await stop(session);
  }());
  // The user's bubble, once, in the member's conversation.
  ASSERT_GE(store->rows.size(), 1u);
  EXPECT_EQ(store->rows[0].conversation_id, "conv-lead");
  EXPECT_EQ(store->rows[0].position, "right");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE from_agent_id = 'user' AND read = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE files = '[\"/a.txt\"]'"), 1);
}

TEST_F(Session, RefusedUserMessagesStoreNothingAndRefusedCommitsLeaveTheMailRead) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1", false);
    auto unknown = co_await session->enqueue_user_message("ghost", "hi", std::nullopt, TeammateRole::Teammate);
    EXPECT_EQ(unknown.error().message(), "Agent not found: ghost");
    EXPECT_FALSE(session->work_coordinator()->slot_snapshot("ghost"));  // no state left for the stranger

    // A member being removed refuses before any mail is stored.
    auto begun = session->member_runtime()->begin_remove("m1");
    EXPECT_EQ(begun.kind, BeginRemove::Kind::NotTracked);
    session->member_runtime()->seed_ready("m1");
    auto removing = session->member_runtime()->begin_remove("m1");
    EXPECT_EQ(removing.kind, BeginRemove::Kind::Lease);
    auto refused = co_await session->enqueue_user_message("m1", "hi", std::nullopt, TeammateRole::Teammate);
    EXPECT_EQ(refused.error().message(), "Invalid request: Team slot is being removed: m1");

    // A runtime still starting holds the work: accepted, but blocked.
    auto held = co_await session->enqueue_user_message("lead", "wait", std::nullopt, TeammateRole::Lead);
    EXPECT_TRUE(held);
    EXPECT_EQ(held->enqueue_status, kalvex::api::TeamEnqueueStatus::BlockedRuntimeStarting);

    // A commit refused after the lease: the stored message ends read.
    auto lease = session->work_coordinator()->acquire_enqueue({"lead", RunCausality::detached(), TeammateRole::Lead,
                                                               WorkSource::McpSendMessage});
    EXPECT_TRUE(lease);
    auto mail = co_await session->mailbox()->write("team-1", "lead", "m1", MailboxMessageType::Message, "late reply",
                                                   std::nullopt);
    session->work_coordinator()->set_runtime_constraint("lead", RuntimeConstraint::session_stopped());
    auto commit = co_await session->commit_persisted_enqueue(*lease, mail->id);
    EXPECT_FALSE(commit);
    co_await stop(session);
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE content = 'hi'"), 0);
  EXPECT_EQ(count("SELECT read FROM mailbox WHERE content = 'late reply'"), 1);
  // Work ended by the stop leaves its mail unread for the next session's recovery.
  EXPECT_EQ(count("SELECT read FROM mailbox WHERE content = 'wait'"), 0);
}

TEST_F(Session, ABubbleThatCannotBeShownDoesNotFailTheMessage) {
  struct FailingStore final : TeamProjectionMessageStore {
    std::string mint_message_id() override { return "x"; }
    awaitable<TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(std::string, std::string,
                                                                                        std::string) override {
      co_return std::unexpected(TeamError::invalid_request("store down"));
    }
    awaitable<TeamResult<void>> insert_projected_message(kalvex::db::MessageRow) override {
      co_return std::unexpected(TeamError::invalid_request("store down"));
    }
  };
  store = nullptr;
  auto failing = std::make_shared<FailingStore>();
  kalvex::testkit::LogCapture logs;
  run_coroutine([&]() -> awaitable<void> {
    auto team = co_await service->load_owned_team("team-1", "user-1");
    TeamSessionParts parts;
    parts.executor = co_await boost::asio::this_coro::executor;
    parts.team = *team;
    parts.user_id = "user-1";
    parts.team_repository = db.repo;
    parts.projection_store = failing;
    parts.broadcaster = bus;
    parts.turn_execution = turns;
    parts.service = service;
    auto session = TeamSession::start_with_prompt_dump(std::move(parts));
    auto ack = co_await (*session)->enqueue_user_message("lead", "hi", std::nullopt, TeammateRole::Lead);
    EXPECT_TRUE(ack);
    co_await (*session)->project_team_system_message("lead", "conv-lead", "mail-1", "notice");
    (*session)->stop();
    co_await (*session)->event_loops()->wait_idle();
  }());
  int warnings = 0;
  for (const auto& e : logs.events()) {
    warnings += e.message == "failed to project user right bubble (non-fatal)" ||
                e.message == "team system message projection failed (non-fatal)";
  }
  EXPECT_EQ(warnings, 2);
}

TEST_F(Session, RecoveryQueuesEachUnreadMessageOnceAndTheLeadWakesOnTheNewest) {
  run_coroutine([&]() -> awaitable<void> {
    Mailbox mailbox(db.repo);
    (void)co_await mailbox.write("team-1", "m1", "user", MailboxMessageType::Message, "old", std::nullopt);
    (void)co_await mailbox.write("team-1", "m1", "user", MailboxMessageType::Message, "older", std::nullopt);
    auto session = co_await start("team-1", false);
    EXPECT_TRUE(co_await session->try_start_recovery_drain("ensure_session_ready"));
    EXPECT_TRUE(co_await session->try_start_recovery_drain("ensure_session_ready"));
    auto snap = session->work_coordinator()->slot_snapshot("m1");
    EXPECT_TRUE(snap);
    EXPECT_EQ(snap->queued_background_count, 2u);
    EXPECT_FALSE(session->run_manager()->current_active_run_id());

    // Two answers from m1 to the lead: the newest is the one queued.
    (void)co_await mailbox.write("team-1", "lead", "m1", MailboxMessageType::Message, "first", std::nullopt);
    auto newest = co_await mailbox.write("team-1", "lead", "m1", MailboxMessageType::Message, "second", std::nullopt);
    (void)co_await mailbox.write("team-1", "lead", "other", MailboxMessageType::Message, "unrelated", std::nullopt);
    EXPECT_TRUE(co_await session->wake_leader_after_recovery_message("m1", WorkSource::ShutdownRejected));
    EXPECT_TRUE(co_await session->wake_leader_after_recovery_message("nobody", WorkSource::ShutdownRejected));
    auto lead_snap = session->work_coordinator()->slot_snapshot("lead");
    EXPECT_EQ(lead_snap->queued_foreground_count + lead_snap->queued_background_count, 1u);
    // No loop runs here, so the lead's runtime counts as starting: lift it to claim.
    session->work_coordinator()->set_runtime_constraint("lead", RuntimeConstraint::ready());
    auto next = session->work_coordinator()->next("lead");
    EXPECT_EQ(next.kind, NextWork::Kind::Batch);
    if (next.batch) {
      EXPECT_EQ(next.batch->message_ids, (std::vector<std::string>{newest->id}));
    }
    co_await stop(session);
  }());
}

TEST_F(Session, AnInterruptedTeammateIsReportedToTheLeadAsIdleNotice) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1", false);
    EXPECT_TRUE(co_await session->notify_leader_child_interrupted("m1", std::nullopt));
    EXPECT_TRUE(co_await session->notify_leader_child_interrupted("m1", std::string("stopped by hand")));
    auto lead = session->work_coordinator()->slot_snapshot("lead");
    EXPECT_TRUE(lead);
    EXPECT_EQ(lead->queued_foreground_count + lead->queued_background_count, 2u);
    co_await stop(session);
  }());
  auto mail = unread("team-1", "lead");
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].content, "Agent m1 was interrupted by the user.");
  EXPECT_EQ(mail[0].summary, "Interrupted by user");
  EXPECT_EQ(mail[0].type, MailboxMessageType::IdleNotification);
  EXPECT_EQ(mail[0].from_agent_id, "m1");
  EXPECT_EQ(mail[1].content, "stopped by hand");

  // A team without a lead: nothing written, success.
  seed_team("team-2", {member("solo", "Solo", TeammateRole::Teammate)});
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-2", false);
    EXPECT_TRUE(co_await session->notify_leader_child_interrupted("solo", std::nullopt));
    auto woke = co_await session->wake_leader_after_recovery_message("solo", WorkSource::ShutdownRejected);
    EXPECT_EQ(woke.error().message(), "Agent not found: lead");
    co_await stop(session);
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE team_id = 'team-2'"), 0);
}

// ---- background attach

struct Attach : Session {
  // A member added to the stored team, the roster and the registry (not attached).
  awaitable<TeamAgent> add_member(const std::shared_ptr<TeamSession>& session, const std::string& slot) {
    TeamAgent m = member(slot, "Member " + slot, TeammateRole::Teammate);
    conversations->extras[m.conversation_id] = {{"teamId", "team-1"}};
    co_await session->teammates()->add_agent(m);
    co_return m;
  }
};

TEST_F(Attach, AReadyAttachRegistersTheLoopLiftsTheConstraintAndPublishes) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    auto m = co_await add_member(session, "m2");
    auto reserved = session->reserve_dynamic_member_attach("m2");
    EXPECT_EQ(reserved.kind, ReserveAttach::Kind::Reserved);
    auto outcome = co_await session::attach_member_runtime(service, session, m, *reserved.lease);
    EXPECT_EQ(outcome.kind, AttachOutcome::Kind::Ready);
    EXPECT_TRUE(session->event_loops()->has("m2"));
    EXPECT_EQ(session->member_runtime()->snapshot("m2").kind, MemberRuntimeState::Kind::Ready);
    EXPECT_TRUE(conversations->extra("conv-m2")["team_mcp_stdio_config"].is_object());
    auto ready = named("team.agentRuntimeStatusChanged");
    EXPECT_EQ(ready.back()["status"], "ready");
    EXPECT_EQ(ready.back()["slot_id"], "m2");
    co_await stop(session);
  }());
}

TEST_F(Attach, AFailedConfigurationTellsTheLeadAndEndsTheLease) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    auto m = co_await add_member(session, "m2");
    conversations->patch_fails.insert("conv-m2");
    auto reserved = session->reserve_dynamic_member_attach("m2");
    auto outcome = co_await session::attach_member_runtime(service, session, m, *reserved.lease);
    EXPECT_EQ(outcome.kind, AttachOutcome::Kind::Failed);
    EXPECT_EQ(outcome.failure->classification, "runtime_start_failed");
    auto state = session->member_runtime()->snapshot("m2");
    EXPECT_EQ(state.kind, MemberRuntimeState::Kind::Failed);
    auto refused = co_await session->enqueue_user_message("m2", "hi", std::nullopt, TeammateRole::Teammate);
    EXPECT_EQ(refused.error().message(), "Invalid request: Team slot runtime failed (runtime_start_failed): m2");
    co_await wait_until([&] { return turns->taken().size() >= 1; });
    co_await stop(session);
  }());
  const auto failed = named("team.agentRuntimeStatusChanged");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["status"], "failed");
  EXPECT_EQ(failed.back()["error"], "Assistant runtime failed to start");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'lead' AND from_agent_id = 'm2' AND content = "
                  "'Spawned teammate m2 failed to attach its runtime. Error: Assistant runtime failed to start'"),
            1);
  // The lead got work for it.
  EXPECT_GE(turns->taken().size(), 1u);
  EXPECT_EQ(turns->taken()[0].slot_id, "lead");
}

TEST_F(Attach, AnAttachOvertakenByRemovalOrStopCleansUpAfterItself) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    auto m = co_await add_member(session, "m2");
    auto reserved = session->reserve_dynamic_member_attach("m2");
    // The removal begins while the attach configures the runtime.
    auto begun = session->member_runtime()->begin_remove("m2");
    EXPECT_EQ(begun.kind, BeginRemove::Kind::Lease);
    auto outcome_task = session::attach_member_runtime(service, session, m, *reserved.lease);
    session->member_runtime()->finish_remove(*begun.lease);
    auto outcome = co_await std::move(outcome_task);
    EXPECT_EQ(outcome.kind, AttachOutcome::Kind::Removed);
    EXPECT_FALSE(session->event_loops()->has("m2"));

    // Stopped between the ready commit and the publication: the loop it
    // registered is removed again.
    auto m3 = co_await add_member(session, "m3");
    auto r3 = session->reserve_dynamic_member_attach("m3");
    service->stop_session_unchecked("team-1");
    auto stopped = co_await session::attach_member_runtime(service, session, m3, *r3.lease);
    EXPECT_NE(stopped.kind, AttachOutcome::Kind::Ready);
    EXPECT_FALSE(session->event_loops()->has("m3"));
    co_await session->event_loops()->wait_idle();
  }());
  auto kills = tasks->kills();
  EXPECT_GE(std::count(kills.begin(), kills.end(), "conv-m2:TeamMcpRebuild"), 2);
}

// ---- spawning

struct Spawn : Session {
  Spawn() {
    catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}};
    define_assistant("helper", "Helper", "kalvexng");
  }
};

TEST_F(Spawn, TheLeadSpawnsAGreetedTeammateThatAttachesInTheBackground) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    bus->clear();
    SpawnAgentRequest request{"  Nia  ", " helper "};
    auto spawned = co_await service->spawn_agent_in_session("team-1", "lead", std::move(request));
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message());
    EXPECT_EQ(spawned->name, "Nia");
    EXPECT_EQ(spawned->role, TeammateRole::Teammate);
    EXPECT_EQ(spawned->assistant_id, "helper");
    EXPECT_EQ(named("team.agentSpawned").size(), 1u);
    co_await wait_until([&] { return session->member_runtime()->snapshot(spawned->slot_id).kind ==
                                 MemberRuntimeState::Kind::Ready &&
                             !turns->taken().empty(); });
    EXPECT_TRUE(session->event_loops()->has(spawned->slot_id));
    EXPECT_FALSE(turns->taken().empty());
    if (!turns->taken().empty()) {
      EXPECT_EQ(turns->taken()[0].slot_id, spawned->slot_id);
      EXPECT_NE(turns->taken()[0].prompt.find("You have been spawned as a teammate."), std::string::npos);
    }
    co_await stop(session);
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE from_agent_id = 'lead' AND content = 'You have been spawned as "
                  "a teammate. Read your mailbox and wait for instructions.'"),
            1);
  auto row = run_coroutine(db.repo->get_team("team-1"));
  EXPECT_EQ(Team::from_row(**row)->agents.size(), 3u);
}

TEST_F(Spawn, RefusalsChangeNothing) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1", false);
    struct Case {
      std::string caller;
      SpawnAgentRequest request;
      std::string error;
    } cases[] = {
        {"m1", {"Nia", "helper"}, "Leader-only action: spawn_agent"},
        {"ghost", {"Nia", "helper"}, "Agent not found: ghost"},
        {"lead", {"   ", "helper"}, "Invalid request: spawn_agent.name must not be empty"},
        {"lead", {"\x01\x02", "helper"}, "Invalid request: spawn_agent.name is empty after normalization"},
        {"lead", {" MIA ", "helper"}, "Agent name already taken: MIA"},
        {"lead", {"Nia", "  "}, "Invalid request: spawn_agent.assistant_id is required"},
        {"lead", {"Nia", std::nullopt}, "Invalid request: spawn_agent.assistant_id is required"},
        {"lead", {"Nia", "unknown"}, "Invalid request: Assistant is not available for team mode: unknown"},
    };
    for (auto& c : cases) {
      auto got = co_await session->spawn_agent(c.caller, c.request);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error) << c.request.name;
      }
    }
    // A name stored meanwhile by an overlapping spawn is caught under the lock.
    PersistSpawnedAgentRequest overlap{"user-1", "team-1", "s-x", "nia", "kalvexng", "", "helper"};
    auto first = co_await service->persist_spawned_agent(overlap);
    EXPECT_TRUE(first);
    overlap.slot_id = "s-y";
    overlap.name = "NIA";
    auto second = co_await service->persist_spawned_agent(overlap);
    EXPECT_EQ(second.error().kind(), TeamError::Kind::AgentNameTaken);
    co_await stop(session);
  }());
  EXPECT_TRUE(named("team.agentSpawned").empty());
  EXPECT_EQ(conversations->created.size(), 1u);
  SpawnAgentRequest request{"N", "helper"};
  auto none = run_coroutine(service->spawn_agent_in_session("team-9", "lead", std::move(request)));
  EXPECT_EQ(none.error().message(), "Session not found: team-9");
}

}  // namespace
}  // namespace kalvexcore_team
