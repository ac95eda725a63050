// The team route group in process, over the team service on a real team
// file with recording member conversations, agent tasks and turns: refused
// bodies and methods, the team records with their events and what a
// deletion removes, member renames, messages and the run commands on held
// turns, the session mode and a member conversation's options, and a
// deletion racing a session start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-team/routes.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using kalvex::json;
using testing::member;
using testing::run_coroutine;
using testing::TurnResult;
using testing::wait_until;

struct Reply {
  int status = 0;
  json body;
};

struct TeamRoutes : ::testing::Test, testing::TeamWorld {
  TeamRoutes() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)});
    auto state = std::make_shared<TeamRouterState>(
        TeamRouterState{service, std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>()});
    kalvex::http::RouteGroup root;
    // Stands in for sign-in: the user a test names, "user-1" by default.
    root.layer([this](kalvex::http::Request& req, kalvex::http::Next next) -> awaitable<kalvex::http::Response> {
      req.extensions.insert(kalvex::auth::CurrentUser{user, user});
      co_return co_await next(req);
    });
    root.merge(routes::team_routes(state));
    router = kalvex::http::Router::build(std::move(root)).value();
  }

  awaitable<Reply> call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                        std::string content_type = "application/json") {
    kalvex::http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    if (body) {
      if (!content_type.empty()) req.headers.append("content-type", content_type);
      req.body = std::move(*body);
    }
    auto response = co_await router->handle(req);
    Reply r;
    r.status = response.status;
    r.body = json::parse(response.body, nullptr, false);
    co_return r;
  }

  std::vector<std::string> names_of(std::string_view prefix) { return testing::event_names(*bus, prefix); }
  std::string agents_json(const std::string& team) {
    auto row = run_coroutine(db.repo->get_team(team));
    return row && *row ? (*row)->agents : "";
  }

  // Turns that start (their id is known to the coordinator) and then hold
  // until the cancellation port is asked to stop them, or 10 s have passed.
  void hold_turns() {
    turns->script = [this](AgentTurnRequest r) -> awaitable<TurnResult> {
      const std::string turn_id = "turn-" + r.slot_id + "-" + std::to_string(++turns->turns);
      if (r.on_turn_started) {
        TurnStartedNotice notice{r.slot_id, r.conversation_id, turn_id, r.team_run_id, r.role};
        co_await (*r.on_turn_started)(std::move(notice));
      }
      const std::string wanted = "user-1/" + r.conversation_id + "/" + turn_id;
      co_await wait_until(
          [&] {
            std::lock_guard lock(cancel->mu);
            return std::find(cancel->calls.begin(), cancel->calls.end(), wanted) != cancel->calls.end();
          },
          10000);
      co_return AgentTurnOutcome{r.conversation_id, turn_id, std::nullopt, false};
    };
  }
  awaitable<void> wait_started(const std::shared_ptr<TeamSession>& session, const std::string& slot) {
    co_await wait_until([&] {
      auto s = session->work_coordinator()->slot_snapshot(slot);
      return s && s->active_turn_id;
    });
  }
  awaitable<void> shut() {
    auto s = service->published_session("team-1");
    service->stop_session_unchecked("team-1");
    if (s) co_await s->event_loops()->wait_idle();
  }

  std::string user = "user-1";
  std::optional<kalvex::http::Router> router;
};

