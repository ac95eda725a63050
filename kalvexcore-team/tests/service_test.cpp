// The team service over a real team file: the lazy start with its events,
// the rebuild's limits, reconciling a live session, creating teams, adding
// and removing members.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::member;
using testing::run_coroutine;
using testing::TeamWorld;
using testing::wait_until;

struct Service : ::testing::Test, TeamWorld {
  Service() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)});
  }
  std::shared_ptr<TeamSession> live(const std::string& team = "team-1") { return service->published_session(team); }
  awaitable<void> shut(const std::string& team = "team-1") {
    auto s = live(team);
    service->stop_session_unchecked(team);
    if (s) co_await s->event_loops()->wait_idle();
  }
};

TEST_F(Service, AStartAnnouncesItsPhasesAndASecondOnlyReconciles) {
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session("team-1", "user-1"));
    auto session = live();
    EXPECT_TRUE(session);
    EXPECT_EQ(team_events(),
              (std::vector<std::string>{"session:starting/loading_team", "session:starting/starting_bridge",
                                        "session:starting/attaching_agents", "runtime:lead:pending",
                                        "runtime:m1:pending", "runtime:lead:ready", "runtime:m1:ready",
                                        "session:starting/recovering", "session:ready#2"}));
    for (const std::string slot : {"lead", "m1"}) {
      auto cfg = conversations->extra("conv-" + slot)["team_mcp_stdio_config"];
      EXPECT_EQ(cfg["port"], session->tool_server()->tcp_port());
      EXPECT_EQ(cfg["token"], session->tool_server()->token());
      EXPECT_EQ(cfg["slot_id"], slot);
    }
    bus->clear();
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    EXPECT_EQ(team_events(), (std::vector<std::string>{"session:ready"}));
    EXPECT_EQ(live(), session);

    // Stopped and started again: the same events, a new token and generation.
    const std::string token = session->tool_server()->token();
    co_await shut();
    bus->clear();
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    EXPECT_EQ(team_events().size(), 9u);
    EXPECT_NE(live()->tool_server()->token(), token);
    EXPECT_NE(live()->generation(), session->generation());
    co_await shut();
  }());
  EXPECT_EQ(tasks->kills().size(), 4u);  // each start stops every member's agent once

  auto foreign = run_coroutine(service->ensure_session("team-1", "intruder"));
  EXPECT_EQ(foreign.error().message(), "Forbidden: team team-1 is not owned by current user");
  bus->clear();
  auto unknown = run_coroutine(service->ensure_session_inner("ghost"));
  EXPECT_EQ(unknown.error().message(), "Team not found: ghost");
  EXPECT_EQ(team_events(), (std::vector<std::string>{"session:failed/loading_team"}));
  EXPECT_EQ(bus->named("team.sessionStatusChanged")[0]["error"], "team not found: ghost");
}

