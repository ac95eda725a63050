// The team ports over the conversation service: member turns wait for a
// running turn, the wake prompt is never stored, errors map as the team layer
// expects, and a message projected twice is stored and announced once.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore/app/team_adapters.hpp"
#include "support/send_fixture.hpp"

namespace kalvex::app {
namespace {

using kalvexcore_conversation::ConversationError;
using kalvexcore_conversation::ConversationRuntimeStateService;
using kalvexcore_conversation::send_testing::SendFixture;
using namespace boost::asio::experimental::awaitable_operators;

class TeamAdapters : public SendFixture {
 protected:
  std::shared_ptr<TeamConversationAdapters> adapters = std::make_shared<TeamConversationAdapters>(service, tasks);
};

boost::asio::awaitable<void> release_after(kalvexcore_conversation::TurnClaim& claim,
                                           std::chrono::milliseconds delay) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
  co_await t.async_wait(boost::asio::use_awaitable);
  claim.release();
}

TEST_F(TeamAdapters, AMemberTurnWaitsForTheUsersTurnAndStoresNoPrompt) {
  add_conversation("c1", "acp", R"({"teamId":"team-1"})");
  auto held = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_user");
  ASSERT_TRUE(held);
  std::vector<std::string> notices;
  kalvexcore_team::AgentTurnRequest request;
  request.team_id = "team-1";
  request.slot_id = "lead";
  request.conversation_id = "c1";
  request.user_id = "system_default_user";
  request.prompt = "## New Messages\n\nwake up";
  request.team_run_id = "run-1";
  request.role = kalvexcore_team::TeammateRole::Lead;
  request.on_turn_started = std::make_shared<kalvexcore_team::TurnStartedHandler>(
      [&](kalvexcore_team::TurnStartedNotice n) -> boost::asio::awaitable<void> {
        notices.push_back(n.slot_id + "/" + n.conversation_id + "/" + n.turn_id + "/" + n.team_run_id.value_or("-"));
        co_return;
      });
  kalvex::testkit::LogCapture logs;
  auto both = kalvex::testkit::run_coroutine(
      kalvex::serialized(adapters->run_agent_turn(request) && release_after(*held, std::chrono::milliseconds(50))));
  auto& outcome = both;
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->failed);
  EXPECT_TRUE(outcome->runtime);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "lead/c1/" + outcome->turn_id + "/run-1");
  int waits = 0, retries = 0;
  for (const auto& e : logs.events()) {
    waits += e.message == "team conversation turn waiting for active conversation turn to release";
    retries += e.message == "team conversation turn retrying after active conversation turn released";
  }
  EXPECT_GE(waits, 1);
  EXPECT_EQ(waits, retries);
  for (const auto& row : messages_of("c1")) EXPECT_EQ(row.content.find("wake up"), std::string::npos);
}

TEST_F(TeamAdapters, RefusalsThatWaitingCannotCureAreSkippedAndErrorsMap) {
  add_conversation("c1");
  service.runtime_state()->mark_deleting("c1");
  kalvexcore_team::AgentTurnRequest request;
  request.conversation_id = "c1";
  request.user_id = "system_default_user";
  request.prompt = "hi";
  auto skipped = kalvex::testkit::run_coroutine(adapters->run_agent_turn(request));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "agent turn skipped: conversation c1 is being deleted");
  request.conversation_id = "missing";
  auto failed = kalvex::testkit::run_coroutine(adapters->run_agent_turn(request));
  EXPECT_EQ(failed.error().kind(), kalvexcore_team::AgentTurnExecutionError::Kind::Failed);

  struct Case {
    ConversationError in;
    std::string out;
  } cases[] = {
      {ConversationError::not_found("c9"), "Invalid request: conversation not found: c9"},
      {ConversationError::active_agent_not_found("c9"), "Team agent runtime is not ready for conversation: c9"},
      {ConversationError::forbidden("no"), "Forbidden: no"},
      {ConversationError::not_found_reason("gone"), "Invalid request: gone"},
      {ConversationError::workspace_path_unavailable("/w"), "Workspace path is unavailable: /w"},
      {ConversationError::workspace_path_runtime_unavailable("/w"), "Workspace path is unavailable during execution: /w"},
      {ConversationError::bad_request("x"), "Invalid request: " + ConversationError::bad_request("x").to_string()},
  };
  for (const auto& k : cases) EXPECT_EQ(map_conversation_error(k.in).message(), k.out);
  EXPECT_EQ(map_conversation_turn_error(ConversationError::busy("r")).message(), "agent turn skipped: r");

  // Cancelling a turn that is not the running one succeeds and changes nothing.
  EXPECT_TRUE(kalvex::testkit::run_coroutine(adapters->cancel_agent_turn("system_default_user", "c1", "turn_x")));
  EXPECT_FALSE(kalvex::testkit::run_coroutine(adapters->cancel_agent_turn("someone", "c1", "turn_x")));
}

