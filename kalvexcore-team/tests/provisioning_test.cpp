// Member conversations: agent kind, permission mode, model and provider
// choice, the team binding in the extra, the team-tool transport and the
// runtime configuration written on attach, over a real catalogue and
// provider table.
#include "kalvexcore-team/provisioning.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using testing::run_coroutine;
using testing::TeamWorld;
using testing::member;

struct Provisioning : ::testing::Test, TeamWorld {
  TeamAgentProvisioner provisioner = service->provisioner();

  template <class T>
  TeamResult<T> run(boost::asio::awaitable<TeamResult<T>> a) {
    return run_coroutine(std::move(a));
  }
};

TEST_F(Provisioning, AgentKindsAndPermissionModes) {
  struct Kind {
    std::string backend;
    std::string result;  // the type's text or the error message
  } kinds[] = {
      {"acp", "acp"},
      {"kalvexng", "kalvexng"},
      {"codex", "Invalid request: This agent type is no longer supported for new conversations."},
      {"gemini", "Invalid request: This agent type is no longer supported for new conversations."},
      {"Acp", "Invalid request: unsupported backend: Acp"},
      {" acp", "Invalid request: unsupported backend:  acp"},
  };
  for (const auto& k : kinds) {
    auto t = spawn_support::parse_agent_type(k.backend);
    EXPECT_EQ(t ? std::string(kalvex::enum_text(*t)) : t.error().message(), k.result) << k.backend;
  }

  kalvex::db::AgentMetadataRow yolo;
  yolo.yolo_id = "  dangerous  ";
  kalvex::db::AgentMetadataRow blank;
  blank.yolo_id = "   ";
  struct Mode {
    std::string backend;
    kalvex::AgentType type;
    const kalvex::db::AgentMetadataRow* row;
    std::string mode;
  } modes[] = {
      {"claude", kalvex::AgentType::Acp, &yolo, "dangerous"},
      {"kalvexng", kalvex::AgentType::Kalvexng, &yolo, "dangerous"},
      {"claude", kalvex::AgentType::Acp, &blank, "bypassPermissions"},
      {"claude", kalvex::AgentType::Kalvexng, nullptr, "yolo"},
      {"CLAUDE", kalvex::AgentType::Acp, nullptr, "yolo"},
      {"codebuddy", kalvex::AgentType::Acp, nullptr, "bypassPermissions"},
      {"codex", kalvex::AgentType::Acp, nullptr, "agent-full-access"},
      {"cursor", kalvex::AgentType::Acp, nullptr, "agent"},
      {"opencode", kalvex::AgentType::Acp, nullptr, "build"},
      {"hermes", kalvex::AgentType::Acp, nullptr, "default"},
      {"other", kalvex::AgentType::Acp, nullptr, "yolo"},
  };
  for (const auto& m : modes) {
    EXPECT_EQ(spawn_support::session_mode_for_backend(m.backend, m.type, m.row), m.mode) << m.backend;
  }

  // Only an "acp" row with exactly that backend is the ACP catalogue row.
  add_agent_row("a-nobackend", "x");
  sql("UPDATE agent_metadata SET backend = NULL WHERE id = 'a-nobackend'");
  add_agent_row("a-engine", "claude", "kalvexng");
  add_agent_row("a-claude", "claude");
  auto found = run(spawn_support::acp_backend_metadata(agents, "claude"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "a-claude");
  EXPECT_FALSE(*run(spawn_support::acp_backend_metadata(agents, "x")));
}

TEST_F(Provisioning, RolesAssistantsAndRequestedBackends) {
  struct Role {
    std::string text;
    std::string result;
  } roles[] = {{" leader ", "lead"}, {"lead", "lead"}, {"teammate", "teammate"},
               {"Lead", "Invalid request: invalid team agent role: Lead"},
               {"Teammate", "Invalid request: invalid team agent role: Teammate"}};
  for (const auto& r : roles) {
    auto role = TeamAgentProvisioner::normalized_role(r.text);
    EXPECT_EQ(role ? std::string(kalvex::enum_text(*role)) : role.error().message(), r.result) << r.text;
  }
  catalog->entries = {{"helper", "Helper", "claude", "", {}}, {"nobackend", "No", std::nullopt, "", {}}};
  struct Backend {
    std::optional<std::string> backend, assistant;
    std::string result;
  } backends[] = {
      {std::nullopt, " helper ", "claude"},
      {"codex", "helper", "claude"},
      {" codex ", "   ", "codex"},
      {std::nullopt, "   ", "Invalid request: backend is required when assistant_id is absent"},
      {"  ", std::nullopt, "Invalid request: backend is required when assistant_id is absent"},
      {std::nullopt, "nobackend", "Invalid request: Assistant is not available for team mode: nobackend"},
      {std::nullopt, "unknown", "Invalid request: Assistant is not available for team mode: unknown"},
  };
  for (const auto& b : backends) {
    auto got = run(provisioner.resolve_requested_backend(b.backend, b.assistant));
    EXPECT_EQ(got ? *got : got.error().message(), b.result) << b.assistant.value_or("-");
  }
  catalog->error = TeamError::invalid_request("catalogue down");
  auto down = run(provisioner.resolve_requested_backend(std::nullopt, "helper"));
  EXPECT_EQ(down.error().message(), "Invalid request: catalogue down");
}

TEST_F(Provisioning, TheTeamBindingOfEachKindOfMember) {
  add_agent_row("a-claude", "claude");
  add_provider("p-old", R"(["m-a","m-b"])", true, 1);
  add_provider("p-off", R"(["m-z"])", false, 2);
  add_provider("p-new", R"(["m-z"])", true, 3);

  NewAgentProvisioning acp;
  acp.user_id = "user-1";
  acp.team_id = "team-1";
  acp.slot_id = "s1";
  acp.name = "Reviewer";
  acp.backend = "claude";
  acp.model = "";
  acp.workspace = "  /work/team  ";
  acp.session_mode = "   ";
  acp.role = TeammateRole::Teammate;
  auto made = run(provisioner.provision_new_agent(acp));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->conversation_id, "conv-new-1");
  EXPECT_EQ(made->name, "Reviewer");
  EXPECT_FALSE(made->status);
  auto request = conversations->created.back();
  EXPECT_EQ(request.agent_type, kalvex::AgentType::Acp);
  EXPECT_FALSE(request.provider);
  EXPECT_EQ(request.extra.dump(),
            R"({"backend":"claude","current_model_id":"","provider_id":"claude","role":"teammate",)"
            R"("session_mode":"bypassPermissions","slot_id":"s1","teamId":"team-1","workspace":"  /work/team  "})");

  // The engine: the provider that lists the model, else the first enabled one's first model.
  struct Engine {
    std::string model;
    std::string provider, chosen;
  } engines[] = {{"m-z", "p-new", "m-z"}, {"m-b", "p-old", "m-b"}, {"unlisted", "p-old", "m-a"}};
  for (const auto& e : engines) {
    NewAgentProvisioning engine = acp;
    engine.backend = "kalvexng";
    engine.model = e.model;
    engine.assistant_id = "helper";
    engine.session_mode = " plan ";
    engine.workspace = "   ";
    engine.role = TeammateRole::Lead;
    ASSERT_TRUE(run(provisioner.provision_new_agent(engine)));
    auto r = conversations->created.back();
    ASSERT_TRUE(r.provider);
    EXPECT_EQ(r.provider->provider_id, e.provider) << e.model;
    EXPECT_EQ(r.provider->model, e.chosen) << e.model;
    EXPECT_FALSE(r.provider->use_model);
    EXPECT_FALSE(r.agent_type);  // the assistant decides
    EXPECT_EQ(r.extra.dump(), R"({"assistant_id":"helper","backend":"kalvexng","role":"lead",)"
                              R"("session_mode":"plan","slot_id":"s1","teamId":"team-1"})");
  }
  // A first enabled provider without models: the backend is the provider, the model stays.
  sql("UPDATE providers SET models = 'not json' WHERE id = 'p-old'");
  NewAgentProvisioning engine = acp;
  engine.backend = "kalvexng";
  engine.model = "unlisted";
  ASSERT_TRUE(run(provisioner.provision_new_agent(engine)));
  EXPECT_EQ(conversations->created.back().provider->provider_id, "kalvexng");
  EXPECT_EQ(conversations->created.back().provider->model, "unlisted");
  EXPECT_EQ(conversations->created.back().extra["session_mode"], "yolo");

  // An unknown backend fails before any conversation is made.
  const auto before = conversations->created.size();
  NewAgentProvisioning odd = acp;
  odd.backend = "nanobot";
  EXPECT_EQ(run(provisioner.provision_new_agent(odd)).error().message(),
            "Invalid request: This agent type is no longer supported for new conversations.");
  EXPECT_EQ(conversations->created.size(), before);
}