// The team file, except that the first read of a team fails as a database
// error would (later reads pass).
class FirstTeamReadFails final : public kalvex::db::ITeamRepository {
 public:
  explicit FirstTeamReadFails(std::shared_ptr<kalvex::db::ITeamRepository> inner) : inner_(std::move(inner)) {}
  Result<std::optional<kalvex::db::TeamRow>> get_team(std::string id) override {
    if (!failed_.exchange(true)) return failing_read();
    return inner_->get_team(std::move(id));
  }
  Result<void> create_team(kalvex::db::TeamRow row) override { return inner_->create_team(std::move(row)); }
  Result<std::vector<kalvex::db::TeamRow>> list_teams() override { return inner_->list_teams(); }
  Result<std::vector<kalvex::db::TeamRow>> list_teams_by_user(std::string user_id) override {
    return inner_->list_teams_by_user(std::move(user_id));
  }
  Result<void> update_team(std::string id, kalvex::db::UpdateTeamParams params) override {
    return inner_->update_team(std::move(id), std::move(params));
  }
  Result<void> delete_team(std::string id) override { return inner_->delete_team(std::move(id)); }
  Result<void> write_message(kalvex::db::MailboxMessageRow row) override { return inner_->write_message(std::move(row)); }
  Result<std::vector<kalvex::db::MailboxMessageRow>> read_unread_and_mark(std::string team_id,
                                                                          std::string to_agent_id) override {
    return inner_->read_unread_and_mark(std::move(team_id), std::move(to_agent_id));
  }
  Result<std::vector<kalvex::db::MailboxMessageRow>> peek_unread(std::string team_id, std::string to_agent_id) override {
    return inner_->peek_unread(std::move(team_id), std::move(to_agent_id));
  }
  Result<void> mark_read_batch(std::vector<std::string> message_ids) override {
    return inner_->mark_read_batch(std::move(message_ids));
  }
  Result<std::vector<kalvex::db::MailboxMessageRow>> get_history(std::string team_id, std::string to_agent_id,
                                                                 std::optional<std::int64_t> limit) override {
    return inner_->get_history(std::move(team_id), std::move(to_agent_id), limit);
  }
  Result<void> delete_mailbox_by_team(std::string team_id) override {
    return inner_->delete_mailbox_by_team(std::move(team_id));
  }
  Result<void> create_task(kalvex::db::TeamTaskRow row) override { return inner_->create_task(std::move(row)); }
  Result<std::optional<kalvex::db::TeamTaskRow>> find_task_by_id(std::string team_id, std::string task_id) override {
    return inner_->find_task_by_id(std::move(team_id), std::move(task_id));
  }
  Result<void> update_task(std::string task_id, kalvex::db::UpdateTaskParams params) override {
    return inner_->update_task(std::move(task_id), std::move(params));
  }
  Result<std::vector<kalvex::db::TeamTaskRow>> list_tasks(std::string team_id) override {
    return inner_->list_tasks(std::move(team_id));
  }
  Result<void> append_to_blocks(std::string task_id, std::string other_id) override {
    return inner_->append_to_blocks(std::move(task_id), std::move(other_id));
  }
  Result<void> remove_from_blocked_by(std::string task_id, std::string other_id) override {
    return inner_->remove_from_blocked_by(std::move(task_id), std::move(other_id));
  }
  Result<void> delete_tasks_by_team(std::string team_id) override {
    return inner_->delete_tasks_by_team(std::move(team_id));
  }

 private:
  static Result<std::optional<kalvex::db::TeamRow>> failing_read() {
    co_return std::unexpected(kalvex::db::DbError::query("disk I/O error"));
  }
  std::shared_ptr<kalvex::db::ITeamRepository> inner_;
  std::atomic<bool> failed_{false};
};

TEST_F(Service, AnOwnerThatCannotBeReadIsTheDatabaseErrorAndNothingStarts) {
  auto with_failing_read = [&] {
    auto d = deps();
    d.team_repository = std::make_shared<FirstTeamReadFails>(db.repo);
    return TeamSessionService::new_with_prompt_dump(std::move(d));
  };
  // Another user's team: the later read would have found it and started it.
  auto starting = with_failing_read();
  auto start = run_coroutine(starting->ensure_session("team-1", "intruder"));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), TeamError::Kind::Database);
  EXPECT_EQ(start.error().message(), kalvex::db::DbError::query("disk I/O error").message());
  EXPECT_EQ(starting->published_session("team-1"), nullptr);
  EXPECT_EQ(team_events(), std::vector<std::string>{});
  EXPECT_TRUE(tasks->kills().empty());

  // The roster check of a spawn: a name already taken is never stored.
  auto spawning = with_failing_read();
  PersistSpawnedAgentRequest taken{"user-1", "team-1", "s-x", "mia", "kalvexng", "", "helper"};
  auto spawned = run_coroutine(spawning->persist_spawned_agent(taken));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), TeamError::Kind::Database);
  EXPECT_TRUE(conversations->created.empty());
  EXPECT_EQ(Team::from_row(**run_coroutine(db.repo->get_team("team-1")))->agents.size(), 2u);
}

