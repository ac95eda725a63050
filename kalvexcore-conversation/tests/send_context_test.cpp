// The session context and the task options: the pure steps as tables, then
// whole builds over a real database file (agent catalogue, acp_session rows)
// and a real work directory.
#include <gtest/gtest.h>

#include <fstream>

#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-conversation/session_context.hpp"
#include "support/send_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;
using kalvex::AgentType;
using kalvex::db::testing::await;
using kalvex::db::testing::LogCapture;
using send_testing::SendFixture;
namespace sc = session_context;

std::string today_dir() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &local);
  return buf;
}

TEST(ConversationLabel, TypesBackendsAndUnsafeComponents) {
  struct Case {
    AgentType type;
    json backend;
    std::string label;
  };
  const std::vector<Case> table = {
      {AgentType::Acp, json("claude"), "claude"},
      {AgentType::Acp, json(""), "acp"},
      {AgentType::Acp, json(nullptr), "acp"},
      {AgentType::Acp, json(5), "acp"},
      {AgentType::Acp, json(" spaced "), " spaced "},
      {AgentType::Acp, json("../../etc"), ".._.._etc"},
      {AgentType::Acp, json("a\\b"), "a_b"},
      {AgentType::Acp, json(std::string("x\0y", 3)), "x_y"},
      {AgentType::Acp, json(".."), "acp"},
      {AgentType::Acp, json("."), "acp"},
      {AgentType::Kalvexng, json("claude"), "kalvexng"},
      {AgentType::Codex, json(nullptr), "codex"},
      {AgentType::OpenclawGateway, json(nullptr), "openclaw-gateway"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.backend.dump());
    EXPECT_EQ(conversation_label(c.type, c.backend), c.label);
  }
  const auto path = expected_auto_workspace_path("/base", "c1", AgentType::Acp, json("../x"));
  EXPECT_EQ(path, std::filesystem::path("/base/conversations/" + today_dir() + "/.._x-temp-c1"));
  EXPECT_EQ(auto_workspace_parent("/base"), std::filesystem::path("/base/conversations/" + today_dir()));
}

