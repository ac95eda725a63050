// Sending, tips, internal turns, cancel, ensure and the activity lease on a
// real database file, the real event bus and the real task table and turn
// orchestrator; the agents are stand-ins whose turns finish at once.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "support/send_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;
using kalvex::db::testing::await;
using kalvex::db::testing::LogCapture;
using send_testing::SendFixture;
using ErrKind = ConversationError::Kind;
using kalvexcore_ai_agent::AgentError;

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class Sending : public SendFixture {
 protected:
  std::expected<kalvex::api::SendMessageResponse, ConversationError> send(const std::string& id,
                                                                         const std::string& content,
                                                                         const std::string& user = "system_default_user") {
    kalvex::api::SendMessageRequest request;
    request.content = content;
    return await(service.send_message(user, id, std::move(request), tasks));
  }
  // Sends, then waits until the spawned turn has released its claim.
  std::expected<kalvex::api::SendMessageResponse, ConversationError> send_and_settle(const std::string& id,
                                                                                    const std::string& content) {
    kalvex::api::SendMessageRequest request;
    request.content = content;
    auto work = [&]() -> boost::asio::awaitable<std::expected<kalvex::api::SendMessageResponse, ConversationError>> {
      auto r = co_await service.send_message("system_default_user", id, std::move(request), tasks);
      co_await service.runtime_state()->wait_until_unclaimed(id);
      co_return r;
    };
    return await(work());
  }
  // The next insert into messages fails `n` times as a taken id would.
  void force_id_collisions(int n) {
    auto raw = t.raw();
    kalvex::db::testing::exec(*raw, "CREATE TABLE collide (n INTEGER)");
    kalvex::db::testing::exec(*raw, "INSERT INTO collide VALUES (" + std::to_string(n) + ")");
    kalvex::db::testing::exec(
        *raw,
        "CREATE TRIGGER force_collision BEFORE INSERT ON messages WHEN (SELECT n FROM collide) > 0 BEGIN "
        "UPDATE collide SET n = n - 1; SELECT RAISE(FAIL, 'UNIQUE constraint failed: messages.id'); END");
  }
};

