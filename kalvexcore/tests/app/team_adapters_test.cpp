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

}  // namespace
}  // namespace kalvex::app