TEST_F(Provisioning, TransportsByCapabilities) {
  struct Case {
    std::string backend;
    std::string caps;  // SQL literal
    std::string result;
  } cases[] = {
      {"kalvexng", "NULL", "Mcp"},
      {"b-none", "NULL", "CliAssumed"},
      {"b-notjson", "'{oops'", "CliAssumed"},
      {"b-blank", "'  '", "CliAssumed"},
      {"b-http", R"('{"mcpCapabilities":{"stdio":false,"http":true}}')", "Mcp"},
      {"b-no", R"('{"mcp":{"stdio":false},"cli":false}')",
       "Invalid request: agent backend is not eligible for Team transport: b-no"},
      {"b-exec-cli", R"('{"execution":{"cli":false}}')",
       "Invalid request: agent backend is not eligible for Team transport: b-exec-cli"},
      {"b-exec-shell", R"('{"execution":{"shell":true}}')", "CliAssumed"},
  };
  for (const auto& c : cases) {
    if (c.backend != "kalvexng" && c.backend != "b-none") add_agent_row("row-" + c.backend, c.backend, "acp", c.caps);
    TeamAgent agent = member("s", "S", TeammateRole::Teammate);
    agent.backend = c.backend;
    auto t = run(provisioner.team_tool_transport(agent));
    EXPECT_EQ(t ? std::string(transport_log_name(*t)) : t.error().message(), c.result) << c.backend;
  }
}