TEST_F(Sending, RefusalsLeaveNoTrace) {
  add_user("someone-else");
  add_conversation("c1");
  add_conversation("c-other", "acp", "{}", "someone-else");
  add_conversation("c-team", "acp", R"({"teamId":"team-1"})");
  add_conversation("c-codex", "codex");
  auto held = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_held");
  ASSERT_TRUE(held);
  struct Case {
    std::string id, content;
    ErrKind kind;
    std::string text;
  };
  const std::vector<Case> table = {
      {"c1", " \n\t ", ErrKind::BadRequest, "Bad request: Message content must not be empty"},
      {"nope", "hi", ErrKind::NotFound, "Conversation not found: nope"},
      {"c-other", "hi", ErrKind::NotFound, "Conversation not found: c-other"},
      {"c-team", "hi", ErrKind::Forbidden, "Forbidden: Team-owned conversations must be sent through Team API"},
      {"c-codex", "hi", ErrKind::Archived,
       "Conversation is archived: This historical conversation can no longer be continued. Please start a new "
       "conversation."},
      {"c1", "hi", ErrKind::Busy, "Conversation is busy: conversation c1 is already running"},
  };
  LogCapture logs;
  for (const auto& c : table) {
    SCOPED_TRACE(c.id);
    auto r = send(c.id, c.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_TRUE(logs.contains("Ordinary send rejected for team-owned conversation"));
  EXPECT_TRUE(drain().empty());
  for (const char* id : {"c1", "c-other", "c-team", "c-codex"}) EXPECT_TRUE(messages_of(id).empty()) << id;
  EXPECT_EQ(service.runtime_state()->active_turn_id_for("c1"), "turn_held");
  EXPECT_TRUE(builds.empty());
}

TEST_F(Sending, AcceptedMessageIsStoredAnnouncedAndRunsOneTurn) {
  add_conversation("c1");
  auto r = send_and_settle("c1", " hi ");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(std::regex_match(r->msg_id, std::regex("[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(r->turn_id, std::regex("turn_[0-9a-f]{8}")));

  const auto rows = messages_of("c1");
  ASSERT_FALSE(rows.empty());
  const auto& user = rows.front();
  EXPECT_EQ(user.id, r->msg_id);
  EXPECT_EQ(user.msg_id, r->msg_id);
  EXPECT_EQ(user.type, "text");
  EXPECT_EQ(user.content, R"({"content":" hi "})");
  EXPECT_EQ(user.position, "right");
  EXPECT_EQ(user.status, "finish");

  const auto events = drain();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "message.userCreated");
  EXPECT_EQ(kalvex::dump_json(events.front().data),
            R"({"content":" hi ","conversation_id":"c1","created_at":)" + std::to_string(user.created_at) +
                R"(,"hidden":false,"msg_id":")" + r->msg_id + R"(","position":"right","status":"finish"})");
  int completed = 0;
  for (const auto& e : events) completed += e.name == "turn.completed";
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(events.back().name, "turn.completed");
  ASSERT_EQ(builds.size(), 1u);
  // The send path gives the agent the runtime variables, but no token.
  std::vector<std::string> names;
  for (const auto& e : builds[0].session.env) names.push_back(e.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KALVEX_RUNTIME_TOKEN"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KALVEX_CONVERSATION_ID"), 1);
  EXPECT_EQ(builds[0].capability_version, 2u);

  // A second send while the first turn runs is Busy; the first goes on.
  control->hold_turns = true;
  auto both = [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
    kalvex::api::SendMessageRequest a;
    a.content = "one";
    kalvex::api::SendMessageRequest b = a;
    auto first = co_await service.send_message("system_default_user", "c1", std::move(a), tasks);
    EXPECT_TRUE(first && first->runtime.turn_id == first->turn_id) << "the answer shows the claimed turn";
    auto second = co_await service.send_message("system_default_user", "c1", std::move(b), tasks);
    if (!second) {
      EXPECT_EQ(second.error().message(), "conversation c1 is already running");
    }
    control->hold_turns = false;
    co_await service.runtime_state()->wait_until_unclaimed("c1");
    co_return std::pair{first.has_value(), second.has_value()};
  };
  EXPECT_EQ(await(both()), (std::pair{true, false}));
}

TEST_F(Sending, FailingTaskOptionsAnswerWithATipAndAFreeConversation) {
  add_conversation("c1", "acp", R"({"agent_source":"custom"})");
  LogCapture logs;
  auto r = send_and_settle("c1", "hello");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->runtime.turn_id, std::nullopt);
  EXPECT_TRUE(r->runtime.can_send_message);
  EXPECT_TRUE(logs.contains("Failed to build task options for message send"));

  const auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"message.userCreated", "message.stream", "turn.completed"}));
  const json& tip = events[1].data;
  EXPECT_EQ(tip["type"], "tips");
  EXPECT_EQ(tip["position"], "center");
  EXPECT_EQ(tip["status"], "error");
  EXPECT_EQ(tip["replace"], true);
  EXPECT_EQ(tip["turn_id"], r->turn_id);
  EXPECT_EQ(tip["data"]["code"], "BAD_REQUEST");
  EXPECT_EQ(tip["data"]["source"], "send_failed");
  EXPECT_EQ(events[2].data["runtime"]["state"], "idle");
  const auto rows = messages_of("c1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, tip["msg_id"]);
  EXPECT_EQ(rows[1].msg_id, std::nullopt);
  EXPECT_TRUE(builds.empty());

  auto ensured = await(service.ensure_runtime("system_default_user", "c1"));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind(), ErrKind::BadRequest);
  EXPECT_EQ(ensured.error().message(), "ACP non-builtin agent requires agent_id in extra");
}

