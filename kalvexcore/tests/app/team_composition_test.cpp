// The team service as the program composes it, on a fresh data directory
// and its real database: the assistants' team catalogue, teams created from
// the generated engine assistant (real member conversations), the lazy start
// with its events, stop and start again, adding and removing members.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore/app/assistant_catalog.hpp"
#include "kalvexcore/app/module_states.hpp"

namespace kalvex::app {
namespace {

using boost::asio::awaitable;
using kalvex::testkit::run_coroutine;
using kalvexcore_team::TeamAssistantCatalogEntry;

// The engine's generated assistant on a fresh data directory.
constexpr const char* kEngineAssistant = "bare:632f31d2";
constexpr const char* kTeamUser = "system_default_user";

TEST(TeamCatalogEntries, OnlySelectableBoundAssistantsInListOrderWithTheirBackendAndSkills) {
  auto assistant = [](std::string id, bool selectable, std::optional<kalvex::api::AssistantAgentResponse> agent) {
    kalvex::api::AssistantResponse a;
    a.id = id;
    a.name = "Name " + id;
    a.team_selectable = selectable;
    a.agent = std::move(agent);
    return a;
  };
  const kalvex::api::AssistantAgentResponse engine{kalvex::AgentType::Kalvexng, kalvex::api::AgentSource::Internal,
                                                   std::nullopt};
  const kalvex::api::AssistantAgentResponse bound{kalvex::AgentType::Acp, kalvex::api::AgentSource::Builtin,
                                                  std::string("claude")};
  std::vector<kalvex::api::AssistantResponse> list = {
      assistant("off", false, bound),      // not selectable, whatever its agent
      assistant("engine", true, engine),   // no bound backend: the type's name
      assistant("unbound", true, std::nullopt),
      assistant("acp", true, bound),
  };
  list[1].enabled_skills = {"a", "b"};
  list[1].custom_skill_names = {"b"};
  list[3].description = "Writes code";
  const auto entries = team_catalog_entries(list);
  const std::vector<TeamAssistantCatalogEntry> expected = {
      {"engine", "Name engine", "kalvexng", "", {"a", "b", "b"}},
      {"acp", "Name acp", "claude", "Writes code", {}},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].assistant_id, expected[i].assistant_id);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].backend, expected[i].backend);
    EXPECT_EQ(entries[i].description, expected[i].description);
    EXPECT_EQ(entries[i].skills, expected[i].skills);
  }
}

struct ComposedTeams : ::testing::Test {
  testing::TempDir dir;
  db::Database database = testing::open_database(dir.path());
  std::optional<AppServices> services;
  std::optional<ModuleStates> states;
  std::optional<realtime::BusReceiver> events;
  std::shared_ptr<kalvexcore_team::TeamSessionService> teams;

  ComposedTeams() {
    AppConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir.path();
    config.work_dir = dir.path();
    config.local = true;
    auto built = run_coroutine(AppServices::from_config(config, database));
    if (!built) throw std::runtime_error(built.error().text);
    services.emplace(std::move(*built));
    events.emplace(services->event_bus->subscribe());
    auto composed = run_coroutine(build_module_states(*services));
    if (!composed) throw std::runtime_error(composed.error().to_string());
    states.emplace(std::move(*composed));
    if (!states->team) throw std::runtime_error("no team state");
    teams = states->team->service;
  }

  std::int64_t count(std::string sql) {
    auto r = database.run_blocking([&](db::Connection& c) { return c.query_i64(sql); });
    if (!r) throw std::runtime_error(r.error().message() + " in: " + sql);
    return r->value_or(-1);
  }
  json conversation_extra(const std::string& id) {
    auto row = run_coroutine(services->conversation_repo->get(id));
    if (!row || !*row) return nullptr;
    return json::parse((*row)->extra);
  }