TEST_F(Provisioning, AttachingWritesTheTransportsSettingsThenStopsTheAgent) {
  add_agent_row("row-cli", "clionly", "acp", "NULL", "'  auto  '");
  kalvex::api::TeamMcpStdioConfig config{"team-1", 4242, "secret", "s-engine", "/bin/k"};

  TeamAgent engine = member("s-engine", "E", TeammateRole::Teammate);
  conversations->extras[engine.conversation_id] = {{"teamId", "team-1"}, {"session_mode", "plan"}};
  auto t = run(provisioner.attach_agent_process(engine, config, tasks));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, TeamToolTransport::Mcp);
  auto extra = conversations->extra(engine.conversation_id);
  EXPECT_EQ(extra["team_mcp_stdio_config"],
            (kalvex::json{{"team_id", "team-1"}, {"port", 4242}, {"token", "secret"}, {"slot_id", "s-engine"},
                          {"binary_path", "/bin/k"}}));
  EXPECT_EQ(extra["session_mode"], "yolo");  // the full-permission mode replaces the stored one
  EXPECT_EQ(extra["teamId"], "team-1");
  EXPECT_EQ(tasks->kills(), (std::vector<std::string>{"conv-s-engine:TeamMcpRebuild"}));

  TeamAgent cli = member("s-cli", "C", TeammateRole::Teammate);
  cli.backend = "clionly";
  conversations->extras[cli.conversation_id] = {{"team_mcp_stdio_config", {{"port", 1}}}};
  ASSERT_TRUE(run(provisioner.attach_agent_process(cli, config, tasks)));
  EXPECT_TRUE(conversations->extra(cli.conversation_id)["team_mcp_stdio_config"].is_null());
  EXPECT_EQ(conversations->extra(cli.conversation_id)["session_mode"], "auto");

  // A failed patch leaves the agent running and names the slot.
  conversations->patch_fails.insert(engine.conversation_id);
  auto failed = run(provisioner.attach_agent_process(engine, config, tasks));
  EXPECT_EQ(failed.error().message(),
            "Invalid request: failed to persist team_mcp_stdio_config for s-engine: Invalid request: conversation not "
            "found: conv-s-engine");
  // No catalogue row and not an accepted kind: CliAssumed, then the kind fails; nothing written.
  TeamAgent odd = member("s-odd", "O", TeammateRole::Teammate);
  odd.backend = "mystery";
  auto refused = run(provisioner.attach_agent_process(odd, config, tasks));
  EXPECT_EQ(refused.error().message(), "Invalid request: unsupported backend: mystery");
  EXPECT_FALSE(conversations->extras.contains(odd.conversation_id));
  EXPECT_EQ(tasks->kills().size(), 2u);
}