TEST_F(Service, ConcurrentStartsBuildOneSessionAndUnreadMailIsRecoveredOnce) {
  run_coroutine(Mailbox(db.repo).write("team-1", "lead", "user", MailboxMessageType::Message, "before restart",
                                       std::nullopt));
  run_coroutine([&]() -> awaitable<void> {
    std::optional<TeamResult<void>> second;
    auto other = [&]() -> awaitable<void> { second = co_await service->ensure_session_inner("team-1"); };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, other(), boost::asio::detached);
    auto first = co_await service->ensure_session_inner("team-1");
    co_await wait_until([&] { return second.has_value(); });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second && *second);
    co_await wait_until([&] { return !turns->taken().empty() && unread("team-1", "lead").empty(); });
    EXPECT_EQ(turns->taken().size(), 1u);
    co_await shut();
  }());
  EXPECT_EQ(bus->named("team.sessionStatusChanged").size(), 6u);  // 5 of the start, 1 of the reconciliation
  EXPECT_EQ(tasks->kills().size(), 2u);
}

TEST_F(Service, TheRebuildKeepsThreeInFlightLeadFirstAndAFailureStopsLaterStarts) {
  seed_team("team-5", {member("t1", "T1", TeammateRole::Teammate), member("t2", "T2", TeammateRole::Teammate),
                       member("boss", "Boss", TeammateRole::Lead), member("t3", "T3", TeammateRole::Teammate),
                       member("t4", "T4", TeammateRole::Teammate)});
  conversations->patch_delay = std::chrono::milliseconds(250);
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session_inner("team-5"));
    co_await shut("team-5");
  }());
  EXPECT_EQ(conversations->max_in_patch.load(), 3);
  EXPECT_EQ(conversations->patch_order.front(), "conv-boss");

  // The lead fails at once: nothing else starts, the session is not published.
  conversations->patch_delay = std::chrono::milliseconds(0);
  conversations->patch_order.clear();
  conversations->patch_fails.insert("conv-boss");
  bus->clear();
  auto failed = run_coroutine(service->ensure_session_inner("team-5"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Invalid request: failed to attach rebuilt agent: Boss (backend=kalvexng, model=, role=lead, slot_id=boss, "
            "conversation_id=conv-boss): Invalid request: failed to persist team_mcp_stdio_config for boss: Invalid "
            "request: conversation not found: conv-boss");
  EXPECT_EQ(conversations->patch_order, (std::vector<std::string>{"conv-boss"}));
  EXPECT_FALSE(live("team-5"));
  auto events = team_events();
  EXPECT_EQ(events.back(), "session:failed/attaching_agents");
  EXPECT_EQ(std::count(events.begin(), events.end(), "runtime:boss:failed"), 1);
}

TEST_F(Service, AnAttachThatThrowsFailsTheStartOnlyAfterEveryOtherAttachHasEnded) {
  // The lead's attach is still running when the second member's throws: the
  // start must not return (and tear the session down) before the lead's ends.
  seed_team("team-3", {member("boss", "Boss", TeammateRole::Lead), member("t1", "T1", TeammateRole::Teammate),
                       member("t2", "T2", TeammateRole::Teammate)});
  conversations->patch_delay = std::chrono::milliseconds(400);
  conversations->patch_throws.insert("conv-t1");
  int attaches_running = -1;
  std::vector<std::string> patched;
  std::vector<std::string> kills;
  auto failed = run_coroutine([&]() -> awaitable<TeamResult<void>> {
    auto r = co_await service->ensure_session_inner("team-3");
    // Seen the moment the start returns, before anything else may run.
    attaches_running = conversations->in_patch.load();
    patched = conversations->patch_order;
    kills = tasks->kills();
    co_return r;
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Invalid request: team agent rebuild task failed: patch of conv-t1 blew up");
  EXPECT_EQ(attaches_running, 0);
  EXPECT_EQ(patched, (std::vector<std::string>{"conv-boss"}));  // t2 was never started
  EXPECT_FALSE(live("team-3"));
  // The lead's agent, attached after all, is stopped by the failed start's clean-up.
  EXPECT_EQ(std::count(kills.begin(), kills.end(), "conv-boss:TeamMcpRebuild"), 2);
  EXPECT_EQ(team_events().back(), "session:failed/attaching_agents");
}

TEST_F(Service, ReconcilingReattachesAFailedMember) {
  catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}};
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    conversations->patch_fails.insert("conv-new-1");  // the added member's attach fails
    kalvex::api::AddAgentRequest add{"Nia", " teammate ", "m-x", std::nullopt, "helper"};
    auto added = co_await service->add_agent("user-1", "team-1", add);
    EXPECT_TRUE(added) << (added ? "" : added.error().message());
    co_await wait_until([&] {
      return live()->member_runtime()->snapshot(added->slot_id).kind == MemberRuntimeState::Kind::Failed;
    });
    auto refused = co_await service->ensure_session_inner("team-1");
    EXPECT_EQ(refused.error().kind(), TeamError::Kind::MemberRuntimeFailed);
    conversations->patch_fails.clear();
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    EXPECT_EQ(live()->member_runtime()->snapshot(added->slot_id).kind, MemberRuntimeState::Kind::Ready);
    co_await shut();
  }());
  // The welcome and the lead's notice came from the team itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE from_agent_id = 'team_system' AND content LIKE 'You were "
                  "manually added to this team.%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'lead' AND content LIKE 'The user manually added "
                  "teammate ''Nia''%model=m-x).%'"),
            1);
}