  // The team events published since the last call, as "name" or, for the
  // two status events, "session:status[/phase][#count]" and
  // "runtime:<slot>:status".
  std::vector<std::string> take_team_events(std::vector<json>* payloads = nullptr) {
    std::vector<std::string> out;
    while (auto m = events->try_recv()) {
      if (!m->name.starts_with("team.")) continue;
      const json d = m->payload();
      if (payloads) payloads->push_back(d);
      std::string e = m->name;
      if (m->name == "team.sessionStatusChanged") {
        e = "session:" + d.value("status", "");
        if (d.contains("phase")) e += "/" + d["phase"].get<std::string>();
        if (d.contains("server_count")) e += "#" + std::to_string(d["server_count"].get<int>());
      } else if (m->name == "team.agentRuntimeStatusChanged") {
        e = "runtime:" + d.value("slot_id", "") + ":" + d.value("status", "");
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  static kalvex::api::TeamAgentInput input(std::string name, std::string role,
                                           std::optional<std::string> assistant = kEngineAssistant) {
    kalvex::api::TeamAgentInput a;
    a.name = std::move(name);
    a.role = std::move(role);
    a.assistant_id = std::move(assistant);
    return a;
  }
  kalvex::api::TeamResponse create(std::vector<kalvex::api::TeamAgentInput> agents) {
    kalvex::api::CreateTeamRequest request;
    request.name = "Crew";
    request.agents = std::move(agents);
    auto made = run_coroutine(teams->create_team(kTeamUser, std::move(request)));
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }
  awaitable<void> stop(const std::string& team_id) {
    auto session = teams->published_session(team_id);
    EXPECT_TRUE(co_await teams->stop_session(team_id, kTeamUser));
    if (session) co_await session->event_loops()->wait_idle();
  }
};

TEST_F(ComposedTeams, TheCatalogueOffersTheSelectableAssistantsOfTheAssistantList) {
  auto listed = run_coroutine(states->assistant->list());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> selectable;
  for (const auto& a : *listed)
    if (a.team_selectable) selectable.push_back(a.id);
  ASSERT_FALSE(selectable.empty());

  AssistantServiceTeamCatalog catalog(states->assistant);
  auto entries = run_coroutine(catalog.list_team_selectable_assistants());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *entries) ids.push_back(e.assistant_id);
  EXPECT_EQ(ids, selectable);
  auto engine = run_coroutine(catalog.resolve_team_selectable_assistant(kEngineAssistant));
  ASSERT_TRUE(engine && *engine);
  EXPECT_EQ((*engine)->backend, "kalvexng");
  // A builtin that starts disabled is listed by the assistants but not offered.
  auto disabled = run_coroutine(catalog.resolve_team_selectable_assistant("word-creator"));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);

  // An assistant list that cannot be read fails the catalogue, not silently empty.
  database.run_blocking([](db::Connection& c) { return c.execute_batch("DROP TABLE assistant_overlays"); }).value();
  auto broken = run_coroutine(catalog.list_team_selectable_assistants());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Invalid request: assistant catalog unavailable: "))
      << broken.error().message();
}

TEST_F(ComposedTeams, ATeamOfTheEngineAssistantIsCreatedStartedStoppedAndChanged) {
  take_team_events();
  auto team = create({input("Mate", "teammate"), input("Boss", "lead")});
  ASSERT_EQ(team.assistants.size(), 2u);
  EXPECT_EQ(team.assistants[0].name, "Boss");
  EXPECT_EQ(team.assistants[0].role, "lead");
  EXPECT_EQ(team.assistants[0].assistant_backend, "kalvexng");
  EXPECT_EQ(team.leader_assistant_id, team.assistants[0].slot_id);
  EXPECT_EQ(take_team_events(), (std::vector<std::string>{"team.created", "team.listChanged"}));

  // Real member conversations, each bound to its slot, sharing the lead's workspace.
  for (const auto& member : team.assistants) {
    const json extra = conversation_extra(member.conversation_id);
    ASSERT_TRUE(extra.is_object()) << member.conversation_id;
    EXPECT_EQ(extra["teamId"], team.id);
    EXPECT_EQ(extra["slot_id"], member.slot_id);
    EXPECT_EQ(extra["role"], member.role);
    EXPECT_EQ(extra["assistant_id"], kEngineAssistant);
    EXPECT_EQ(extra["workspace"], team.workspace);
  }
  EXPECT_TRUE(std::filesystem::is_directory(team.workspace));
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE id = '" + team.id + "' AND workspace_mode = 'shared' AND "
                  "created_at = updated_at AND agents LIKE '%\"slot_id\"%'"),
            1);

  const std::string lead = team.assistants[0].slot_id;
  const std::string mate = team.assistants[1].slot_id;
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await teams->ensure_session(team.id, kTeamUser));
    auto session = teams->published_session(team.id);
    EXPECT_TRUE(session);
    // The attaches start lead first; they end in either order.
    auto started = take_team_events();
    EXPECT_EQ(started.size(), 9u);
    if (started.size() == 9 && started[5] != "runtime:" + lead + ":ready") std::swap(started[5], started[6]);
    EXPECT_EQ(started, (std::vector<std::string>{"session:starting/loading_team", "session:starting/starting_bridge",
                                                 "session:starting/attaching_agents", "runtime:" + lead + ":pending",
                                                 "runtime:" + mate + ":pending", "runtime:" + lead + ":ready",
                                                 "runtime:" + mate + ":ready", "session:starting/recovering",
                                                 "session:ready#2"}));
    // Each member's stored binding names this session's tool server.
    for (const auto& member : team.assistants) {
      const json cfg = conversation_extra(member.conversation_id)["team_mcp_stdio_config"];
      EXPECT_EQ(cfg["port"], session->tool_server()->tcp_port());
      EXPECT_EQ(cfg["token"], session->tool_server()->token());
      EXPECT_EQ(cfg["slot_id"], member.slot_id);
    }
    // A second start only reconciles.
    EXPECT_TRUE(co_await teams->ensure_session(team.id, kTeamUser));
    EXPECT_EQ(take_team_events(), (std::vector<std::string>{"session:ready"}));
    EXPECT_EQ(teams->published_session(team.id), session);

    // Stopped and started again: the nine events, another token and generation.
    co_await stop(team.id);
    EXPECT_FALSE(teams->published_session(team.id));
    take_team_events();
    EXPECT_TRUE(co_await teams->ensure_session(team.id, kTeamUser));
    auto again = teams->published_session(team.id);
    EXPECT_EQ(take_team_events().size(), 9u);
    EXPECT_NE(again->tool_server()->token(), session->tool_server()->token());
    EXPECT_NE(again->generation(), session->generation());

    // The teammate leaves the live team: its conversation goes, the lead's
    // workspace (shared with it) stays, the lead is told.
    EXPECT_TRUE(co_await teams->remove_agent(kTeamUser, team.id, mate));
    auto removed = take_team_events();
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "team.agentRemoved"), 1);
    co_await stop(team.id);
  }());
  EXPECT_TRUE(conversation_extra(team.assistants[1].conversation_id).is_null());
  EXPECT_TRUE(conversation_extra(team.assistants[0].conversation_id).is_object());
  EXPECT_TRUE(std::filesystem::is_directory(team.workspace));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE team_id = '" + team.id + "' AND to_agent_id = '" + lead +
                  "' AND from_agent_id = 'team_system' AND content LIKE 'Teammate ''Mate'' was removed from the team%'"),
            1);

  // Added again without a session: one announcement, a real conversation, no mail.
  take_team_events();
  kalvex::api::AddAgentRequest add;
  add.name = "Nia";
  add.role = "teammate";
  add.assistant_id = kEngineAssistant;
  auto added = run_coroutine(teams->add_agent(kTeamUser, team.id, add));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(take_team_events(), (std::vector<std::string>{"team.agentSpawned"}));
  EXPECT_EQ(conversation_extra(added->conversation_id)["slot_id"], added->slot_id);
  EXPECT_EQ(conversation_extra(added->conversation_id)["workspace"], team.workspace);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = '" + added->slot_id + "'"), 0);
}

