// The projection of a definition onto the managed agents: the decision table,
// the match passes, the state rule the projection shares with the readers,
// and the test that hides uninstalled generated assistants.
#include <gtest/gtest.h>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/projection.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::db::AssistantDefinitionRow;
using kalvex::db::AssistantOverlayRow;

AssistantDefinitionRow definition(std::string source, std::string agent_id,
                                  std::optional<std::string> source_ref = std::nullopt) {
  AssistantDefinitionRow d;
  d.id = "asstdef_1";
  d.assistant_id = "a";
  d.source = std::move(source);
  d.agent_id = std::move(agent_id);
  d.source_ref = std::move(source_ref);
  return d;
}

AssistantOverlayRow overlay(bool enabled, std::optional<std::string> override_id = std::nullopt) {
  AssistantOverlayRow o;
  o.assistant_definition_id = "asstdef_1";
  o.enabled = enabled;
  o.agent_id_override = std::move(override_id);
  return o;
}

TEST(Projection, FollowsTheDecisionTable) {
  auto with = [](AgentManagementStatus status, bool team_capable, std::optional<std::string> error,
                 std::optional<std::string> guidance) {
    auto a = agent("ag", AgentType::Acp, AgentSource::Builtin, status);
    a.team_capable = team_capable;
    a.last_check_error_message = std::move(error);
    a.last_check_guidance = std::move(guidance);
    a.internal_key = "key";
    a.backend = "claude";
    return a;
  };
  struct Case {
    std::string name;
    std::vector<AgentManagementRow> agents;
    std::optional<AssistantOverlayRow> overlay;
    std::optional<std::string> reason;
    bool selectable;
    AgentManagementStatus status;
    std::optional<std::string> message;
  };
  using S = AgentManagementStatus;
  const std::vector<Case> cases = {
      {"no agent, enabled", {}, std::nullopt, "This assistant's agent could not be resolved.", false, S::Missing,
       std::nullopt},
      {"no agent, disabled", {}, overlay(false), "Assistant is disabled.", false, S::Missing, std::nullopt},
      {"disabled keeps its agent's status", {with(S::Online, true, std::nullopt, std::nullopt)}, overlay(false),
       "Assistant is disabled.", false, S::Online, std::nullopt},
      {"missing agent", {with(S::Missing, true, std::nullopt, "install it")}, std::nullopt,
       "This assistant's agent is not installed.", false, S::Missing, "install it"},
      {"offline with an error", {with(S::Offline, true, "exit 127", "install it")}, std::nullopt, "exit 127", false,
       S::Offline, "exit 127"},
      {"offline with guidance", {with(S::Offline, true, std::nullopt, "install it")}, std::nullopt, "install it", false,
       S::Offline, "install it"},
      {"offline without either", {with(S::Offline, true, std::nullopt, std::nullopt)}, std::nullopt,
       "This assistant's agent is unavailable.", false, S::Offline, std::nullopt},
      {"online and team capable", {with(S::Online, true, std::nullopt, std::nullopt)}, overlay(true), std::nullopt,
       true, S::Online, std::nullopt},
      {"unchecked counts as usable", {with(S::Unchecked, true, std::nullopt, std::nullopt)}, std::nullopt,
       std::nullopt, true, S::Unchecked, std::nullopt},
      {"not team capable", {with(S::Online, false, std::nullopt, std::nullopt)}, std::nullopt,
       "This assistant's agent does not support team mode.", false, S::Online, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = assistant_projection_for_definition(definition("user", "ag"), c.overlay, c.agents, std::nullopt);
    EXPECT_EQ(p.team_block_reason, c.reason);
    EXPECT_EQ(p.team_selectable, c.selectable);
    EXPECT_EQ(p.agent_status, c.status);
    EXPECT_EQ(p.agent_status_message, c.message);
    EXPECT_EQ(p.agent_id, "ag");
    EXPECT_TRUE(p.deletable);
    if (c.agents.empty()) {
      EXPECT_FALSE(p.agent);
      EXPECT_FALSE(p.internal_key);
    } else {
      EXPECT_EQ(p.agent, (kalvex::api::AssistantAgentResponse{AgentType::Acp, AgentSource::Builtin, "claude"}));
      EXPECT_EQ(p.internal_key, "key");
    }
  }
}

TEST(Projection, SearchesByIdThenBackEndAndTypeWithCustomAgentsLast) {
  auto with_backend = [](std::string id, std::string backend, AgentSource source, AgentType type = AgentType::Acp) {
    auto a = agent(std::move(id), type, source);
    a.backend = std::move(backend);
    return a;
  };
  const std::vector<AgentManagementRow> agents = {
      with_backend("custom-claude", "claude", AgentSource::Custom),
      with_backend("ext-claude", "claude", AgentSource::Extension),
      with_backend("builtin-claude", "claude", AgentSource::Builtin),
      with_backend("custom-only", "qwen", AgentSource::Custom),
      agent("engine", AgentType::Kalvexng, AgentSource::Internal),
  };
  struct Case {
    std::string name;
    AssistantDefinitionRow definition;
    std::optional<AssistantOverlayRow> overlay;
    std::optional<std::string> backend_hint;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an id wins over back ends", definition("user", "custom-claude"), std::nullopt, std::nullopt, "custom-claude"},
      {"a back end takes the first agent that is not custom", definition("user", "claude"), std::nullopt,
       std::nullopt, "ext-claude"},
      {"only custom agents: a custom one", definition("user", "qwen"), std::nullopt, std::nullopt, "custom-only"},
      {"an agent type", definition("builtin", "kalvexng"), std::nullopt, std::nullopt, "engine"},
      {"the acp type, non-custom first", definition("user", "acp"), std::nullopt, std::nullopt, "ext-claude"},
      {"the binding's back end as hint", definition("user", "kalvex"), std::nullopt, "kalvexng", "engine"},
      {"the overlay's override first", definition("user", "claude"), overlay(true, "engine"), std::nullopt, "engine"},
      {"an unknown reference stays", definition("user", "nope"), std::nullopt, std::nullopt, "nope"},
      {"generated: by id", definition("generated", "engine", "engine"), std::nullopt, std::nullopt, "engine"},
      {"generated: by source_ref after an edited agent id", definition("generated", "renamed", "builtin-claude"),
       std::nullopt, std::nullopt, "builtin-claude"},
      {"generated: never by back end", definition("generated", "claude", "gone"), std::nullopt, "claude", "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = assistant_projection_for_definition(c.definition, c.overlay, agents, c.backend_hint);
    EXPECT_EQ(p.agent_id, c.expected);
  }
  const auto lost = assistant_projection_for_definition(definition("generated", "claude", "gone"), std::nullopt,
                                                        agents, std::nullopt);
  EXPECT_FALSE(lost.agent);
  EXPECT_EQ(lost.team_block_reason, "This assistant's agent could not be resolved.");
}

TEST(Projection, OnlyUserAssistantsAreDeletable) {
  for (const auto& [source, deletable] :
       std::vector<std::pair<std::string, bool>>{{"builtin", false}, {"generated", false}, {"user", true}, {"odd", true}}) {
    EXPECT_EQ(assistant_projection_for_definition(definition(source, "x"), std::nullopt, {}, std::nullopt).deletable,
              deletable)
        << source;
  }
}

TEST(Projection, ABuiltinThatStartsDisabledIsNotOfferedToTeams) {
  BuiltinManifest manifest;
  manifest.assistants = {builtin_entry("off"), builtin_entry("on")};
  manifest.assistants[1].default_enabled = true;
  const auto registry = BuiltinAssistantRegistry::from_manifest(manifest, std::nullopt);
  const std::vector<AgentManagementRow> agents = {agent("engine", AgentType::Kalvexng, AgentSource::Internal)};

  auto off_def = definition("builtin", "engine", "off");
  const auto off_state = assistant_state_for_definition(off_def, std::nullopt, registry);
  EXPECT_FALSE(off_state.enabled);
  const auto off = assistant_projection_for_definition(off_def, std::nullopt, agents, std::nullopt, off_state.enabled);
  EXPECT_FALSE(off.team_selectable);
  EXPECT_EQ(off.team_block_reason, "Assistant is disabled.");
  EXPECT_EQ(off.agent_status, AgentManagementStatus::Online);

  auto on_def = definition("builtin", "engine", "on");
  const auto on_state = assistant_state_for_definition(on_def, std::nullopt, registry);
  EXPECT_TRUE(assistant_projection_for_definition(on_def, std::nullopt, agents, std::nullopt, on_state.enabled)
                  .team_selectable);
  // An overlay decides once there is one.
  EXPECT_TRUE(assistant_projection_for_definition(off_def, overlay(true), agents, std::nullopt, false).team_selectable);
}

TEST(AssistantStateRule, TakesTheOverlayAndTheManifestsSortOrder) {
  BuiltinManifest manifest;
  manifest.assistants = {builtin_entry("b")};
  manifest.assistants[0].sort_order = 2;
  const auto registry = BuiltinAssistantRegistry::from_manifest(manifest, std::nullopt);
  auto o = overlay(false);
  o.sort_order = 7;
  o.last_used_at = 99;
  struct Case {
    std::string name;
    AssistantDefinitionRow definition;
    std::optional<AssistantOverlayRow> overlay;
    AssistantState expected;
  };
  const std::vector<Case> cases = {
      {"builtin with overlay", definition("builtin", "x", "b"), o, {false, 2, 99}},
      {"builtin without overlay", definition("builtin", "x", "b"), std::nullopt, {false, 2, std::nullopt}},
      {"builtin gone from the manifest", definition("builtin", "x", "gone"), std::nullopt, {true, 0, std::nullopt}},
      {"user with overlay", definition("user", "x", "b"), o, {false, 7, 99}},
      {"user without overlay", definition("user", "x"), std::nullopt, {true, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assistant_state_for_definition(c.definition, c.overlay, registry), c.expected);
  }
}

TEST(GeneratedUninstalled, HidesGeneratedAssistantsWhoseAgentIsGoneOrNotInstalled) {
  auto missing = agent("off");
  missing.installed = false;
  const std::vector<AgentManagementRow> agents = {agent("on"), missing};
  struct Case {
    std::string name;
    AssistantDefinitionRow definition;
    std::vector<AgentManagementRow> agents;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"not generated", definition("user", "gone"), agents, false},
      {"no agents at all", definition("generated", "on", "on"), {}, true},
      {"installed by agent id", definition("generated", "on"), agents, false},
      {"installed by source_ref", definition("generated", "renamed", "on"), agents, false},
      {"not installed", definition("generated", "off", "off"), agents, true},
      {"gone", definition("generated", "gone", "gone"), agents, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generated_definition_is_uninstalled(c.definition, c.agents), c.hidden);
  }
}

}  // namespace
}  // namespace kalvexcore_assistant