// A member added while the session runs whose welcome cannot be stored: the
// add fails, so the member is taken out again and a retry adds one member,
// not a second of that name. When even that removal cannot be stored, the
// member stays, shown failed (its slot not "starting" with nobody attaching
// it, or the next start would wait for ever), and the next start attaches it.
TEST_F(Service, AFailedLiveAddIsUndoneOrLeftFailedForTheNextStart) {
  catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}};
  struct Case {
    std::string name;
    bool removal_refused;
  };
  for (const Case& c : {Case{"undone", false}, Case{"removal refused", true}}) {
    SCOPED_TRACE(c.name);
    const std::string team = c.removal_refused ? "team-kept" : "team-undone";
    seed_team(team, {member("boss", "Boss", TeammateRole::Lead)});
    bus->clear();
    run_coroutine([&]() -> awaitable<void> {
      EXPECT_TRUE(co_await service->ensure_session_inner(team));
      sql("CREATE TRIGGER refuse_mail BEFORE INSERT ON mailbox BEGIN SELECT RAISE(ABORT, 'mailbox refused'); END");
      if (c.removal_refused) {  // only a member list without Nia, i.e. her removal
        sql("CREATE TRIGGER refuse_list BEFORE UPDATE ON teams WHEN instr(NEW.agents, 'Nia') = 0 BEGIN "
            "SELECT RAISE(ABORT, 'team refused'); END");
      }
      kalvex::api::AddAgentRequest add{"Nia", "teammate", "m-x", std::nullopt, "helper"};
      auto added = co_await service->add_agent("user-1", team, add);
      EXPECT_FALSE(added);
      if (added) co_return;
      EXPECT_NE(added.error().message().find("mailbox refused"), std::string::npos) << added.error().message();
      sql("DROP TRIGGER refuse_mail");
      if (c.removal_refused) sql("DROP TRIGGER refuse_list");
      const auto spawned = bus->named("team.agentSpawned");
      EXPECT_EQ(spawned.size(), 1u);
      if (spawned.empty()) co_return;
      const std::string slot = spawned[0]["assistant"].value("slot_id", "");
      const std::string conversation = spawned[0]["assistant"].value("conversation_id", "");
      EXPECT_FALSE(slot.empty() || conversation.empty());
      auto on_roster = co_await live(team)->teammates()->get_agent(slot);
      auto row = co_await db.repo->get_team(team);
      const auto stored = Team::from_row(**row)->agents;
      const auto runtime = live(team)->member_runtime()->snapshot(slot).kind;
      const auto events = team_events();
      const auto failed_shown = std::count(events.begin(), events.end(), "runtime:" + slot + ":failed");
      if (!c.removal_refused) {
        EXPECT_FALSE(on_roster);
        EXPECT_EQ(stored.size(), 1u);
        EXPECT_TRUE(conversations->deleted.contains(conversation)) << conversation;
        EXPECT_EQ(runtime, MemberRuntimeState::Kind::AttachRequired);  // not tracked any more
        EXPECT_EQ(bus->named("team.agentRemoved").size(), 1u);
        EXPECT_EQ(failed_shown, 0);
        const auto kills = tasks->kills();
        EXPECT_GE(std::count(kills.begin(), kills.end(), conversation + ":TeamDeleted"), 1);
        // A retry adds the member once.
        auto again = co_await service->add_agent("user-1", team, add);
        EXPECT_TRUE(again) << (again ? "" : again.error().message());
        auto reread = co_await db.repo->get_team(team);
        const auto members = Team::from_row(**reread)->agents;
        EXPECT_EQ(std::count_if(members.begin(), members.end(), [](const TeamAgent& m) { return m.name == "Nia"; }),
                  1);
      } else {
        EXPECT_TRUE(on_roster);
        EXPECT_EQ(stored.size(), 2u);
        EXPECT_FALSE(conversations->deleted.contains(conversation));
        EXPECT_EQ(runtime, MemberRuntimeState::Kind::Failed);
        EXPECT_EQ(failed_shown, 1);
        if (runtime == MemberRuntimeState::Kind::Starting) {  // the next start would never end
          co_await shut(team);
          co_return;
        }
        EXPECT_TRUE(co_await service->ensure_session_inner(team));
        EXPECT_EQ(live(team)->member_runtime()->snapshot(slot).kind, MemberRuntimeState::Kind::Ready);
      }
      co_await shut(team);
    }());
  }
}