TEST_F(TeamAdapters, AMessageProjectedTwiceStoresOneRowAndOneEvent) {
  add_conversation("c1");
  drain();
  kalvexcore_team::TeamMessageProjection projection(adapters, bus);
  kalvexcore_team::TeamProjectionRequest request;
  request.team_id = "team-1";
  request.slot_id = "m1";
  request.conversation_id = "c1";
  request.text = "from the lead";
  request.dedupe_key = kalvexcore_team::teammate_dedupe_key("team-1", "mail-1", "c1");
  request.source.value = kalvexcore_team::TeamProjectionSource::Teammate{"lead", "Lead", "kalvexng", "c-lead"};
  request.visible_to_team = true;
  auto first = kalvex::testkit::run_coroutine(projection.project(request));
  auto second = kalvex::testkit::run_coroutine(projection.project(request));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, kalvexcore_team::ProjectedTeamMessage::Kind::Inserted);
  EXPECT_EQ(second->kind, kalvexcore_team::ProjectedTeamMessage::Kind::AlreadyProjected);
  auto rows = messages_of("c1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "team:team-1:mailbox:mail-1:conversation:c1");
  EXPECT_EQ(rows[0].position, "left");
  auto events = drain();
  EXPECT_EQ(names(events), (std::vector<std::string>{"message.stream", "team.teammateMessage"}));
  EXPECT_EQ(events[0].data["msg_id"], rows[0].id);
  EXPECT_EQ(events[0].data["data"]["sender_name"], "Lead");
  EXPECT_EQ(events[0].data["replace"], true);
  EXPECT_FALSE(events[0].data.contains("turn_id"));

  // A failed insert (no such conversation) announces nothing.
  request.conversation_id = "nope";
  request.dedupe_key = kalvexcore_team::teammate_dedupe_key("team-1", "mail-1", "nope");
  EXPECT_FALSE(kalvex::testkit::run_coroutine(projection.project(request)));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(adapters->mint_message_id().size(), 8u);
}

// ---- member conversations