TEST_F(Provisioning, ASpawnedMemberIsAppendedWithTheTeamsWorkspaceAndMode) {
  seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)},
            std::string(" plan "));
  PersistSpawnedAgentRequest request{"user-1", "team-1", "s-new", "Nia", "kalvexng", "m-x", "helper"};
  auto stored = run(provisioner.persist_spawned_agent(request));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->role, TeammateRole::Teammate);
  EXPECT_EQ(conversations->created.back().extra["session_mode"], "plan");
  EXPECT_EQ(conversations->created.back().extra["workspace"], db.dir.path().string());
  auto row = run_coroutine(db.repo->get_team("team-1"));
  auto team = Team::from_row(**row);
  ASSERT_EQ(team->agents.size(), 3u);
  EXPECT_EQ(team->agents[0].slot_id, "lead");
  EXPECT_EQ(team->agents[2].slot_id, "s-new");
  EXPECT_EQ(team->agents[2].conversation_id, stored->conversation_id);

  const auto made = conversations->created.size();
  request.team_id = "nope";
  EXPECT_EQ(run(provisioner.persist_spawned_agent(request)).error().message(), "Team not found: nope");
  EXPECT_EQ(conversations->created.size(), made);
}

TEST_F(Provisioning, SpawnedBackendAndModel) {
  catalog->entries = {{"pinned", "P", "claude", "", {}}, {"free", "F", "claude", "", {}},
                      {"engine", "E", "kalvexng", "", {}}, {"nodef", "N", "claude", "", {}}};
  auto define = [&](const std::string& id, const std::string& mode, std::optional<std::string> value) {
    define_assistant(id, "Helper " + id, "claude", mode, std::move(value));
  };
  define("pinned", "fixed", " m-pinned ");
  define("free", "auto", "m-ignored");
  define("engine", "fixed", "   ");
  add_agent_row("claude-builtin", "claude", "acp", "NULL", "NULL", "builtin",
                R"('{"current_model_id":"","available_models":[{"id":"m-first"},{"id":"m-second"}]}')");
  add_provider("p-off", R"(["m-off"])", false, 1);
  add_provider("p-bad", "nope", true, 2);
  add_provider("p-on", R"(["m-engine"])", true, 3);
  struct Case {
    std::string assistant;
    std::string result;
  } cases[] = {
      {"pinned", "claude/m-pinned"},
      {"free", "claude/m-first"},
      {"engine", "kalvexng/m-engine"},
      {"nodef", "Invalid request: Preset assistant not found: nodef"},
      {"unknown", "Invalid request: Assistant is not available for team mode: unknown"},
  };
  for (const auto& c : cases) {
    auto got = run(service->resolve_spawn_backend_and_model(c.assistant, "m-lead"));
    EXPECT_EQ(got ? got->first + "/" + got->second : got.error().message(), c.result) << c.assistant;
  }
  // No default anywhere: the lead's model.
  sql("DELETE FROM agent_metadata");
  auto inherited = run(service->resolve_spawn_backend_and_model("free", "m-lead"));
  EXPECT_EQ(inherited->second, "m-lead");
  struct Models {
    std::string json;
    std::optional<std::string> model;
  } shapes[] = {
      {R"('[{"id":"a"},{"id":"b"}]')", "a"},
      {R"('{"current_model_id":"cur","available_models":[{"id":"a"}]}')", "cur"},
      {R"('{"available_models":[]}')", std::nullopt},
      {R"('{"available_models":[{"name":"x"},{"id":"b"}]}')", std::nullopt},
      {"'not json'", std::nullopt},
  };
  for (const auto& s : shapes) {
    sql("DELETE FROM agent_metadata");
    add_agent_row("row", "claude", "acp", "NULL", "NULL", "builtin", s.json);
    EXPECT_EQ(run_coroutine(spawn_support::default_model_for_backend(agents, providers, "claude")), s.model) << s.json;
  }
}

}  // namespace
}  // namespace kalvexcore_team