TEST_F(Service, ARemovalWhileTheReconciliationWaitsForItsAttachSucceeds) {
  catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}};
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    conversations->patch_fails.insert("conv-new-1");
    kalvex::api::AddAgentRequest add;
    add.name = "Nia";
    add.role = "teammate";
    add.assistant_id = "helper";
    auto added = co_await service->add_agent("user-1", "team-1", add);
    EXPECT_TRUE(added);
    co_await wait_until([&] {
      return live()->member_runtime()->snapshot(added->slot_id).kind == MemberRuntimeState::Kind::Failed;
    });
    // The next start re-attaches the member slowly; the user removes it meanwhile.
    conversations->patch_fails.clear();
    conversations->patch_delay = std::chrono::milliseconds(300);
    std::optional<TeamResult<void>> reconciled;
    auto reconcile = [&]() -> awaitable<void> { reconciled = co_await service->ensure_session_inner("team-1"); };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reconcile(), boost::asio::detached);
    co_await wait_until([&] { return conversations->in_patch.load() > 0; });
    auto removed = co_await service->remove_agent("user-1", "team-1", added->slot_id);
    EXPECT_TRUE(removed) << (removed ? "" : removed.error().message());
    co_await wait_until([&] { return reconciled.has_value(); });
    EXPECT_TRUE(reconciled && *reconciled) << (reconciled && !*reconciled ? reconciled->error().message() : "");
    auto gone = co_await live()->teammates()->get_agent(added->slot_id);
    EXPECT_FALSE(gone);
    co_await shut();
  }());
  auto row = run_coroutine(db.repo->get_team("team-1"));
  EXPECT_EQ(Team::from_row(**row)->agents.size(), 2u);
  EXPECT_TRUE(conversations->deleted.contains("conv-new-1"));
}