TEST_F(Sending, StaleCancellingMarkAndIdCollisionsDoNotDropTheMessage) {
  add_conversation("c1");
  // A mark that no turn owns any more (left by an earlier process state).
  service.runtime_state()->run_locked_for_testing([](ConversationRuntimeState& s) { s.cancelling.insert("c1"); });
  force_id_collisions(2);
  auto r = send_and_settle("c1", "after cancel");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto rows = messages_of("c1");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().id, r->msg_id);
  EXPECT_EQ(rows.front().content, R"({"content":"after cancel"})");
  EXPECT_FALSE(service.runtime_state()->is_cancelling("c1"));
  EXPECT_EQ(builds.size(), 1u) << "the turn ran";

  // Collisions beyond the retries answer the database error; nothing runs.
  add_conversation("c2");
  kalvex::db::testing::exec(*t.raw(), "UPDATE collide SET n = 10");
  LogCapture logs;
  auto failed = send("c2", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrKind::Internal);
  bool warned = false;
  for (const auto& l : logs.lines()) {
    if (l.message != "Failed to insert user message") continue;
    warned = true;
    EXPECT_TRUE(std::regex_match(l.fields["msg_id"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(service.runtime_state()->is_claimed("c2"));
}

TEST(SendTips, ContentTableAndStreamPayload) {
  kalvex::api::AgentStreamErrorData only_message;
  only_message.message = "boom";
  auto with_code = only_message;
  with_code.code = kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound;
  auto with_path = only_message;
  with_path.workspace_path = "/w";
  auto with_both = with_path;
  with_both.detail = "d";
  auto with_detail = only_message;
  with_detail.detail = "d";

  const auto caller = send_failure_tip_content(only_message, std::string("BAD_REQUEST"));
  EXPECT_EQ(kalvex::dump_json(caller),
            R"({"code":"BAD_REQUEST","content":"boom","details":null,"error":{"message":"boom"},"source":"send_failed","type":"error"})");
  EXPECT_EQ(send_failure_tip_content(only_message, std::nullopt)["code"], nullptr);
  EXPECT_EQ(send_failure_tip_content(with_code, std::nullopt)["code"], "USER_LLM_PROVIDER_MODEL_NOT_FOUND");
  EXPECT_EQ(send_failure_tip_content(with_code, std::string("X"))["code"], "X");
  EXPECT_EQ(send_failure_tip_content(with_path, std::nullopt)["details"], (json{{"detail", nullptr}, {"workspace_path", "/w"}}));
  EXPECT_EQ(send_failure_tip_content(with_both, std::nullopt)["details"], (json{{"detail", "d"}, {"workspace_path", "/w"}}));
  EXPECT_EQ(send_failure_tip_content(with_both, std::nullopt)["error"]["workspacePath"], "/w");
  EXPECT_EQ(send_failure_tip_content(with_detail, std::nullopt)["details"], "d");

  kalvex::db::MessageRow row{.id = "abcd0123", .conversation_id = "c1", .msg_id = std::nullopt, .type = "tips",
                             .content = "not json", .position = std::nullopt, .status = "error", .hidden = false,
                             .created_at = 5};
  EXPECT_EQ(kalvex::dump_json(message_stream_payload(row, "turn_1")),
            R"({"conversation_id":"c1","data":"not json","hidden":false,"msg_id":"abcd0123","position":null,"replace":true,"status":"error","turn_id":"turn_1","type":"tips"})");

  kalvex::api::AgentStreamErrorData spaced;
  spaced.message = "m";
  spaced.detail = "   ";
  EXPECT_EQ(send_error_display_message(spaced), "m");
  spaced.detail = " d ";
  EXPECT_EQ(send_error_display_message(spaced), " d ");
}

TEST(SendTips, ErrorTextOfStoredRowsAndRetiredTypes) {
  auto row = [](std::string type, std::optional<std::string> status, std::string content) {
    return kalvex::db::MessageRow{.id = "m", .conversation_id = "c", .msg_id = std::nullopt, .type = std::move(type),
                                  .content = std::move(content), .position = std::nullopt, .status = std::move(status),
                                  .hidden = false, .created_at = 0};
  };
  struct Case {
    kalvex::db::MessageRow row;
    std::optional<std::string> text;
  };
  const std::vector<Case> table = {
      {row("tips", "error", R"({"type":"error","error":{"detail":"cron conversation turn failed"},"details":{"detail":" other "}})"),
       "other"},
      {row("text", "finish", R"({"content":"x"})"), std::nullopt},
      {row("tips", "error", "not json"), std::nullopt},
      {row("tips", "finish", R"({"type":"info","content":"x"})"), std::nullopt},
      {row("text", "error", R"({"content":" failed "})"), "failed"},
      {row("tips", "error", R"({"type":"error","details":"  ","content":"","error":{"message":"last"}})"), "last"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(error_message_from_message_row(table[i].row), table[i].text) << i;
  }

  for (const std::string type : {"acp", "kalvexng", "not-a-type"}) {
    kalvex::db::ConversationRow r;
    r.id = "c";
    r.type = type;
    EXPECT_TRUE(reject_deprecated_runtime_row(r)) << type;
  }
  for (const std::string type : {"openclaw-gateway", "nanobot", "remote", "gemini", "codex"}) {
    kalvex::db::ConversationRow r;
    r.id = "c";
    r.type = type;
    auto refused = reject_deprecated_runtime_row(r);
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().id(), "c");
    EXPECT_EQ(refused.error().error_code(), "CONVERSATION_ARCHIVED");
  }
}

TEST_F(Sending, TipsFollowTheWritePolicy) {
  add_conversation("c1");
  kalvex::api::AgentStreamErrorData failure;
  failure.message = "boom";
  auto claim = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_a");
  ASSERT_TRUE(service.runtime_state()->mark_cancelling("c1", std::string_view("turn_a")));
  await(service.persist_and_broadcast_send_failure_tip("c1", "turn_a", failure, std::nullopt));
  claim->release();
  service.runtime_state()->mark_deleting("c1");
  await(service.persist_and_broadcast_send_failure_tip("c1", "turn_a", failure, std::nullopt));
  EXPECT_TRUE(messages_of("c1").empty());
  EXPECT_TRUE(drain().empty());
  service.runtime_state()->clear_deleting("c1");
  await(service.persist_and_broadcast_send_failure_tip("c1", "turn_a", failure, std::nullopt));
  EXPECT_EQ(messages_of("c1").size(), 1u);
  EXPECT_EQ(names(drain()), std::vector<std::string>{"message.stream"});
}

TEST_F(Sending, SessionKeyIsKeptInTheExtra) {
  add_conversation("c1", "acp", R"({"backend":"claude"})");
  await(persist_session_key(repo, service.write_policy(), "c1", "k1"));
  EXPECT_EQ(json::parse((*await(repo->get("c1")))->extra), (json{{"backend", "claude"}, {"sessionKey", "k1"}}));
  const auto before = (*await(repo->get("c1")))->updated_at;
  await(persist_session_key(repo, service.write_policy(), "c1", "k1"));
  EXPECT_EQ((*await(repo->get("c1")))->updated_at, before) << "the same key writes nothing";
  auto claim = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_a");
  service.runtime_state()->mark_cancelling("c1");
  await(persist_session_key(repo, service.write_policy(), "c1", "k2"));
  EXPECT_EQ(json::parse((*await(repo->get("c1")))->extra)["sessionKey"], "k1");
}

// ---- Internal turns ----------------------------------------------------------------

TEST_F(Sending, InternalTurns) {
  add_conversation("c1", "acp", R"({"teamId":"team-1"})");  // team members are not refused here
  std::vector<std::string> seen_at_callback;
  ConversationAgentTurnRequest request;
  request.user_id = "system_default_user";
  request.conversation_id = "c1";
  request.content = " job prompt ";
  request.hidden = true;
  request.on_turn_started = std::make_shared<
      std::function<boost::asio::awaitable<void>(std::string, std::string)>>(
      [this, &seen_at_callback](std::string conversation_id, std::string turn_id) -> boost::asio::awaitable<void> {
        seen_at_callback = {conversation_id, turn_id, std::to_string(messages_of(conversation_id).size()),
                            std::to_string(builds.size())};
        co_return;
      });
  auto outcome = await(service.run_agent_turn(request));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->error_message, std::nullopt);
  EXPECT_EQ(outcome->runtime.turn_id, std::nullopt);
  EXPECT_EQ(seen_at_callback, (std::vector<std::string>{"c1", outcome->turn_id, "1", "0"}));
  auto rows = messages_of("c1");
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows.front().hidden);
  EXPECT_EQ(rows.front().content, R"({"content":" job prompt "})");
  for (const auto& name : names(drain())) EXPECT_NE(name, "message.userCreated");
  ASSERT_EQ(builds.size(), 1u);
  ASSERT_FALSE(builds[0].session.env.empty());
  EXPECT_EQ(builds[0].session.env.back().name, "KALVEX_RUNTIME_TOKEN") << "a team member gets its token";
  EXPECT_TRUE(std::regex_match(builds[0].session.env.back().value, std::regex("[0-9a-f]{64}")));

  // Not stored when not asked; Busy unchanged while another turn holds the claim.
  request.persist_user_message = false;
  request.on_turn_started.reset();
  const auto stored_before = messages_of("c1").size();
  ASSERT_TRUE(await(service.run_agent_turn(request)));
  EXPECT_EQ(messages_of("c1").size(), stored_before);
  auto held = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_other");
  auto busy = await(service.run_agent_turn(request));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ConversationError::busy("conversation c1 is already running"));
  held->release();

  // Task options that cannot be built: a failed outcome, not an error.
  add_conversation("c2", "acp", R"({"agent_source":"custom"})");
  request.conversation_id = "c2";
  auto failed = await(service.run_agent_turn(request));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->error_message, "ACP non-builtin agent requires agent_id in extra");
  EXPECT_FALSE(service.runtime_state()->is_claimed("c2"));
  request.content = "  ";
  EXPECT_EQ(await(service.run_agent_turn(request)).error().message(), "Engine turn content must not be empty");
}

