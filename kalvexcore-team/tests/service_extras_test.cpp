// The public error codes, the assistant description, the team tool context
// and the idle clean-up of whole teams.
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-team/describe_support.hpp"
#include "kalvexcore-team/error.hpp"
#include "kalvexcore-team/idle_cleanup.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::member;
using testing::run_coroutine;
using testing::TeamWorld;

TEST(PublicErrors, OnlyTheExactTextsAreClassified) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    std::optional<kalvex::json> details;
  } cases[] = {
      {"Missing required field: assistant_id", "TEAM_ASSISTANT_ID_REQUIRED", kalvex::json{{"field", "assistant_id"}}},
      {"spawn_agent.assistant_id is required", "TEAM_ASSISTANT_ID_REQUIRED", kalvex::json{{"field", "assistant_id"}}},
      {"Preset assistant not found: ", "TEAM_ASSISTANT_NOT_FOUND", kalvex::json{{"assistant_id", ""}}},
      {"Preset assistant not found: a-1", "TEAM_ASSISTANT_NOT_FOUND", kalvex::json{{"assistant_id", "a-1"}}},
      {"preset assistant not found: a-1", std::nullopt, std::nullopt},
      {"agent_type is no longer accepted; use assistant_id", "TEAM_ASSISTANT_FIELD_UNSUPPORTED",
       kalvex::json{{"field", "agent_type"}, {"required_field", "assistant_id"}}},
      {"model is no longer accepted; use assistant_id", std::nullopt, std::nullopt},
      {"model is no longer accepted; use the assistant configuration or UI model selector",
       "TEAM_ASSISTANT_FIELD_UNSUPPORTED", kalvex::json{{"field", "model"}, {"required_field", "assistant_id"}}},
      {"Team service not available", "TEAM_SERVICE_UNAVAILABLE", std::nullopt},
      {"Team service not available; cannot spawn agent", std::nullopt, std::nullopt},
      {"team_list_assistants does not accept arguments", "TEAM_TOOL_ARGUMENTS_NOT_ALLOWED",
       kalvex::json{{"tool", "team_list_assistants"}}},
  };
  for (const auto& c : cases) {
    auto got = error::classify_public_error(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(got->code) : std::nullopt, c.code) << c.text;
    if (got) {
      EXPECT_EQ(got->details, c.details) << c.text;
    }
  }
  // A runtime failure shows its slot, never its reason.
  auto failed = TeamError::member_runtime_failed({"t", "s-9", "c", "secret reason"});
  EXPECT_EQ(failed.message(), "Team member runtime failed: s-9");
}

TEST(Describe, TheLeadReadsALocalisedDescriptionWithItsMarkdown) {
  kalvex::db::AssistantDefinitionRow row;
  row.assistant_id = "writer";
  row.name = "Writer";
  row.name_i18n = R"({"en-US":"Writer EN","zh-CN":"Writer ZH"})";
  row.description_i18n = "not json";
  row.recommended_prompts = "[]";
  row.recommended_prompts_i18n = "{}";
  row.default_skill_ids = "oops";
  row.custom_skill_names = R"(["drafting"])";
  auto zh = describe_support::render_assistant_description_json(row, "claude", "zh-CN");
  ASSERT_TRUE(zh);
  auto v = kalvex::json::parse(*zh);
  EXPECT_EQ(v["name"], "Writer ZH");
  EXPECT_EQ(v["description"], "No description available.");
  EXPECT_TRUE(v["example_tasks"].empty());
  EXPECT_EQ(v["skills"], kalvex::json::array({"drafting"}));
  EXPECT_TRUE(v["default_model"].is_null());
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["description_markdown"],
            "# Writer ZH (`writer`)\n\nBackend: claude\n\n## Description\nNo description available.\n\n## Skills\n- "
            "drafting\n\n## Example tasks\n- None\n\nUse `team_spawn_agent` with `assistant_id=\"writer\"`.");
  EXPECT_TRUE(zh->starts_with("{\n  \"assistant_id\""));
  auto fr = describe_support::render_assistant_description_json(row, "claude", "fr-FR");
  EXPECT_EQ(kalvex::json::parse(*fr)["name"], "Writer EN");
  row.name_i18n = "{}";
  EXPECT_EQ(kalvex::json::parse(*describe_support::render_assistant_description_json(row, "c", "zh-CN"))["name"],
            "Writer");
}