TEST_F(Service, AToolServerThatCannotBindFailsTheStartAtTheBridgeAndAttachesNobody) {
  auto d = deps();
  d.tool_server = [](TeamToolServerStart) -> TeamResult<std::shared_ptr<TeamToolServer>> {
    return std::unexpected(TeamError::invalid_request("Failed to bind TCP: Address already in use"));
  };
  auto failing = TeamSessionService::new_with_prompt_dump(std::move(d));
  auto started = run_coroutine(failing->ensure_session_inner("team-1"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Invalid request: Failed to bind TCP: Address already in use");
  EXPECT_EQ(team_events(), (std::vector<std::string>{"session:starting/loading_team", "session:starting/starting_bridge",
                                                     "session:failed/starting_bridge"}));
  EXPECT_EQ(bus->named("team.sessionStatusChanged").back()["error"],
            "Invalid request: Failed to bind TCP: Address already in use");
  EXPECT_FALSE(failing->published_session("team-1"));
  EXPECT_TRUE(conversations->patch_order.empty());
  EXPECT_TRUE(tasks->kills().empty());
}

TEST_F(Service, CreatingATeamStoresTheLeadFirstAndRefusalsLeaveNothing) {
  catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}, {"coder", "Coder", "kalvexng", "", {}}};
  kalvex::api::CreateTeamRequest request;
  request.name = "Writers";
  request.agents = {{"Mate", "teammate", "m-1", std::nullopt, "coder", std::nullopt},
                    {"Boss", " lead ", "m-2", std::nullopt, "helper", "   "}};
  auto made = run_coroutine(service->create_team("user-1", request));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(catalog->listings.load(), 1);  // once per creation, whatever the member count
  EXPECT_EQ(made->assistants.size(), 2u);
  EXPECT_EQ(made->assistants[0].name, "Boss");
  EXPECT_EQ(made->assistants[0].role, "lead");
  EXPECT_FALSE(made->assistants[0].status);
  EXPECT_EQ(made->leader_assistant_id, made->assistants[0].slot_id);
  auto row = run_coroutine(db.repo->get_team(made->id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->workspace_mode, "shared");
  EXPECT_EQ((*row)->agents_version, "1.0.0");
  EXPECT_EQ((*row)->created_at, (*row)->updated_at);
  EXPECT_FALSE((*row)->session_mode);
  EXPECT_NE((*row)->agents.find("\"slot_id\""), std::string::npos);
  // The member conversations carry their binding.
  EXPECT_EQ(conversations->created[0].extra["role"], "lead");
  EXPECT_EQ(conversations->created[1].extra["teamId"], made->id);
  EXPECT_EQ(bus->named("team.created").size(), 1u);
  EXPECT_EQ(bus->named("team.listChanged")[0]["action"], "created");

  const std::string missing = (db.dir.path() / "nowhere").string();
  struct Case {
    std::vector<kalvex::api::TeamAgentInput> agents;
    std::optional<std::string> workspace;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, "Invalid request: at least one agent is required"},
      {{{"A", "lead", "", std::nullopt, "helper", std::nullopt}, {"B", "leader", "", std::nullopt, "helper", std::nullopt}},
       std::nullopt, "Invalid request: exactly one team agent must have role lead"},
      {{{"A", "Lead", "", std::nullopt, "helper", std::nullopt}}, std::nullopt,
       "Invalid request: invalid team agent role: Lead"},
      {{{"A", "lead", "", std::nullopt, "helper", std::nullopt}, {"B", "teammate", "", std::nullopt, "helper", "c-1"}},
       std::nullopt,
       "Invalid request: creating Team agents from existing conversations are no longer supported; omit "
       "agents[].conversation_id"},
      {{{"A", "lead", "", std::nullopt, "unknown", std::nullopt}}, std::nullopt,
       "Invalid request: Assistant is not available for team mode: unknown"},
      {{{"A", "lead", "", std::nullopt, "helper", std::nullopt}}, missing, "Workspace path is unavailable: " + missing},
      {{{"A", "lead", "", std::nullopt, "helper", std::nullopt}, {"B", "teammate", "", std::nullopt, "gone", std::nullopt}},
       std::nullopt, "Invalid request: Assistant is not available for team mode: gone"},
  };
  bus->clear();
  for (const auto& c : cases) {
    kalvex::api::CreateTeamRequest r{"X", c.agents, c.workspace};
    auto refused = run_coroutine(service->create_team("user-1", r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 2);  // team-1 and Writers
  EXPECT_TRUE(bus->messages().empty());
  // The lead made before the last refusal is deleted again.
  EXPECT_EQ(conversations->deleted.size(), conversations->created.size() - 2);
}

TEST_F(Service, AddingWithoutASessionAnnouncesOnlyAndRolesAreChecked) {
  catalog->entries = {{"helper", "Helper", "kalvexng", "", {}}};
  kalvex::api::AddAgentRequest add{"  Nia ", "teammate", "", std::nullopt, "helper"};
  auto added = run_coroutine(service->add_agent("user-1", "team-1", add));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->name, "  Nia ");
  EXPECT_EQ(bus->named("team.agentSpawned").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox"), 0);
  struct Case {
    std::string role;
    std::string error;
  } cases[] = {{"leader", "Invalid request: add_agent only supports teammate role"},
               {"Teammate", "Invalid request: invalid team agent role: Teammate"}};
  for (const auto& c : cases) {
    kalvex::api::AddAgentRequest r{"X", c.role, "", std::nullopt, "helper"};
    EXPECT_EQ(run_coroutine(service->add_agent("user-1", "team-1", r)).error().message(), c.error);
  }
  EXPECT_EQ(run_coroutine(service->add_agent("intruder", "team-1", add)).error().message(),
            "Forbidden: team team-1 is not owned by current user");
  auto row = run_coroutine(db.repo->get_team("team-1"));
  EXPECT_EQ(Team::from_row(**row)->agents.size(), 3u);
}

TEST_F(Service, RemovingAMemberTakesItOutEverywhereAndTellsTheLead) {
  EXPECT_EQ(run_coroutine(service->remove_agent("user-1", "team-1", "lead")).error().message(),
            "Invalid request: cannot remove the team lead");
  EXPECT_EQ(run_coroutine(service->remove_agent("user-1", "team-1", "ghost")).error().message(),
            "Agent not found: ghost");
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    // A turn in flight for the member: its run must not stay active after the removal.
    turns->script = [&](AgentTurnRequest r) -> awaitable<testing::TurnResult> {
      if (r.slot_id == "m1") co_await wait_until([] { return false; }, 5000);
      co_return co_await turns->start_and_finish(std::move(r));
    };
    auto ack = co_await live()->enqueue_user_message("m1", "work", std::nullopt, TeammateRole::Teammate);
    EXPECT_TRUE(ack);
    co_await wait_until([&] { return !turns->taken().empty(); });
    bus->clear();
    EXPECT_TRUE(co_await service->remove_agent("user-1", "team-1", "m1"));
    EXPECT_FALSE(live()->run_manager()->current_active_run_id());
    // The run state lists the members there are, not the removed slot as idle.
    auto state = co_await service->run_state("user-1", "team-1");
    EXPECT_TRUE(state);
    std::vector<std::string> listed;
    if (state) {
      for (const auto& work : state->slot_work) listed.push_back(work.slot_id);
    }
    EXPECT_EQ(listed, std::vector<std::string>{"lead"});
    co_await shut();
  }());
  EXPECT_EQ(bus->named("team.agentRemoved").size(), 1u);
  EXPECT_TRUE(conversations->deleted.contains("conv-m1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'lead' AND from_agent_id = 'team_system' AND "
                  "content = 'Teammate ''Mia'' was removed from the team (slot_id=m1, assistant_id=, model=). Call "
                  "team_members to get the latest roster before delegating work.'"),
            1);
  auto row = run_coroutine(db.repo->get_team("team-1"));
  EXPECT_EQ(Team::from_row(**row)->agents.size(), 1u);
  auto kills = tasks->kills();
  EXPECT_GE(std::count(kills.begin(), kills.end(), "conv-m1:TeamDeleted"), 1);
}

}  // namespace
}  // namespace kalvexcore_team