TEST_F(ComposedTeams, AFiveMemberTeamStartsWithEveryMemberReady) {
  auto team = create({input("T1", "teammate"), input("T2", "teammate"), input("Boss", "lead"),
                      input("T3", "teammate"), input("T4", "teammate")});
  ASSERT_EQ(team.assistants.size(), 5u);
  take_team_events();
  run_coroutine([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await teams->ensure_session(team.id, kTeamUser));
    const auto seen = take_team_events();
    EXPECT_EQ(seen.back(), "session:ready#5");
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.ends_with(":ready"); }), 5);
    // The lead's attach is the first one reported.
    auto first = std::find_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("runtime:"); });
    EXPECT_EQ(*first, "runtime:" + team.assistants[0].slot_id + ":pending");
    co_await stop(team.id);
  }());
}

TEST_F(ComposedTeams, RefusedCreationsLeaveNoTeamConversationOrEvent) {
  const auto conversations_before = count("SELECT COUNT(*) FROM conversations");
  take_team_events();
  const std::string missing = (dir.path() / "nowhere").string();
  struct Case {
    std::vector<kalvex::api::TeamAgentInput> agents;
    std::optional<std::string> workspace;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, "Invalid request: at least one agent is required"},
      {{input("A", "lead"), input("B", "lead")}, std::nullopt,
       "Invalid request: exactly one team agent must have role lead"},
      {{input("A", "Lead")}, std::nullopt, "Invalid request: invalid team agent role: Lead"},
      {{input("A", "lead", "nobody")}, std::nullopt,
       "Invalid request: Assistant is not available for team mode: nobody"},
      // Listed by the assistants, but disabled: not offered to teams.
      {{input("A", "lead", "word-creator")}, std::nullopt,
       "Invalid request: Assistant is not available for team mode: word-creator"},
      {{input("A", "lead")}, missing, "Workspace path is unavailable: " + missing},
      {{input("A", "lead")}, "   ", "Invalid request: Workspace directory is empty"},
      // The lead is made before the teammate is refused: it is deleted again.
      {{input("A", "lead"), input("B", "teammate", "word-creator")}, std::nullopt,
       "Invalid request: Assistant is not available for team mode: word-creator"},
  };
  for (const auto& c : cases) {
    kalvex::api::CreateTeamRequest request;
    request.name = "X";
    request.agents = c.agents;
    request.workspace = c.workspace;
    auto refused = run_coroutine(teams->create_team(kTeamUser, request));
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), conversations_before);
  EXPECT_EQ(take_team_events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kalvex::app