TEST_F(TeamRoutes, RefusedBodiesAndMethodsReachNoService) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    const char* error;
  };
  const std::string member_entry = R"({"name":"A","role":"lead","model":"m","assistant_id":"a1"})";
  const std::vector<Case> cases = {
      {"no content type", "POST", "/api/teams", R"({"name":"t","agents":[]})", "", 415, "Unsupported media type."},
      {"text content type", "POST", "/api/teams/team-1/messages", R"({"content":"x"})", "text/plain", 415,
       "Unsupported media type."},
      {"malformed", "POST", "/api/teams", "{", "application/json", 400, "Invalid JSON request body."},
      {"both member keys", "POST", "/api/teams",
       R"({"name":"t","agents":[)" + member_entry + R"(],"assistants":[)" + member_entry + "]}", "application/json",
       400, "Invalid JSON request body."},
      {"blank assistant id", "POST", "/api/teams",
       R"({"name":"t","agents":[{"name":"A","role":"lead","model":"m","assistant_id":"  "}]})", "application/json",
       400, "Invalid JSON request body."},
      {"member with backend", "POST", "/api/teams",
       R"({"name":"t","agents":[{"name":"A","role":"lead","model":"m","assistant_id":"a1","backend":"b"}]})",
       "application/json", 400, "Invalid JSON request body."},
      {"flat add without model", "POST", "/api/teams/team-1/agents",
       R"({"name":"B","role":"teammate","assistant_id":"a1"})", "application/json", 400,
       "Invalid JSON request body."},
      {"files as a text", "POST", "/api/teams/team-1/messages", R"({"content":"x","files":"/a"})",
       "application/json", 400, "Invalid JSON request body."},
      {"rename without name", "PATCH", "/api/teams/team-1/name", "{}", "application/json", 400,
       "Invalid JSON request body."},
      {"mode as number", "POST", "/api/teams/team-1/session-mode", R"({"mode":1})", "application/json", 400,
       "Invalid JSON request body."},
      {"cancel as list", "POST", "/api/teams/team-1/runs/r/cancel", "[]", "application/json", 400,
       "Invalid JSON request body."},
      {"put team", "PUT", "/api/teams/team-1", std::nullopt, "", 405, nullptr},
      {"post options", "POST", "/api/teams/team-1/conversations/conv-lead/config-options", std::nullopt, "", 405,
       nullptr},
      {"get session", "GET", "/api/teams/team-1/session", std::nullopt, "", 405, nullptr},
  };
  run_coroutine([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await call(c.method, c.path, c.body, c.content_type);
      EXPECT_EQ(r.status, c.status);
      if (c.error) {
        EXPECT_EQ(r.body.value("error", ""), c.error) << r.body.dump();
      }
    }
  }());
  // Nothing was stored, started or sent.
  EXPECT_FALSE(service->published_session("team-1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox"), 0);
  EXPECT_TRUE(bus->messages().empty());
}