// ---- Cancel ------------------------------------------------------------------------

class Cancelling : public SendFixture {
 protected:
  // A claimed turn of `id` whose agent is in the task table.
  std::optional<TurnClaim> claim_with_agent(const std::string& id) {
    auto claim = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), id, "turn_live");
    EXPECT_TRUE(claim);
    auto row = await(repo->get(id));
    auto options = await(service.build_task_options(**row));
    EXPECT_TRUE(options);
    EXPECT_TRUE(await(tasks->get_or_build_task(id, std::move(*options))));
    return std::move(*claim);
  }
  std::expected<kalvex::api::ConversationRuntimeSummary, ConversationError> cancel(const std::string& id,
                                                                                  const std::string& turn) {
    return await(service.cancel(tasks, "system_default_user", id, turn));
  }
};

TEST_F(Cancelling, MismatchesMissingAgentsAndRefusals) {
  add_user("someone-else");
  add_conversation("c1");
  add_conversation("c-other", "acp", "{}", "someone-else");
  EXPECT_EQ(cancel("c-other", "turn_live").error().kind(), ErrKind::NotFound);

  LogCapture logs;
  auto idle = cancel("c1", "turn_x");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->state, kalvex::api::ConversationRuntimeStateKind::Idle);
  auto claim = ConversationRuntimeStateService::try_claim_turn(service.runtime_state(), "c1", "turn_live");
  ASSERT_TRUE(cancel("c1", "turn_old"));
  std::vector<json> mismatches;
  for (const auto& l : logs.lines()) {
    if (l.message == "cancel ignored because turn id mismatched") mismatches.push_back(l.fields);
  }
  ASSERT_EQ(mismatches.size(), 2u);
  EXPECT_FALSE(mismatches[0].contains("active_turn_id"));
  EXPECT_EQ(mismatches[1]["active_turn_id"], "turn_live");
  EXPECT_EQ(mismatches[1]["requested_turn_id"], "turn_old");

  // The right turn but no agent: not marked.
  ASSERT_TRUE(cancel("c1", "turn_live"));
  EXPECT_TRUE(logs.contains("No active agent to cancel; returning runtime summary"));
  EXPECT_FALSE(service.runtime_state()->is_cancelling("c1"));
  EXPECT_EQ(control->cancels, 0);
}