template <class T>
T await_ok(boost::asio::awaitable<kalvexcore_team::TeamResult<T>> a) {
  auto r = kalvex::testkit::run_coroutine(std::move(a));
  if (!r) throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

TEST_F(TeamAdapters, AMemberConversationIsCreatedWithTheTeamsExtraAndItsWorkspaceComesBackAsStored) {
  const std::string ws = work.path().string();
  kalvexcore_team::TeamConversationCreateRequest request;
  request.user_id = "system_default_user";
  request.name = "Researcher";
  request.agent_type = kalvex::AgentType::Acp;
  request.extra = {{"teamId", "team-1"}, {"slot_id", "s1"}, {"role", "teammate"}, {"backend", "claude"},
                   {"workspace", ws}};
  auto created = await_ok(adapters->create_team_conversation(request));
  EXPECT_EQ(created.workspace, ws);
  auto row = kalvex::db::testing::await(repo->get(created.conversation_id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "Researcher");
  const auto extra = kalvex::json::parse((*row)->extra);
  EXPECT_EQ(extra["teamId"], "team-1");
  EXPECT_EQ(extra["slot_id"], "s1");
  // No assistant part without an assistant id: no snapshot row.
  EXPECT_FALSE(*kalvex::db::testing::await(repo->get_assistant_snapshot(created.conversation_id)));

  auto lookup = await_ok(adapters->lookup_team_binding_by_conversation(created.conversation_id));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->user_id, "system_default_user");
  EXPECT_EQ(lookup->team_id, "team-1");
  EXPECT_EQ(lookup->role, "teammate");
  EXPECT_EQ(await_ok(adapters->conversation_workspace(created.conversation_id)), ws);

  // Deleting twice: the second is "not found"; another user's delete fails the same way.
  auto foreign = kalvex::testkit::run_coroutine(adapters->delete_team_conversation("intruder", created.conversation_id));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "Invalid request: conversation not found: " + created.conversation_id);
  await_ok(adapters->delete_team_conversation("system_default_user", created.conversation_id));
  auto again = kalvex::testkit::run_coroutine(adapters->delete_team_conversation("system_default_user",
                                                                                 created.conversation_id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Invalid request: conversation not found: " + created.conversation_id);
  EXPECT_FALSE(await_ok(adapters->lookup_team_binding_by_conversation(created.conversation_id)));
}

TEST_F(TeamAdapters, CreationFailuresKeepTheirWorkspaceKindOrSayTheConversationFailed) {
  kalvexcore_team::TeamConversationCreateRequest request;
  request.user_id = "system_default_user";
  request.name = "M";
  request.agent_type = kalvex::AgentType::Acp;
  const std::string missing = (work.path() / "gone").string();
  request.extra = {{"teamId", "t"}, {"workspace", missing}};
  auto gone = kalvex::testkit::run_coroutine(adapters->create_team_conversation(request));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), kalvexcore_team::TeamError::Kind::WorkspaceUnavailable);
  EXPECT_EQ(gone.error().text(), missing);

  request.agent_type = kalvex::AgentType::Codex;  // retired for new conversations
  request.extra = {{"teamId", "t"}};
  auto refused = kalvex::testkit::run_coroutine(adapters->create_team_conversation(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Invalid request: failed to create conversation: ", 0), 0u)
      << refused.error().message();
}

TEST_F(TeamAdapters, LookupsReadTheStoredExtraAsTheTeamLayerExpects) {
  struct Case {
    const char* extra;
    std::optional<std::string> workspace, assistant, team, slot;
  } cases[] = {
      {R"({"workspace":"  /w  ","teamId":"t1","slot_id":" s1 "})", "/w", std::nullopt, "t1", " s1 "},
      {R"({"workspace":3,"teamId":""})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"workspace":"   ","preset_assistant_id":" p1 "})", std::nullopt, "p1", std::nullopt, std::nullopt},
      {R"({"assistant_id":null,"preset_assistant_id":"p1"})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"assistant_id":" a1 ","preset_assistant_id":"p1"})", std::nullopt, "a1", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(++n);
    add_conversation(id, "acp", c.extra);
    EXPECT_EQ(await_ok(adapters->conversation_workspace(id)), c.workspace) << c.extra;
    EXPECT_EQ(await_ok(adapters->conversation_assistant_id(id)), c.assistant) << c.extra;
    auto lookup = await_ok(adapters->lookup_team_binding_by_conversation(id));
    ASSERT_TRUE(lookup) << c.extra;
    EXPECT_EQ(lookup->conversation_id, id);
    EXPECT_EQ(lookup->team_id, c.team) << c.extra;
    EXPECT_EQ(lookup->slot_id, c.slot) << c.extra;
  }
  EXPECT_FALSE(await_ok(adapters->conversation_workspace("nope")));
  EXPECT_FALSE(await_ok(adapters->conversation_assistant_id("nope")));

  // The temporary team workspace is one folder per team and day.
  const auto first = await_ok(adapters->create_team_temp_workspace("team-9"));
  EXPECT_EQ(first, await_ok(adapters->create_team_temp_workspace("team-9")));
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_EQ(std::filesystem::path(first).filename(), "team-temp-team-9");
}

TEST_F(TeamAdapters, RuntimeConfigurationReachesTheStoredConversation) {
  add_conversation("c1", "acp", R"({"teamId":"t","current_model_id":"__provider__:p1:model-x"})");
  await_ok(adapters->patch_runtime_config("c1", {{"session_mode", "bypassPermissions"},
                                                {"team_mcp_stdio_config", nullptr}}));
  auto row = kalvex::db::testing::await(repo->get("c1"));
  const auto extra = kalvex::json::parse((*row)->extra);
  EXPECT_EQ(extra["session_mode"], "bypassPermissions");
  EXPECT_TRUE(extra["team_mcp_stdio_config"].is_null());
  EXPECT_EQ(extra["teamId"], "t");

  // No live agent: one "model" option from the stored extra, the encoded form decoded.
  auto options = await_ok(adapters->get_config_options("c1"));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].id, "model");
  EXPECT_EQ(options[0].current_value, "model-x");
  auto unknown = kalvex::testkit::run_coroutine(adapters->get_config_options("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Invalid request: conversation not found: nope");

  // The mode is stored, not sent to an agent; the warm-up builds the agent.
  auto row_made = kalvex::db::testing::await(sessions->create({"c1", "builtin", "claude"}));
  ASSERT_TRUE(row_made);
  await_ok(adapters->save_acp_runtime_mode("c1", "plan"));
  auto state = kalvex::db::testing::await(sessions->load_runtime_state("c1"));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->current_mode_id, "plan");
  EXPECT_TRUE(builds.empty());
  await_ok(adapters->warmup_agent_process("system_default_user", "c1"));
  EXPECT_EQ(builds.size(), 1u);
  EXPECT_TRUE(service.task("c1"));
}

}  // namespace
}  // namespace kalvex::app