TEST_F(TeamRoutes, TeamRecordsAreCreatedListedRenamedAndDeletedWithEverythingTheyHold) {
  catalog->entries.push_back({"a1", "Writer", std::string("kalvexng"), "writes", {}});
  add_provider("p1", R"(["m1"])", true, 1);
  json created;
  run_coroutine([&]() -> awaitable<void> {
    // The member list under "assistants" alone is accepted.
    auto made = co_await call("POST", "/api/teams",
                              R"({"name":"Crew two","assistants":[{"name":"Ann","role":"lead","model":"m1","assistant_id":" a1 "}]})");
    EXPECT_EQ(made.status, 201) << made.body.dump();
    created = made.body["data"];
    EXPECT_EQ(names_of("team."), (std::vector<std::string>{"team.created", "team.listChanged"}));

    auto listed = co_await call("GET", "/api/teams");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["data"].size(), 2u) << listed.body.dump();
    EXPECT_EQ(listed.body["data"][0].value("id", ""), "team-1");  // oldest first
    EXPECT_EQ(listed.body["data"][1]["assistants"][0].value("assistant_id", ""), "a1");

    auto got = co_await call("GET", "/api/teams/team-1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body["data"]["leader_assistant_id"], "lead");
    const json lead = got.body["data"]["assistants"][0];
    EXPECT_EQ(lead["name"], "Lead");
    EXPECT_EQ(lead["assistant_name"], "Lead");
    EXPECT_FALSE(lead.contains("assistant_id"));
    EXPECT_FALSE(lead.contains("status"));
    EXPECT_EQ(lead["pending_confirmations"], 0);

    // Another user's team: 403 "Forbidden." and nothing happens; an unknown
    // id is answered with the bare id.
    bus->clear();
    user = "intruder";
    const std::vector<std::pair<std::string, std::string>> guarded = {
        {"GET", "/api/teams/team-1"}, {"DELETE", "/api/teams/team-1"}, {"POST", "/api/teams/team-1/session"}};
    for (const auto& [method, path] : guarded) {
      auto refused = co_await call(method, path);
      EXPECT_EQ(refused.status, 403) << path;
      EXPECT_EQ(refused.body.value("error", ""), "Forbidden.");
    }
    auto foreign_rename = co_await call("PATCH", "/api/teams/team-1/name", R"({"name":"Mine"})");
    EXPECT_EQ(foreign_rename.status, 403);
    user = "user-1";
    auto unknown = co_await call("GET", "/api/teams/ghost");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (json{{"success", false}, {"error", "ghost"}, {"code", "NOT_FOUND"}}));
    EXPECT_TRUE(bus->messages().empty());
    EXPECT_FALSE(service->published_session("team-1"));

    // The empty name is stored as given.
    auto renamed = co_await call("PATCH", "/api/teams/team-1/name", R"({"name":""})");
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body, (json{{"success", true}}));
    EXPECT_EQ(names_of("team."), (std::vector<std::string>{"team.renamed", "team.listChanged"}));
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE id = 'team-1' AND name = ''"), 1);

  // A row whose member list is unreadable is left out of the list, and
  // reading it is an internal error.
  sql("INSERT INTO teams (id, user_id, name, agents, created_at, updated_at) "
      "VALUES ('broken', 'user-1', 'B', 'not json', 5, 5)");
  run_coroutine([&]() -> awaitable<void> {
    auto listed = co_await call("GET", "/api/teams");
    EXPECT_EQ(listed.body["data"].size(), 2u);
    auto broken = co_await call("GET", "/api/teams/broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body.value("error", ""), "Internal server error.");
  }());

  // Deleting takes the mailbox, the tasks, the row, the member conversations
  // and the agents with it.
  sql("INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, created_at) "
      "VALUES ('mail-1', 'team-1', 'lead', 'user', 'message', 'hi', 0, 1)");
  sql("INSERT INTO team_tasks (id, team_id, subject, status, created_at, updated_at) "
      "VALUES ('task-1', 'team-1', 'Ship', 'pending', 1, 1)");
  bus->clear();
  run_coroutine([&]() -> awaitable<void> {
    auto started = co_await call("POST", "/api/teams/team-1/session");
    EXPECT_EQ(started.status, 200) << started.body.dump();
    auto session = service->published_session("team-1");
    bus->clear();
    auto removed = co_await call("DELETE", "/api/teams/team-1");
    EXPECT_EQ(removed.status, 200) << removed.body.dump();
    EXPECT_EQ(removed.body, (json{{"success", true}}));
    EXPECT_FALSE(service->published_session("team-1"));
    if (session) co_await session->event_loops()->wait_idle();
    auto again = co_await call("GET", "/api/teams/team-1");
    EXPECT_EQ(again.status, 404);
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE id = 'team-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE team_id = 'team-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_tasks WHERE team_id = 'team-1'"), 0);
  EXPECT_TRUE(conversations->deleted.contains("conv-lead"));
  EXPECT_TRUE(conversations->deleted.contains("conv-m1"));
  const auto kills = tasks->kills();
  EXPECT_NE(std::find(kills.begin(), kills.end(), "conv-m1:TeamDeleted"), kills.end());
  const auto team_events = names_of("team.removed");
  ASSERT_EQ(team_events.size(), 1u);
  const auto changed = bus->named("team.listChanged");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), (json{{"action", "removed"}, {"team_id", "team-1"}}));
}

TEST_F(TeamRoutes, MemberNamesAreComparedNormalisedAndStoredAsGiven) {
  struct Case {
    const char* name;
    const char* slot;
    std::string new_name;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blanks kept", "m1", "  Alice  ", 200, ""},
      {"another member, other case", "lead", "alice", 400, "Assistant name already taken: alice"},
      {"control characters do not tell names apart", "lead", "Al\x01ice", 400,
       "Assistant name already taken: Al\x01ice"},
      {"own name in other case", "m1", "ALICE", 200, ""},
      {"only blanks", "m1", " \t ", 400, "rename_agent.name is empty after normalization"},
      {"only control characters", "m1", "\x01\x7f", 400, "rename_agent.name is empty after normalization"},
      {"unknown slot", "ghost", "Gus", 404, "ghost"},
      {"the lead may be renamed", "lead", "Boss", 200, ""},
  };
  run_coroutine([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = agents_json("team-1");
      const std::string path = std::string("/api/teams/team-1/agents/") + c.slot + "/name";
      json body;
      body["name"] = c.new_name;
      auto r = co_await call("PATCH", path, body.dump());
      EXPECT_EQ(r.status, c.status) << r.body.dump();
      if (c.status != 200) {
        EXPECT_EQ(r.body.value("error", ""), c.error);
        EXPECT_EQ(agents_json("team-1"), before);
      }
    }
    // No live session: nothing is announced.
    EXPECT_TRUE(names_of("team.agentRenamed").empty());

    auto lead = co_await call("DELETE", "/api/teams/team-1/agents/lead");
    EXPECT_EQ(lead.status, 400);
    EXPECT_EQ(lead.body.value("error", ""), "cannot remove the team lead");
    auto capital = co_await call("POST", "/api/teams/team-1/agents",
                                 R"({"name":"Bo","role":"Teammate","model":"m","assistant_id":"a1"})");
    EXPECT_EQ(capital.status, 400);
    EXPECT_EQ(capital.body.value("error", ""), "invalid team agent role: Teammate");

    // With a live session the roster is renamed too, and the client told.
    auto started = co_await call("POST", "/api/teams/team-1/session");
    EXPECT_EQ(started.status, 200);
    auto r = co_await call("PATCH", "/api/teams/team-1/agents/m1/name", R"({"name":"Nia"})");
    EXPECT_EQ(r.status, 200);
    auto live = service->published_session("team-1");
    auto roster_handle = live->teammates();
    auto roster = co_await roster_handle->get_agent("m1");
    EXPECT_TRUE(roster && roster->name == "Nia");
    co_await shut();
  }());
  auto stored = Team::from_row(**run_coroutine(db.repo->get_team("team-1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agents[0].name, "Boss");
  EXPECT_EQ(stored->agents[1].name, "Nia");
  const auto renamed = bus->named("team.agentRenamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0], (json{{"name", "Nia"}, {"slot_id", "m1"}, {"team_id", "team-1"}}));
}

TEST_F(TeamRoutes, MessagesRunStateAndTheRunCommandsOnHeldTurns) {
  hold_turns();
  run_coroutine([&]() -> awaitable<void> {
    // No session: the run state says so and starts none.
    auto idle = co_await call("GET", "/api/teams/team-1/run-state");
    EXPECT_EQ(idle.body["data"], (json{{"session_generation", nullptr}, {"active_run", nullptr}, {"slot_work", json::array()}}));
    EXPECT_FALSE(service->published_session("team-1"));

    // A message starts the session on demand; the lead's turn holds.
    auto ack = co_await call("POST", "/api/teams/team-1/messages", R"({"content":"plan it","files":null})");
    EXPECT_EQ(ack.status, 200) << ack.body.dump();
    EXPECT_EQ(ack.body["data"]["enqueue_status"], "accepted");
    const std::string run = ack.body["data"]["run"].value("team_run_id", "");
    auto session = service->published_session("team-1");
    EXPECT_TRUE(session);
    co_await wait_started(session, "lead");
    auto state = co_await call("GET", "/api/teams/team-1/run-state");
    EXPECT_EQ(state.body["data"]["session_generation"], session->generation());
    EXPECT_EQ(state.body["data"]["active_run"]["team_run_id"], run);
    EXPECT_EQ(state.body["data"]["slot_work"][0]["state"], "running");

    // A wrong run id is refused; the member's unknown slot is found only
    // once the session runs.
    auto wrong = co_await call("POST", "/api/teams/team-1/runs/other/cancel", "{}");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body.value("error", ""), "team run other is not active");
    auto ghost = co_await call("POST", "/api/teams/team-1/agents/ghost/messages", R"({"content":"x"})");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.body.value("error", ""), "ghost");

    // The teammate's work joins the run; cancelling its turn mails the lead.
    auto to_mia = co_await call("POST", "/api/teams/team-1/agents/m1/messages", R"({"content":""})");
    EXPECT_EQ(to_mia.status, 200) << to_mia.body.dump();
    EXPECT_EQ(to_mia.body["data"]["run"]["team_run_id"], run);
    co_await wait_started(session, "m1");
    auto child = co_await call("POST", "/api/teams/team-1/runs/" + run + "/agents/m1/cancel", "{}");
    EXPECT_EQ(child.status, 200) << child.body.dump();
    // The member's own idle notice, written as its cancelled turn ends, may
    // land on either side of the interruption notice.
    auto to_lead = unread("team-1", "lead");
    auto is_notice = [](const MailboxMessage& m) {
      return m.from_agent_id == "m1" && m.content == "Agent m1 was interrupted by the user.";
    };
    EXPECT_EQ(std::count_if(to_lead.begin(), to_lead.end(), is_notice), 1);
    auto notice = std::find_if(to_lead.begin(), to_lead.end(), is_notice);
    if (notice != to_lead.end()) {
      EXPECT_EQ(notice->summary, "Interrupted by user");
    }

    // Pausing a slot without work pauses it; an unknown slot is listed paused.
    auto paused = co_await call("POST", "/api/teams/team-1/runs/" + run + "/agents/m1/pause", R"({"reason":"later"})");
    EXPECT_EQ(paused.status, 200) << paused.body.dump();
    auto ghost_pause = co_await call("POST", "/api/teams/team-1/runs/" + run + "/agents/ghost/pause", "{}");
    EXPECT_EQ(ghost_pause.status, 200);
    auto state_after_pause = co_await call("GET", "/api/teams/team-1/run-state");
    const json slots = state_after_pause.body["data"]["slot_work"];
    std::map<std::string, std::pair<std::string, std::string>> by_slot;
    for (const auto& s : slots) by_slot[s["slot_id"]] = {s["state"], s["role"]};
    EXPECT_EQ(by_slot["m1"].first, "paused");
    EXPECT_EQ(by_slot["ghost"], (std::pair<std::string, std::string>{"paused", "teammate"}));

    // Cancelling the run stops the lead's turn and ends the run.
    bus->clear();
    auto cancelled = co_await call("POST", "/api/teams/team-1/runs/" + run + "/cancel",
                                   R"({"target_slot_id":"m1","reason":"enough"})");
    EXPECT_EQ(cancelled.status, 200) << cancelled.body.dump();
    EXPECT_EQ(cancelled.body, (json{{"success", true}}));
    const auto turns_cancelled = bus->named("team.childTurnCancelled");
    EXPECT_EQ(turns_cancelled.size(), 1u);
    if (!turns_cancelled.empty()) {
      EXPECT_EQ(turns_cancelled[0]["slot_id"], "lead");
      EXPECT_EQ(turns_cancelled[0]["role"], "lead");
      EXPECT_EQ(turns_cancelled[0]["status"], "cancelled");
      EXPECT_EQ(turns_cancelled[0]["conversation_id"], "conv-lead");
      EXPECT_EQ(turns_cancelled[0]["team_run_id"], run);
    }
    EXPECT_EQ(bus->named("team.runCancelled").size(), 1u);
    auto after = co_await call("GET", "/api/teams/team-1/run-state");
    EXPECT_TRUE(after.body["data"]["active_run"].is_null());
    auto late_pause = co_await call("POST", "/api/teams/team-1/runs/" + run + "/agents/lead/pause", "{}");
    EXPECT_EQ(late_pause.status, 400);
    EXPECT_EQ(late_pause.body.value("error", ""), "team run " + run + " is not active");
    co_await shut();
  }());
}

TEST_F(TeamRoutes, CancellingARunStopsEveryTurnEvenPastAMemberMissingFromTheRoster) {
  // Slot order puts the missing member first.
  seed_team("team-2", {member("z-lead", "Lead", TeammateRole::Lead), member("a-mate", "Ann", TeammateRole::Teammate)});
  hold_turns();
  run_coroutine([&]() -> awaitable<void> {
    auto ack = co_await call("POST", "/api/teams/team-2/messages", R"({"content":"go"})");
    EXPECT_EQ(ack.status, 200) << ack.body.dump();
    const std::string run = ack.body["data"]["run"].value("team_run_id", "");
    auto mate = co_await call("POST", "/api/teams/team-2/agents/a-mate/messages", R"({"content":"help"})");
    EXPECT_EQ(mate.status, 200) << mate.body.dump();
    auto session = service->published_session("team-2");
    co_await wait_started(session, "z-lead");
    co_await wait_started(session, "a-mate");
    auto roster = session->teammates();
    (void)co_await roster->remove_agent("a-mate");

    // Straight on the session: the route's start would reconcile the roster
    // with the stored team first.
    auto cancelled = co_await session->cancel_run(run, std::nullopt, std::nullopt);
    EXPECT_FALSE(cancelled);
    if (!cancelled) {
      EXPECT_EQ(cancelled.error().message(), "Agent not found: a-mate");
    }
    // The lead's turn, after the missing member, was still stopped.
    {
      std::lock_guard lock(cancel->mu);
      EXPECT_EQ(cancel->calls.size(), 1u);
      EXPECT_TRUE(!cancel->calls.empty() && cancel->calls[0].starts_with("user-1/conv-z-lead/"));
    }
    const auto announced = bus->named("team.childTurnCancelled");
    EXPECT_EQ(announced.size(), 1u);
    if (!announced.empty()) {
      EXPECT_EQ(announced[0]["slot_id"], "z-lead");
    }
    service->stop_session_unchecked("team-2");
    co_await session->event_loops()->wait_idle();
  }());
}

TEST_F(TeamRoutes, ADeletionWaitsForAStartUnderWayAndLeavesNoSession) {
  conversations->patch_delay = std::chrono::milliseconds(200);
  std::optional<TeamResult<void>> start;
  run_coroutine([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex, [&]() -> awaitable<void> { start = co_await service->ensure_session_inner("team-1"); },
        boost::asio::detached);
    // The start is attaching its members.
    co_await wait_until([&] { return conversations->in_patch.load() > 0; });
    auto removed = co_await call("DELETE", "/api/teams/team-1");
    EXPECT_EQ(removed.status, 200) << removed.body.dump();
    co_await wait_until([&] { return start.has_value(); });
    // The start published before the deletion took the lock; the deletion
    // stopped it, and nothing revived a session for the team since.
    EXPECT_FALSE(service->published_session("team-1"));
    auto late = co_await service->ensure_session_inner("team-1");
    EXPECT_EQ(late.error().kind(), TeamError::Kind::TeamNotFound);
    EXPECT_FALSE(service->published_session("team-1"));
  }());
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(*start);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 0);
}