struct Context : ::testing::Test, TeamWorld {
  Context() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate)});
  }
  // The conversation side only knows these bindings.
  std::map<std::string, TeamConversationBindingLookup> bindings;
};

class LookupPort final : public TeamConversationProvisioningPort {
 public:
  std::map<std::string, TeamConversationBindingLookup>* bindings = nullptr;
  std::optional<TeamError> error;
  Result<TeamConversationCreated> create_team_conversation(TeamConversationCreateRequest) override {
    co_return std::unexpected(TeamError::invalid_request("unused"));
  }
  Result<std::optional<std::string>> conversation_workspace(std::string) override { co_return std::nullopt; }
  Result<std::optional<std::string>> conversation_assistant_id(std::string) override { co_return std::nullopt; }
  Result<std::string> create_team_temp_workspace(std::string) override { co_return std::string(); }
  Result<void> patch_runtime_config(std::string, kalvex::json) override { co_return TeamResult<void>{}; }
  Result<void> save_acp_runtime_mode(std::string, std::string) override { co_return TeamResult<void>{}; }
  Result<std::vector<kalvex::api::AcpConfigOptionDto>> get_config_options(std::string) override {
    co_return std::vector<kalvex::api::AcpConfigOptionDto>{};
  }
  Result<void> warmup_agent_process(std::string, std::string) override { co_return TeamResult<void>{}; }
  Result<void> delete_team_conversation(std::string, std::string) override { co_return TeamResult<void>{}; }
  Result<std::optional<TeamConversationBindingLookup>> lookup_team_binding_by_conversation(std::string id) override {
    if (error) co_return std::unexpected(*error);
    auto it = bindings->find(id);
    if (it == bindings->end()) co_return std::optional<TeamConversationBindingLookup>{};
    co_return std::optional<TeamConversationBindingLookup>(it->second);
  }
};

TEST_F(Context, TheCallersTeamSlotAndToolsComeFromStoredDataAlone) {
  auto port = std::make_shared<LookupPort>();
  port->bindings = &bindings;
  auto d = deps();
  d.conversation_provisioning = port;
  auto svc = TeamSessionService::new_with_prompt_dump(std::move(d));
  bindings["conv-lead"] = {"conv-lead", "user-1", "team-1", "lead", "lead"};
  bindings["conv-m1"] = {"conv-m1", "user-1", "team-1", "m1", "teammate"};
  bindings["solo"] = {"solo", "user-1", std::nullopt, std::nullopt, std::nullopt};
  bindings["foreign"] = {"foreign", "other", "team-1", "m1", std::nullopt};
  bindings["liar"] = {"conv-m1", "user-1", "team-1", "lead", std::nullopt};
  bindings["gone"] = {"gone", "user-1", "team-1", std::nullopt, std::nullopt};
  bindings["noteam"] = {"noteam", "user-1", "team-x", std::nullopt, std::nullopt};
  auto ask = [&](const std::string& id) { return run_coroutine(svc->resolve_team_tool_context("user-1", id)); };

  auto lead = std::get<kalvex::api::TeamToolContextResponse>(ask("conv-lead"));
  auto mate = std::get<kalvex::api::TeamToolContextResponse>(ask("conv-m1"));
  EXPECT_TRUE(lead.in_team);
  EXPECT_EQ(lead.team_name, "Crew");
  EXPECT_EQ(lead.role, kalvex::api::TeamToolRole::Lead);
  EXPECT_EQ(mate.agent_name, "Mia");
  EXPECT_GT(lead.allowed_tools.size(), mate.allowed_tools.size());
  EXPECT_EQ(lead.allowed_tools.size(), kalvex::api::team_tool_descriptors().size());
  auto solo = std::get<kalvex::api::TeamToolContextResponse>(ask("solo"));
  EXPECT_FALSE(solo.in_team);
  EXPECT_TRUE(solo.allowed_tools.empty());
  EXPECT_FALSE(solo.team_id);

  struct Refusal {
    std::string id;
    std::string code, message;
  } refusals[] = {
      {"missing", "conversation_not_found", "conversation not found"},
      {"foreign", "permission_denied", "conversation does not belong to user"},
      {"gone", "agent_not_found", "caller agent not found in team"},
      {"noteam", "team_not_found", "team not found"},
  };
  for (const auto& r : refusals) {
    auto e = std::get<kalvex::api::TeamToolErrorPayload>(ask(r.id));
    EXPECT_EQ(kalvex::enum_text(e.code), r.code) << r.id;
    EXPECT_EQ(e.message, r.message) << r.id;
  }
  // A binding naming another member's slot is refused.
  bindings["conv-m1"].slot_id = "lead";
  auto liar = std::get<kalvex::api::TeamToolErrorPayload>(ask("conv-m1"));
  EXPECT_EQ(liar.message, "team binding slot_id does not match caller agent");
  port->error = TeamError::invalid_request("store down");
  EXPECT_EQ(std::get<kalvex::api::TeamToolErrorPayload>(ask("conv-lead")).code,
            kalvex::api::TeamToolErrorCode::RuntimeContextMissing);
}