TEST_F(Cancelling, AcknowledgedAndRefusedCancels) {
  service = make_service(SendSettings{.cancel_watchdog_grace = std::chrono::milliseconds(100)});
  add_conversation("c1");
  auto claim = claim_with_agent("c1");

  control->cancel_error = AgentError::conflict("agent busy");
  auto refused = cancel("c1", "turn_live");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConversationError::busy("agent busy"));
  EXPECT_FALSE(service.runtime_state()->is_cancelling("c1"));

  // Acknowledged: marked; the turn drains before the grace period ends, so
  // the watchdog leaves the agent alone.
  control->cancel_error.reset();
  auto drained = [&]() -> boost::asio::awaitable<kalvex::api::ConversationRuntimeSummary> {
    auto summary = co_await service.cancel(tasks, "system_default_user", "c1", "turn_live");
    EXPECT_TRUE(summary);
    claim->release();
    co_await sleep_for(std::chrono::milliseconds(300));
    co_return *summary;
  };
  EXPECT_EQ(await(drained()).state, kalvex::api::ConversationRuntimeStateKind::Cancelling);
  EXPECT_TRUE(control->kills.empty());

  // Still the claimed, cancelling turn after the grace period: killed.
  claim = claim_with_agent("c1");
  LogCapture logs;
  auto deaf = [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await service.cancel(tasks, "system_default_user", "c1", "turn_live"));
    for (int i = 0; i < 100 && tasks->get_task("c1"); ++i) co_await sleep_for(std::chrono::milliseconds(50));
  };
  await(deaf());
  ASSERT_EQ(control->kills.size(), 1u);
  EXPECT_EQ(control->kills[0], kalvex::AgentKillReason::UserCancelTimeout);
  bool warned = false;
  for (const auto& l : logs.lines()) {
    if (l.message == "ACP cancel did not drain before timeout; killing task") {
      warned = true;
      EXPECT_EQ(l.fields["timeout_ms"], 100);
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(Cancelling, TheBuiltInEngineGetsNoWatchdog) {
  service = make_service(SendSettings{.cancel_watchdog_grace = std::chrono::milliseconds(50)});
  add_conversation("c1", "kalvexng");
  auto claim = claim_with_agent("c1");
  auto run = [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await service.cancel(tasks, "system_default_user", "c1", "turn_live"));
    co_await sleep_for(std::chrono::milliseconds(250));
  };
  await(run());
  EXPECT_EQ(control->cancels, 1);
  EXPECT_TRUE(control->kills.empty());
  EXPECT_TRUE(service.runtime_state()->is_cancelling("c1"));
  claim->release();
  EXPECT_FALSE(service.runtime_state()->is_cancelling("c1"));
}

// ---- Ensure and lease ------------------------------------------------------------

TEST_F(Sending, EnsureBuildsOnceAndReportsTheGateway) {
  add_user("someone-else");
  add_conversation("c1", "kalvexng");
  add_conversation("c-other", "kalvexng", "{}", "someone-else");
  EXPECT_EQ(await(service.ensure_runtime("system_default_user", "c-other")).error().kind(), ErrKind::NotFound);
  EXPECT_TRUE(builds.empty());

  auto first = await(service.ensure_runtime("system_default_user", "c1"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->recovered);
  ASSERT_EQ(first->config_options.size(), 1u);
  EXPECT_EQ(first->config_options[0].id, "mode");
  EXPECT_TRUE(first->runtime.has_task);
  auto second = await(service.ensure_runtime("system_default_user", "c1"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->recovered);
  EXPECT_EQ(builds.size(), 1u);
  // The first build records the auto workspace the agent settled in.
  EXPECT_EQ(json::parse((*await(repo->get("c1")))->extra)["workspace"], builds[0].session.workspace.path);
  EXPECT_TRUE(await(service.warmup(tasks, "system_default_user", "c1")));

  add_conversation("c-claw", "acp", R"({"agent_id":"a","backend":"OpenClaw"})");
  add_conversation("c-else", "acp", R"({"agent_id":"a","backend":"claude"})");
  build_error = AgentError::bad_gateway("connect ECONNREFUSED 127.0.0.1:18789");
  LogCapture logs;
  auto claw = await(service.ensure_runtime_agent(tasks, "system_default_user", "c-claw", "runtime_ensure"));
  ASSERT_FALSE(claw);
  EXPECT_EQ(claw.error().kind(), ErrKind::OpenClawGatewayUnreachable);
  EXPECT_NE(claw.error().message().find("127.0.0.1:18789"), std::string::npos);
  bool warned = false;
  for (const auto& l : logs.lines()) {
    if (l.message != "OpenClaw Gateway unreachable during ACP startup") continue;
    warned = true;
    EXPECT_EQ(l.fields["port"], 18789);
    EXPECT_EQ(l.fields["phase"], "runtime_ensure");
  }
  EXPECT_TRUE(warned);
  auto other = await(service.ensure_runtime_agent(tasks, "system_default_user", "c-else", "warmup"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrKind::BadGateway);
}

TEST_F(Sending, LeaseProtectsAnIdleAgentUntilItEnds) {
  leases = std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>(300);
  tasks = kalvexcore_ai_agent::WorkerTaskManagerImpl::new_with_active_leases(
      [this](kalvexcore_ai_agent::BuildTaskOptions o) { return build(std::move(o)); }, leases);
  service = make_service();
  add_user("someone-else");
  add_conversation("c1");
  add_conversation("c-other", "acp", "{}", "someone-else");
  ASSERT_TRUE(await(service.ensure_runtime("system_default_user", "c1")));
  EXPECT_EQ(tasks->collect_idle(0), std::vector<std::string>{"c1"});

  EXPECT_EQ(await(service.renew_active_lease("c-other", "system_default_user")).error().kind(), ErrKind::NotFound);
  EXPECT_EQ(leases->active_until("c-other"), std::nullopt);
  ASSERT_TRUE(await(service.renew_active_lease("c1", "system_default_user")));
  EXPECT_TRUE(tasks->collect_idle(0).empty());
  auto wait = []() -> boost::asio::awaitable<void> { co_await sleep_for(std::chrono::milliseconds(400)); };
  await(wait());
  EXPECT_EQ(tasks->collect_idle(0), std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace kalvexcore_conversation