TEST_F(TeamRoutes, TheSessionModeIsStoredThenSeededMemberByMember) {
  seed_team("team-2", {member("other", "Olga", TeammateRole::Lead)});
  conversations->patch_fails.insert("conv-lead");
  run_coroutine([&]() -> awaitable<void> {
    auto set = co_await call("POST", "/api/teams/team-1/session-mode", R"({"mode":"auto_edit"})");
    EXPECT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(set.body, (json{{"success", true}}));

    // Options only of the team's own members, and only for the owner.
    auto own = co_await call("GET", "/api/teams/team-1/conversations/conv-m1/config-options");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body["data"], (json{{"config_options", json::array()}}));
    auto other_team = co_await call("GET", "/api/teams/team-1/conversations/conv-other/config-options");
    EXPECT_EQ(other_team.status, 404);
    EXPECT_EQ(other_team.body.value("error", ""), "conv-other");
    auto padded = co_await call("GET", "/api/teams/team-1/conversations/conv-M1/config-options");
    EXPECT_EQ(padded.status, 404);
    user = "intruder";
    auto foreign = co_await call("GET", "/api/teams/team-1/conversations/conv-m1/config-options");
    EXPECT_EQ(foreign.status, 403);
  }());
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE id = 'team-1' AND session_mode = 'auto_edit'"), 1);
  // The lead's seed failed (a warning); the teammate was still seeded.
  EXPECT_FALSE(conversations->extra("conv-lead").contains("session_mode"));
  EXPECT_EQ(conversations->extra("conv-m1").value("session_mode", ""), "auto_edit");
}

}  // namespace
}  // namespace kalvexcore_team