TEST_F(Context, TheActivityLeaseCoversEveryMemberAndOnlyTheOwnersTeam) {
  auto leases = std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>();
  auto renewed = run_coroutine(service->renew_active_lease(leases, "team-1", "user-1"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->covered_count, 2u);
  EXPECT_EQ(leases->active_until("conv-m1"), renewed->expires_at);
  EXPECT_EQ(run_coroutine(service->renew_active_lease(leases, "team-1", "other")).error().kind(),
            TeamError::Kind::Forbidden);
}

struct Idle : Context {
  std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases =
      std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>();
  TeamIdleCleanupCoordinator coordinator{service, leases};
};

TEST_F(Idle, AnIdleTeamIsStoppedWholeAndOnlyOthersAreLeftToTheScanner) {
  run_coroutine([&]() -> awaitable<void> {
    auto session = co_await start("team-1");
    bus->clear();
    std::vector<std::string> ids{"solo-conv", "conv-m1"};
    // A run in flight keeps the team: its members are the team's, none is stopped.
    turns->script = [&](AgentTurnRequest r) -> awaitable<testing::TurnResult> {
      co_await testing::wait_until([] { return false; }, 300);
      co_return co_await turns->start_and_finish(std::move(r));
    };
    (void)co_await session->enqueue_user_message("lead", "go", std::nullopt, TeammateRole::Lead);
    auto left = co_await coordinator.cleanup_idle_conversations(ids, 1000);
    EXPECT_EQ(left, (std::vector<std::string>{"solo-conv"}));
    EXPECT_TRUE(service->published_session("team-1"));
    co_await testing::wait_until([&] { return !session->run_manager()->current_active_run_id(); });
    // A member's unexpired activity lease keeps it too.
    leases->renew("conv-lead");
    left = co_await coordinator.cleanup_idle_conversations(ids, 1000);
    EXPECT_EQ(left, (std::vector<std::string>{"solo-conv"}));
    EXPECT_TRUE(service->published_session("team-1"));
    leases = std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>();
    TeamIdleCleanupCoordinator fresh{service, leases};
    bus->clear();
    left = co_await fresh.cleanup_idle_conversations(ids, 1000);
    EXPECT_EQ(left, (std::vector<std::string>{"solo-conv"}));
    EXPECT_FALSE(service->published_session("team-1"));
    co_await session->event_loops()->wait_idle();
  }());
  auto stopped = bus->named("team.sessionStatusChanged");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], (kalvex::json{{"status", "stopped"}, {"team_id", "team-1"}}));
  auto kills = tasks->kills();
  EXPECT_EQ(std::count(kills.begin(), kills.end(), "conv-lead:IdleTimeout"), 1);
  EXPECT_EQ(std::count(kills.begin(), kills.end(), "conv-m1:IdleTimeout"), 1);
  // No live team: everything is the scanner's.
  auto all = run_coroutine(coordinator.cleanup_idle_conversations({"conv-m1"}, 1000));
  EXPECT_EQ(all, (std::vector<std::string>{"conv-m1"}));
}

}  // namespace
}  // namespace kalvexcore_team

namespace kalvexcore_team {
namespace {

TEST_F(Context, ALiveSessionShowsTheLeadAsLeadBeforeItHasWork) {
  run_coroutine([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await service->ensure_session_inner("team-1"));
    auto session = service->published_session("team-1");
    auto lead = session->work_coordinator()->slot_snapshot("lead");
    EXPECT_TRUE(lead);
    if (lead) {
      EXPECT_EQ(lead->role, TeammateRole::Lead);
    }
    service->stop_session_unchecked("team-1");
    co_await session->event_loops()->wait_idle();
  }());
}

}  // namespace
}  // namespace kalvexcore_team