TEST(SessionContextSteps, ProviderPrefixAndPathEquality) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"__provider__:openai:gpt-4o", "gpt-4o"}, {"__provider__:a:b:c", "b:c"}, {"__provider__:openai:", "__provider__:openai:"},
      {"__provider__:openai", "__provider__:openai"}, {"__provider__:", "__provider__:"}, {"gpt-4o", "gpt-4o"},
      {"__provider__:::m", ":m"}};
  for (const auto& [in, out] : strip) EXPECT_EQ(sc::strip_provider_prefix(in), out) << in;
  EXPECT_TRUE(same_path("/a//b/c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b/c", "/a/b/d"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
}

TEST(SessionContextSteps, ProviderModelFromRowTable) {
  struct Case {
    std::optional<std::string> model;
    std::string provider, name;
    std::optional<std::string> use_model;
  };
  const std::vector<Case> table = {
      {std::nullopt, "", "", std::nullopt},
      {"not json", "", "", std::nullopt},
      {R"({"other":1})", "", "", std::nullopt},
      {R"({"provider_id":""})", "", "", std::nullopt},
      {R"({"provider_id":"p","model":"m"})", "p", "m", std::nullopt},
      {R"({"providerId":"p","useModel":"u"})", "p", "", "u"},
      {R"({"id":"p","model":3})", "p", "", std::nullopt},
      {R"({"provider_id":5,"providerId":"p"})", "", "", std::nullopt},
      {R"({"provider_id":"","model":"m"})", "", "m", std::nullopt},
      {R"({"provider_id":"p","model":"m","use_model":"u"})", "p", "m", "u"},
      {R"({"id":"p","use_model":7,"useModel":"u"})", "p", "", std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.model.value_or("<null>"));
    kalvex::db::ConversationRow row;
    row.model = c.model;
    const auto got = task_options::provider_model_from_conversation_row(row);
    EXPECT_EQ(got.provider_id, c.provider);
    EXPECT_EQ(got.model, c.name);
    EXPECT_EQ(got.use_model, c.use_model);
  }
}

TEST(BuildExtraReaders, ObjectsArraysAndFailureTexts) {
  auto acp = [](const char* text) { return sc::read_acp_build_extra(json::parse(text)); };
  auto engine = [](const char* text) { return sc::read_kalvexng_build_extra(json::parse(text)); };

  EXPECT_EQ(*acp("{}"), kalvex::api::AcpBuildExtra{});
  EXPECT_EQ(*acp("[]"), kalvex::api::AcpBuildExtra{});
  EXPECT_EQ(*engine("[]"), kalvex::api::KalvexngBuildExtra{});
  EXPECT_FALSE(acp(R"({"skills":null})"));
  EXPECT_FALSE(engine(R"({"skills":null})"));
  EXPECT_EQ(acp(R"({"mcp_server_ids":null})")->mcp_server_ids, std::nullopt);
  EXPECT_EQ(acp(R"({"mcp_server_ids":[]})")->mcp_server_ids, std::vector<std::string>{});
  EXPECT_EQ(acp(R"({"agentId":"x"})")->agent_id, std::nullopt);

  // The positional form: fields in declaration order.
  auto positional = acp(R"(["a1", "claude", null, null, null, null, ["s1"]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->agent_id, "a1");
  EXPECT_EQ(positional->backend, "claude");
  EXPECT_EQ(positional->skills, std::vector<std::string>{"s1"});

  struct Failure {
    std::string text;
    bool engine;
    std::string message_part;
  };
  const std::vector<Failure> failures = {
      {R"({"agent_id":5})", false, "invalid type: integer `5`, expected a string"},
      {R"("text")", false, "expected struct AcpBuildExtra"},
      {"null", false, "expected struct AcpBuildExtra"},
      {"true", true, "expected struct KalvexngBuildExtra"},
      {R"({"max_turns":-1})", true, "invalid value"},
      {R"({"max_turns":2.5})", true, "invalid type"},
      {R"({"team_mcp_stdio_config":{"team_id":"t","port":1,"slot_id":"s","binary_path":"b"}})", false,
       "missing field `token`"},
      {R"({"team_mcp_stdio_config":{"team_id":"t","port":70000,"token":"k","slot_id":"s","binary_path":"b"}})",
       false, "invalid value"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    const std::string text = f.engine ? engine(f.text.c_str()).error().to_string() : acp(f.text.c_str()).error().to_string();
    EXPECT_NE(text.find(f.message_part), std::string::npos) << text;
  }
  json eighteen = json::array();
  for (int i = 0; i < 18; ++i) eighteen.push_back(nullptr);
  EXPECT_EQ(sc::read_acp_build_extra(eighteen).error().message, "invalid length 18, expected fewer elements in array");
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(nullptr);
  EXPECT_EQ(sc::read_kalvexng_build_extra(thirteen).error().message,
            "invalid length 13, expected fewer elements in array");
  // A positional record with a required field left over fails.
  EXPECT_FALSE(kalvex::from_json_object_or_sequence<kalvex::api::TeamMcpStdioConfig>(json::parse(R"(["t"])")));
}

TEST(SessionContextSteps, SeedsSelectionsAndSnapshots) {
  kalvex::api::TeamSessionBinding team;
  team.team_id = "t1";
  team.runtime_seed = {.backend = "claude", .session_mode = "plan", .current_model_id = "m-team"};

  kalvex::api::AcpBuildExtra filled;
  filled.session_mode = "ask";
  filled.backend = "";
  sc::apply_team_seed_to_acp_config(team, filled);
  EXPECT_EQ(filled.session_mode, "ask");
  EXPECT_EQ(filled.backend, "claude");
  EXPECT_EQ(filled.current_model_id, "m-team");

  kalvex::api::TeamSessionBinding bare;
  bare.team_id = "t2";
  kalvex::api::AcpBuildExtra emptied;
  emptied.session_mode = "";
  sc::apply_team_seed_to_acp_config(bare, emptied);
  EXPECT_EQ(emptied.session_mode, std::nullopt);

  kalvex::api::AcpBuildExtra selected;
  selected.current_model_id = "m1";
  selected.model_selection = kalvex::api::OtherProviderModel{"p", "__provider__:p:m2"};
  sc::apply_model_selection_override(selected);
  EXPECT_EQ(selected.current_model_id, "m2");
  selected.model_selection = kalvex::api::OtherProviderModel{"p", std::nullopt};
  selected.current_model_id = "m1";
  sc::apply_model_selection_override(selected);
  EXPECT_EQ(selected.current_model_id, "m1");
  selected.model_selection = kalvex::api::FollowSystemModel{};
  sc::apply_model_selection_override(selected);
  EXPECT_EQ(selected.current_model_id, "m1");

  kalvex::db::ConversationRow row;
  row.id = "c1";
  std::optional<std::string> cron;
  sc::normalize_cron_alias(row, json{{"cronJobId", "J1"}}, cron);
  EXPECT_EQ(cron, "J1");
  std::optional<std::string> kept = "J2";
  sc::normalize_cron_alias(row, json{{"cronJobId", "J1"}}, kept);
  EXPECT_EQ(kept, "J2");
  std::optional<std::string> none;
  sc::normalize_cron_alias(row, json{{"cronJobId", ""}}, none);
  EXPECT_EQ(none, std::nullopt);

  const auto decoded = sc::decode_persisted_session_state(
      {.current_mode_id = "ask", .current_model_id = "__provider__:p:m", .config_selections = "{oops",
       .context_usage = R"({"used":3})"});
  EXPECT_EQ(decoded.current_mode_id, "ask");
  EXPECT_EQ(decoded.current_model_id, "m");
  EXPECT_EQ(decoded.config_selections, std::nullopt);
  EXPECT_EQ(decoded.context_usage, R"({"used":3})");
  EXPECT_EQ(sc::decode_persisted_session_state({std::nullopt, std::nullopt, R"({"a":1})", std::nullopt}).config_selections, std::nullopt);
  EXPECT_EQ(sc::decode_persisted_session_state({std::nullopt, std::nullopt, R"({"a":"b"})", std::nullopt}).config_selections,
            R"({"a":"b"})");

  EXPECT_EQ(sc::parse_string_array(nullptr), std::nullopt);
  const json mixed = json::array({"a", 1});
  EXPECT_EQ(sc::parse_string_array(&mixed), std::nullopt);
  const json texts = json::array({"a", "b"});
  EXPECT_EQ(sc::parse_string_array(&texts), (std::vector<std::string>{"a", "b"}));
}

class TaskOptionsBuild : public SendFixture {
 protected:
  std::expected<kalvexcore_ai_agent::BuildTaskOptions, ConversationError> build_for(const std::string& id) {
    auto row = await(repo->get(id));
    EXPECT_TRUE(row && *row);
    return await(service.build_task_options(**row));
  }
  static const kalvexcore_ai_agent::AcpSessionBuildContext& acp_of(const kalvexcore_ai_agent::BuildTaskOptions& o) {
    return *std::get<0>(o.session.kind);
  }
  std::filesystem::path auto_path(const std::string& label, const std::string& id) const {
    return work.path() / "conversations" / today_dir() / (label + "-temp-" + id);
  }
};

TEST_F(TaskOptionsBuild, AutoWorkspaceCreatedAndOptionsAssembled) {
  add_conversation("c1", "acp", R"({"backend":"claude","skills":["s1","s2"],"session_mode":"ask"})");
  add_agent("claude-builtin", "claude");
  auto built = build_for("c1");
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& o = *built;
  EXPECT_EQ(o.session.conversation.conversation_id, "c1");
  EXPECT_EQ(o.session.conversation.user_id, "system_default_user");
  EXPECT_EQ(o.session.conversation.agent_type, "acp");
  EXPECT_EQ(o.session.workspace.path, auto_path("claude", "c1").string());
  EXPECT_TRUE(std::filesystem::is_directory(o.session.workspace.path));
  EXPECT_EQ(o.session.workspace.extra_workspace, "");
  EXPECT_FALSE(o.session.workspace.is_custom);
  EXPECT_EQ(o.session.skills, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(o.session.env.empty());
  EXPECT_EQ(o.capability_version, std::nullopt);
  EXPECT_EQ(o.session.team_binding, std::nullopt);
  const auto& acp = acp_of(o);
  EXPECT_EQ(acp.extra.agent_id, "claude-builtin");  // the built-in agent of the backend
  EXPECT_EQ(acp.extra.user_id, "system_default_user");
  EXPECT_EQ(acp.session_id, std::nullopt);
}

TEST_F(TaskOptionsBuild, WorkspaceCases) {
  const auto elsewhere = work / "mine";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(work / "file.txt") << "x";
  const auto today = auto_path("kalvexng", "c-today");
  const auto yesterday_layout = work.path() / "conversations" / "2000" / "01" / "01" / "kalvexng-temp-c-old";
  struct Case {
    std::string id;
    json extra;
    std::optional<std::string> path;  // none: failure
    bool custom = false;
    std::optional<ConversationError::Kind> error;
  };
  const std::vector<Case> table = {
      {"c-mine", json{{"workspace", elsewhere.string()}}, elsewhere.string(), true, std::nullopt},
      {"c-today", json{{"workspace", today.string()}}, today.string(), false, std::nullopt},
      {"c-old", json{{"workspace", yesterday_layout.string()}}, std::nullopt, false,
       ConversationError::Kind::WorkspacePathRuntimeUnavailable},
      {"c-blank", json{{"workspace", "   "}}, std::nullopt, false, ConversationError::Kind::BadRequest},
      {"c-file", json{{"workspace", (work / "file.txt").string()}}, std::nullopt, false,
       ConversationError::Kind::WorkspacePathRuntimeUnavailable},
      {"c-number", json{{"workspace", 5}}, auto_path("kalvexng", "c-number").string(), false, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.id);
    add_conversation(c.id, "kalvexng", c.extra.dump());
    LogCapture logs;
    auto built = build_for(c.id);
    if (c.path) {
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_EQ(built->session.workspace.path, *c.path);
      EXPECT_EQ(built->session.workspace.is_custom, c.custom);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), *c.error);
    bool diagnosed = false;
    for (const auto& line : logs.lines()) {
      if (line.message != "feedback.runtime.workspace_path_check") continue;
      diagnosed = true;
      EXPECT_EQ(line.target, "kalvexcore_feedback_diagnostics");
      EXPECT_EQ(line.fields.dump().find(work.path().string()), std::string::npos) << "the path is never logged";
      if (c.id == "c-blank") {
        EXPECT_EQ(line.fields["path_present"], false);
        EXPECT_EQ(line.fields["error_class"], "empty");
      }
      if (c.id == "c-file") {
        EXPECT_EQ(line.fields["path_exists"], true);
        EXPECT_EQ(line.fields["error_class"], "not_directory");
      }
    }
    EXPECT_TRUE(diagnosed);
  }
  EXPECT_FALSE(std::filesystem::exists(today)) << "today's missing auto path is accepted, not created";
}

TEST_F(TaskOptionsBuild, RefusalsAndTheirTexts) {
  struct Case {
    std::string id, type, extra;
    ConversationError::Kind kind;
    std::string text_start;
  };
  const std::vector<Case> table = {
      {"c-codex", "codex", "{}", ConversationError::Kind::Archived, "Conversation is archived: This historical"},
      {"c-weird", "weird", "{}", ConversationError::Kind::Internal, "Internal error: Invalid enum value 'weird': "},
      {"c-agentid", "acp", R"({"agent_id":5})", ConversationError::Kind::BadRequest,
       "Bad request: Invalid ACP build options: $.agent_id: invalid type: integer `5`, expected a string"},
      {"c-null-skills", "acp", R"({"skills":null})", ConversationError::Kind::BadRequest,
       "Bad request: Invalid ACP build options: "},
      {"c-custom", "acp", R"({"agent_source":"custom"})", ConversationError::Kind::BadRequest,
       "Bad request: ACP non-builtin agent requires agent_id in extra"},
      {"c-team", "acp", R"({"teamId":"t1","team_mcp_stdio_config":5})", ConversationError::Kind::BadRequest,
       "Bad request: Invalid Team runtime context: "},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.id);
    add_conversation(c.id, c.type, c.extra);
    auto built = build_for(c.id);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_EQ(built.error().to_string().rfind(c.text_start, 0), 0u) << built.error().to_string();
  }
  // Extra text that is not JSON (the table refuses it, older rows may hold
  // it): refused before any directory is made; the retired type is refused
  // before the extra is even read.
  for (const std::string text : {"", "not json"}) {
    auto row = kalvex::db::testing::conversation("c-bad", 1, text);
    auto built = await(service.build_task_options(row));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string().rfind("Internal error: Invalid extra JSON: ", 0), 0u) << built.error().to_string();
    row.type = "codex";
    EXPECT_EQ(await(service.build_task_options(row)).error().kind(), ConversationError::Kind::Archived);
  }
  EXPECT_FALSE(std::filesystem::exists(auto_path("acp", "c-bad")));
  // Blank team ids bind nothing whatever the tool configuration holds.
  add_conversation("c-blank-team", "kalvexng", R"({"teamId":"  ","team_mcp_stdio_config":5})");
  auto blank = build_for("c-blank-team");
  ASSERT_TRUE(blank) << blank.error().to_string();
  EXPECT_EQ(blank->session.team_binding, std::nullopt);
}

TEST_F(TaskOptionsBuild, AcpIdentitySessionAndPrecedence) {
  add_agent("agent-a", "gemini-cli");
  // The acp_session row restores the identity; the catalogue's backend wins.
  add_conversation("c1", "acp",
                   R"({"agent_id":"","backend":"claude","current_model_id":"__provider__:p:m1","current_mode_id":"legacy"})");
  ASSERT_TRUE(await(sessions->create({"c1", "builtin", "agent-a"})));
  ASSERT_TRUE(await(sessions->update_session_id("c1", "sess-9")));
  kalvex::db::RuntimeStateUpdate update;
  update.current_model_id = kalvex::Patch<std::string>::set("__provider__:p:stored");
  ASSERT_TRUE(await(sessions->save_runtime_state("c1", std::move(update))));
  auto built = build_for("c1");
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& acp = acp_of(*built);
  EXPECT_EQ(acp.extra.agent_id, "agent-a");
  EXPECT_EQ(acp.extra.backend, "gemini-cli");
  EXPECT_EQ(acp.extra.current_model_id, "m1");
  EXPECT_EQ(acp.extra.session_mode, "legacy");
  EXPECT_EQ(acp.session_id, "sess-9");
  ASSERT_TRUE(acp.persisted_state);
  EXPECT_EQ(acp.persisted_state->current_model_id, "stored");

  // A team binding seeds what the extra leaves open; the fixed selection wins.
  add_conversation("c2", "acp",
                   R"({"agent_id":"x","teamId":"t1","session_mode":"","backend":"claude","slot_id":"s",)"
                   R"("current_mode_id":"legacy","model_selection":{"kind":"other_provider","provider_id":"p","model_id":"m2"},)"
                   R"("current_model_id":"m1"})");
  auto team = build_for("c2");
  ASSERT_TRUE(team) << team.error().to_string();
  ASSERT_TRUE(team->session.team_binding);
  EXPECT_EQ(team->session.team_binding->team_id, "t1");
  const auto& seeded = acp_of(*team);
  EXPECT_EQ(seeded.extra.current_model_id, "m2");
  EXPECT_EQ(seeded.extra.session_mode, "legacy");  // empty, no seed in the binding: absent, then the legacy key
  EXPECT_TRUE(seeded.team);

  // No agent id anywhere, unknown backend: left to the factory; no lookup of an absent backend.
  add_conversation("c3", "acp", R"({"backend":"nobody","agent_source":7})");
  auto left = build_for("c3");
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(acp_of(*left).extra.agent_id, std::nullopt);
}

TEST_F(TaskOptionsBuild, EngineContextDefaultsAndRuntimeEnvironment) {
  add_conversation("c1", "kalvexng", "[]");
  LogCapture logs;
  auto built = build_for("c1");
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& engine = *std::get<1>(built->session.kind);
  EXPECT_EQ(engine.extra.user_id, "system_default_user");
  EXPECT_TRUE(engine.extra.skills.empty());
  EXPECT_FALSE(logs.contains("session_context: invalid kalvexng extra; using defaults"));

  add_conversation("c2", "kalvexng", R"({"max_turns":-1,"teamId":"t9"})");
  auto fallback = build_for("c2");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(logs.contains("session_context: invalid kalvexng extra; using defaults"));

  // The runtime step: no token without a team binding; a team member's
  // token once, however often the step runs; no empty base URL entry.
  auto plain = *built;
  service.apply_conversation_runtime_context(plain, "caller", "c1");
  service.apply_conversation_runtime_context(plain, "caller", "c1");
  std::vector<std::string> names;
  for (const auto& e : plain.session.env) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"KALVEX_USER_ID", "KALVEX_CONVERSATION_ID", "KALVEX_HELPER_BIN",
                                             "KALVEX_BASE_URL"}));
  EXPECT_EQ(plain.session.env[0].value, "caller");
  EXPECT_EQ(plain.session.conversation.user_id, "system_default_user");
  EXPECT_EQ(plain.capability_version, 2u);

  auto member = *fallback;
  service.apply_conversation_runtime_context(member, "system_default_user", "c2");
  service.apply_conversation_runtime_context(member, "system_default_user", "c2");
  ASSERT_EQ(member.session.env.size(), 5u);
  EXPECT_EQ(member.session.env.back().name, "KALVEX_RUNTIME_TOKEN");
  EXPECT_EQ(member.session.env.back().value.size(), 64u);

  const auto bare = ConversationService(work.path(), bus, nullptr, tasks, repo, agents, sessions);
  auto no_helpers = *fallback;
  bare.apply_conversation_runtime_context(no_helpers, "u", "c2");
  names.clear();
  for (const auto& e : no_helpers.session.env) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"KALVEX_USER_ID", "KALVEX_CONVERSATION_ID"}));
}

}  // namespace
}  // namespace kalvexcore_conversation
