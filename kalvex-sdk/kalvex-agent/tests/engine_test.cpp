// The run loop, the turn guards, slash commands and the engine's bookkeeping,
// against a scripted provider and a recording sink.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>

#include "kalvexcore-common/serialized.hpp"

#include "engine_support.hpp"
#include "kalvex-agent/prompt_texts.hpp"

namespace engine_test {
namespace {

using kalvex_providers::ProviderError;
using kalvex_providers::StopReason;

std::vector<std::string> roles_and_texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string line(kalvex::enum_text(m.role));
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<TextBlock>(&b)) line += " text:" + t->text;
      if (const auto* u = std::get_if<ToolUseBlock>(&b)) line += " use:" + u->id;
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) line += " result:" + r->tool_use_id;
      if (std::holds_alternative<kalvex_types::ThinkingBlock>(b)) line += " thinking";
    }
    out.push_back(line);
  }
  return out;
}

// Each row: a configuration, the provider's answers, the input; then the
// sink calls, the history, the stored session and the result.
TEST(RunLoop, Table) {
  using V = std::vector<std::string>;
  struct Row {
    std::string what;
    std::optional<std::uint64_t> max_turns;
    std::vector<Answer> answers;
    V sink;
    V history;
    std::optional<AgentResult> result;  // else `error`
    std::string error;
    std::size_t requests;
  };
  const std::string budget_notice =
      "Stopped after reaching the turn budget (max_turns=0); the task did not converge. Try adjusting the request or "
      "retrying.";
  const std::string budget_fallback = "Stopped after reaching the turn budget before the model produced a final answer.";
  const std::vector<Row> rows = {
      {"max_turns 0", 0, {text_answer("never")}, V{"start:m", "error:" + budget_notice}, V{"user text:go"},
       AgentResult{"", {}, 0, StopReason::MaxTurns}, "", 0},
      {"max_turns 1 with a tool call",
       1,
       {tool_answer("c1", "Read", json{{"p", 1}}), text_answer("final", 20, 7)},
       V{"start:m", "tool_call:c1:Read:{\"p\":1}", "tool_result:c1:Read:ok:ok:Read", "text:m:final"},
       V{"user text:go", "assistant use:c1", "user result:c1", "assistant text:final"},
       AgentResult{"final", {30, 12, 0, 0}, 1, StopReason::EndTurn},
       "",
       2},
      {"max_turns 1, blank finalization",
       1,
       {tool_answer("c1", "Read", json::object()), text_answer("  \n")},
       V{"start:m", "tool_call:c1:Read:{}", "tool_result:c1:Read:ok:ok:Read", "text:m:  \n",
         "error:" + budget_fallback},
       V{"user text:go", "assistant use:c1", "user result:c1", "assistant text:" + budget_fallback},
       AgentResult{budget_fallback, {20, 10, 0, 0}, 1, StopReason::MaxTurns},
       "",
       2},
      {"empty final, then an answer",
       std::nullopt,
       {text_answer(" ", 10, 5), text_answer("visible")},
       V{"start:m", "text:m: ", "text:m:visible"},
       V{"user text:go", "assistant text:visible"},
       AgentResult{" visible", {20, 10, 0, 0}, 1, StopReason::EndTurn},
       "",
       2},
      {"tool use without calls, then nothing again",
       std::nullopt,
       {std::vector<LlmEvent>{Done{TokenUsage{10, 5, 0, 0}, StopReason::ToolUse}}},
       V{"start:m", "error:The model finished without visible answer text after one retry."},
       V{"user text:go", "assistant text:The model finished without visible answer text after one retry."},
       AgentResult{"The model finished without visible answer text after one retry.", {20, 10, 0, 0}, 1,
                   StopReason::EndTurn},
       "",
       2},
      {"max tokens with partial text",
       std::nullopt,
       {text_answer("part", 10, 5, StopReason::MaxTokens), text_answer("rest")},
       V{"start:m", "text:m:part", "text:m:rest"},
       V{"user text:go", "assistant text:part", "assistant text:rest"},
       AgentResult{"partrest", {20, 10, 0, 0}, 1, StopReason::EndTurn},
       "",
       2},
      {"max tokens twice",
       std::nullopt,
       {text_answer("part", 10, 5, StopReason::MaxTokens), text_answer("more", 10, 5, StopReason::MaxTokens)},
       V{"start:m", "text:m:part", "text:m:more",
         "error:The response was cut off by the token limit and could not be completed automatically."},
       V{"user text:go", "assistant text:part", "assistant text:partmore"},
       AgentResult{"partmore", {20, 10, 0, 0}, 1, StopReason::MaxTokens},
       "",
       2},
      {"stream error",
       std::nullopt,
       {std::vector<LlmEvent>{TextDelta{"half"}, kalvex_providers::Error{"overloaded"}}},
       V{"start:m", "text:m:half"},
       V{"user text:go"},
       std::nullopt,
       "API error: overloaded",
       1},
      {"provider error",
       std::nullopt,
       {ProviderError::api(401, "bad key")},
       V{"start:m"},
       V{"user text:go"},
       std::nullopt,
       "Provider error: API error 401: bad key",
       1},
  };
  for (const auto& row : rows) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.max_turns = row.max_turns;
    Rig rig(config);
    for (const auto& a : row.answers) rig.provider->push(a);
    ASSERT_TRUE(run_coroutine(rig.engine->init_session("anthropic", "/w", std::string("s1")))) << row.what;
    auto r = rig.run("go");
    EXPECT_EQ(rig.sink->calls(), row.sink) << row.what;
    EXPECT_EQ(roles_and_texts(rig.engine->messages()), row.history) << row.what;
    EXPECT_EQ(rig.provider->requests().size(), row.requests) << row.what;
    auto stored = kalvex::from_json_text<Session>(read_file(rig.engine->session_manager()->state_path("s1")));
    ASSERT_TRUE(stored) << row.what;
    if (row.result) {
      ASSERT_TRUE(r) << row.what << ": " << r.error().display();
      EXPECT_EQ(*r, *row.result) << row.what;
      EXPECT_EQ(stored->messages, rig.engine->messages()) << row.what;
      EXPECT_EQ(stored->total_usage, rig.engine->total_usage()) << row.what;
    } else {
      ASSERT_FALSE(r) << row.what;
      EXPECT_EQ(r.error().display(), row.error) << row.what;
      EXPECT_TRUE(stored->messages.empty()) << row.what << ": a failed turn saves nothing";
      EXPECT_EQ(rig.engine->total_usage(), TokenUsage{}) << row.what << ": no usage recorded";
    }
  }
}

TEST(RunLoop, FinalizationRequestsWithholdToolsAndAppendTheInstruction) {
  Rig rig;
  rig.provider->push(text_answer("part", 10, 5, StopReason::MaxTokens));
  rig.provider->push(text_answer("rest"));
  ASSERT_TRUE(rig.run("go"));
  const auto requests = rig.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].messages.size(), 1u);
  ASSERT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(first_text(requests[1].messages.back()),
            "The previous response was cut off by the token limit. Finish the answer now. Do not call any tools.");
  EXPECT_EQ(rig.engine->messages().size(), 3u);
}

TEST(RunLoop, ContextSizeCheckUsesThePreviousTurn) {
  for (const std::uint64_t tokens : {197000u, 196999u}) {
    auto config = test_config();
    config.compact.enabled = false;
    Rig rig(config);
    rig.provider->push(text_answer("ok"));
    rig.engine->counters().last_input_tokens = tokens;
    auto r = rig.run("go");
    if (tokens == 197000u) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Context window nearly full (197000 tokens used, limit 197000)");
      EXPECT_TRUE(rig.provider->requests().empty());
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(rig.provider->requests().size(), 1u);
    }
  }
}

TEST(RunLoop, ToolRoundsFollowUpsAndAbort) {
  TempDir dir;
  Rig rig(test_config(dir.path()));
  ASSERT_TRUE(run_coroutine(rig.engine->init_session("anthropic", "/w", std::string("s"))));
  rig.provider->push(tool_answer("c1", "Skill", json::object()));
  rig.provider->push(tool_answer("c2", "Read", json::object()));
  ToolRoundOutcome first;
  first.results.emplace_back(ToolResultBlock{"c1", "loaded", false});
  first.follow_ups.emplace_back(TextBlock{"follow"});
  kalvex_types::ContextModifier modifier;
  modifier.model = "m2";
  modifier.allowed_tools = {"Bash"};
  first.modifiers.push_back(modifier);
  rig.tools->script.push_back(first);
  rig.tools->script.push_back(std::unexpected(AgentError::user_aborted()));
  auto r = rig.run("go");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "User aborted the session");
  EXPECT_EQ(roles_and_texts(rig.engine->messages()),
            (std::vector<std::string>{"user text:go", "assistant use:c1", "user result:c1", "user text:follow",
                                      "assistant use:c2"}));
  EXPECT_EQ(rig.engine->model(), "m2");
  EXPECT_EQ(rig.engine->allowed_tools(), std::vector<std::string>{"Bash"});
  EXPECT_EQ(rig.provider->requests()[1].model, "m2");
  // The round saved before returning: the unanswered call is on disk.
  auto stored = rig.engine->session_manager()->load("s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.size(), 5u);

  rig.sink->clear();
  run_coroutine(rig.engine->abort_current_turn("Tool execution canceled by user"));
  EXPECT_EQ(rig.sink->calls(),
            std::vector<std::string>{"tool_result:c2:Read:error:Tool execution canceled by user"});
  EXPECT_EQ(roles_and_texts(rig.engine->messages()).back(), "user result:c2");
  EXPECT_EQ(rig.engine->session_manager()->load("s")->messages.size(), 6u);
  // Nothing open any more: a second abort changes nothing.
  run_coroutine(rig.engine->abort_current_turn("again"));
  EXPECT_EQ(rig.engine->messages().size(), 6u);
}

// Streams one delta and then stays silent: the sender is kept open.
class SilentProvider final : public kalvex_providers::LlmProvider {
 public:
  awaitable<std::expected<kalvex_providers::EventReceiver, ProviderError>> stream(
      const kalvex_providers::LlmRequest&) const override {
    auto [tx, rx] = kalvex::Mpsc<LlmEvent>::make(8);
    (void)tx.try_send(TextDelta{"partial"});
    senders_.push_back(std::move(tx));
    ++requests;
    co_return std::move(rx);
  }
  mutable std::atomic<int> requests{0};

 private:
  mutable std::vector<kalvex_providers::EventSender> senders_;
};

TEST(RunLoop, AbandonedRunKeepsTheUserMessage) {
  auto sink = std::make_shared<RecordingSink>();
  auto engine = AgentEngine::new_with_provider_and_env(std::make_shared<SilentProvider>(), test_config(), {}, sink,
                                                       fs::temp_directory_path(), {});
  // The host gives up once the run waits for more of its stream.
  const auto give_up_when = [](std::function<bool()> ready) -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!ready()) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto provider = std::static_pointer_cast<const SilentProvider>(engine.provider());
  run_coroutine([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await kalvex::serialized(engine.run("go", "m") ||
                                             give_up_when([&] { return sink->calls().size() == 2; }));
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(roles_and_texts(engine.messages()), std::vector<std::string>{"user text:go"});
  EXPECT_EQ(sink->calls(), (std::vector<std::string>{"start:m", "text:m:partial"}));
  EXPECT_EQ(engine.total_usage(), TokenUsage{});

  // Abandoned inside a compaction: not counted as a failed compaction.
  engine.counters().last_input_tokens = 170000;
  sink->clear();
  run_coroutine([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await kalvex::serialized(engine.run("more", "m2") ||
                                             give_up_when([&] { return provider->requests == 2; }));
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(engine.counters().compact_failures, 0u);
  EXPECT_EQ(sink->calls(), std::vector<std::string>{"start:m2"});
  EXPECT_EQ(engine.messages().size(), 2u);
}

TEST(RunLoop, GuardStopsRepeatedFailures) {
  Rig rig;
  rig.provider->push(tool_answer("c", "Read", json{{"p", "x"}}));
  ToolRoundOutcome failing;
  failing.results.emplace_back(ToolResultBlock{"c", "nope", true});
  failing.failure_fingerprint = ToolCallFailureFingerprint{{"Read", "{\"p\":\"x\"}"}};
  for (int i = 0; i < 3; ++i) rig.tools->script.push_back(failing);
  auto r = rig.run("go");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "stopped after 3/3 consecutive tool-call failures; the task did not converge. Try adjusting the request "
            "or retrying.");
  EXPECT_EQ(rig.tools->rounds, 3);
}

TEST(TurnGuards, Sequences) {
  const ToolCallMalformedFingerprint a{{"", "x", "{}", ToolCallMalformedReason::EmptyToolCallId}};
  const ToolCallMalformedFingerprint b{{"id", "", "{}", ToolCallMalformedReason::EmptyFunctionName}};
  using M = std::optional<ToolCallMalformedFingerprint>;
  struct Case {
    std::string what;
    std::uint64_t limit;
    std::vector<M> rounds;
    int stops_after;  // 0: never
  };
  const std::vector<Case> cases = {
      {"A,A,A", 3, {a, a, a}, 3},
      {"A,A,B,B,B", 3, {a, a, b, b, b}, 5},
      {"A,A,none,A,A", 3, {a, a, std::nullopt, a, a}, 0},
      {"limit 1", 1, {a}, 1},
      {"limit 0", 0, {a, a, a, a, a, a}, 0},
  };
  for (const auto& c : cases) {
    TurnGuards guards(std::nullopt, c.limit, 3);
    int stopped = 0;
    for (std::size_t i = 0; i < c.rounds.size() && !stopped; ++i) {
      auto d = guards.after_tool_round(c.rounds[i], std::nullopt);
      if (d.kind == TurnDecision::Kind::Stop) {
        stopped = static_cast<int>(i + 1);
        EXPECT_EQ(d.error->kind, AgentError::Kind::ToolCallMalformed);
        EXPECT_EQ(d.error->count, c.limit);
        EXPECT_EQ(d.error->limit, c.limit);
      } else {
        EXPECT_EQ(d.kind, TurnDecision::Kind::Proceed) << c.what;
      }
    }
    EXPECT_EQ(stopped, c.stops_after) << c.what;
  }
  // Reordered parts are a different fingerprint.
  const ToolCallFailureFingerprint x{{"Read", "1"}, {"Grep", "2"}};
  const ToolCallFailureFingerprint y{{"Grep", "2"}, {"Read", "1"}};
  TurnGuards guards(std::nullopt, 3, 3);
  guards.after_tool_round(std::nullopt, x);
  guards.after_tool_round(std::nullopt, x);
  EXPECT_EQ(guards.failure_streak(), 2u);
  guards.after_tool_round(std::nullopt, y);
  EXPECT_EQ(guards.failure_streak(), 1u);
  // A round that trips the malformed guard leaves the failure guard alone.
  TurnGuards both(std::nullopt, 1, 3);
  both.after_tool_round(std::nullopt, x);
  auto d = both.after_tool_round(a, x);
  EXPECT_EQ(d.error->kind, AgentError::Kind::ToolCallMalformed);
  EXPECT_EQ(both.failure_streak(), 1u);
  // Budget: absent never, 2 after the second turn; guards win over the budget.
  TurnGuards budget(2, 3, 3);
  EXPECT_FALSE(budget.turn_budget_reached().reached);
  budget.count_turn();
  EXPECT_EQ(budget.after_tool_round(std::nullopt, std::nullopt).kind, TurnDecision::Kind::Proceed);
  budget.count_turn();
  EXPECT_EQ(budget.after_tool_round(std::nullopt, std::nullopt).kind, TurnDecision::Kind::BudgetReached);
  EXPECT_TRUE(budget.turn_budget_reached().reached);
  TurnGuards guard_first(1, 1, 3);
  guard_first.count_turn();
  EXPECT_EQ(guard_first.after_tool_round(a, std::nullopt).kind, TurnDecision::Kind::Stop);
}

TEST(TurnOutcome, Classification) {
  const auto kind = [](std::string text, StopReason stop, bool call) {
    StreamOutcome o;
    o.text = std::move(text);
    o.stop_reason = stop;
    if (call) o.tool_calls.emplace_back(ToolUseBlock{"i", "n", json::object(), std::nullopt});
    return TurnOutcome::from_stream(std::move(o)).kind;
  };
  EXPECT_EQ(kind("", StopReason::MaxTokens, true), TurnOutcome::Kind::ToolCalls);
  EXPECT_EQ(kind("x", StopReason::MaxTokens, false), TurnOutcome::Kind::CutOff);
  EXPECT_EQ(kind(" \n ", StopReason::EndTurn, false), TurnOutcome::Kind::NoFinalAnswer);
  EXPECT_EQ(kind("x", StopReason::ToolUse, false), TurnOutcome::Kind::NoFinalAnswer);
  EXPECT_EQ(kind("x", StopReason::EndTurn, false), TurnOutcome::Kind::FinalAnswer);
}

TEST(SlashCommands, HelpQuitClearAndUnknownNames) {
  Rig rig;
  rig.engine->messages() = {user_text("old")};
  rig.engine->counters() = CompactCounters{5000, 2};
  auto r = rig.run("  /help  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AgentResult{});
  EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{
                                   "info:Available commands:\n"
                                   "  /clear \u2014 Clear conversation history\n"
                                   "  /compact \u2014 Compress conversation context\n"
                                   "  /help \u2014 List available commands\n"
                                   "  /quit \u2014 Exit the REPL"});
  EXPECT_EQ(rig.engine->messages().size(), 1u);
  EXPECT_TRUE(rig.provider->requests().empty());

  auto exit = rig.run("/exit");
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().kind, AgentError::Kind::UserAborted);

  rig.sink->clear();
  ASSERT_TRUE(rig.run("/clear"));
  EXPECT_TRUE(rig.engine->messages().empty());
  EXPECT_EQ(rig.engine->counters().last_input_tokens, 0u);
  EXPECT_EQ(rig.engine->counters().compact_failures, 0u);
  EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{"info:Conversation cleared"});

  // Not commands: the whole input goes to the model.
  rig.provider->push(text_answer("sure"));
  for (const std::string input : {"/Compact now", "/compactx", "help", "/nope with text"}) {
    ASSERT_TRUE(rig.run(input)) << input;
    EXPECT_EQ(first_text(rig.provider->requests().back().messages.back()), input);
  }
  // run_with_blocks never runs a command.
  ASSERT_TRUE(rig.run_blocks({TextBlock{"/help"}}));
  EXPECT_EQ(first_text(rig.provider->requests().back().messages.back()), "/help");
  EXPECT_EQ(rig.engine->slash_command_list().front(),
            (std::pair<std::string, std::string>{"compact", "Compress conversation context"}));
}

TEST(SlashCommands, Compact) {
  Rig rig;
  rig.engine->messages() = {user_text("a"), assistant_text("b")};
  rig.engine->counters() = CompactCounters{1000, 2};
  ASSERT_TRUE(rig.run("/compact"));
  EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{"info:Context is already compact"});
  EXPECT_EQ(rig.engine->counters().compact_failures, 2u);

  rig.engine->messages().push_back(user_text("c"));
  rig.engine->counters() = CompactCounters{45678, 3};
  rig.provider->push(ProviderError::connection("down"));
  rig.sink->clear();
  ASSERT_TRUE(rig.run("/compact please"));
  EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{"error:Compact failed: LLM provider error: Connection error: down"});
  EXPECT_EQ(rig.engine->messages().size(), 3u);
  EXPECT_EQ(rig.engine->counters().compact_failures, 1u) << "reset before, then one failure";

  rig.provider->push(std::vector<LlmEvent>{TextDelta{"<summary>all</summary>"}, Done{}});
  rig.sink->clear();
  ASSERT_TRUE(rig.run("/compact"));
  EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{"info:Context compacted: 45k \u2192 compact (3 messages summarized)"});
  ASSERT_EQ(rig.engine->messages().size(), 2u);
  EXPECT_EQ(first_text(rig.engine->messages()[0]),
            "[Conversation compacted]\n{\"trigger\":\"manual\",\"pre_compact_tokens\":45678,\"messages_summarized\":3}");
  EXPECT_TRUE(first_text(rig.engine->messages()[1]).starts_with(kSummaryOpening));
  EXPECT_EQ(rig.engine->counters().compact_failures, 0u);
}

TEST(SlashCommands, ParseCommandInput) {
  EXPECT_EQ(parse_command_input("/help  me "), (ParsedCommand{"/help", "help", "me"}));
  EXPECT_EQ(parse_command_input("  /compact"), (ParsedCommand{"/compact", "compact", ""}));
  EXPECT_EQ(parse_command_input("/a\u3000b  c"), (ParsedCommand{"/a", "a", "b  c"}));
  EXPECT_EQ(parse_command_input("/"), (ParsedCommand{"/", "", ""}));
  EXPECT_FALSE(parse_command_input("help"));
  EXPECT_FALSE(parse_command_input("   "));
}

class FakeTool final : public kalvex_tools::Tool {
 public:
  FakeTool(std::string name, kalvex_types::ToolCategory category, bool image = false, bool deferred = false)
      : name_(std::move(name)), category_(category), image_(image), deferred_(deferred) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "does " + name_; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return true; }
  awaitable<kalvex_types::ToolResult> execute(json) const override { co_return kalvex_types::ToolResult::success("x"); }
  bool requires_image_input() const override { return image_; }
  kalvex_types::ToolCategory category() const override { return category_; }
  bool is_deferred() const override { return deferred_; }

 private:
  std::string name_;
  kalvex_types::ToolCategory category_;
  bool image_;
  bool deferred_;
};

std::vector<std::string> tool_names(const kalvex_providers::LlmRequest& r) {
  std::vector<std::string> names;
  for (const auto& t : r.tools) names.push_back(t.name);
  return names;
}

TEST(EngineRequests, ToolFilterPlanModeAndFinalization) {
  using C = kalvex_types::ToolCategory;
  kalvex_tools::ToolRegistry registry;
  for (auto tool : {std::make_shared<FakeTool>("Read", C::Info), std::make_shared<FakeTool>("Edit", C::Edit),
                    std::make_shared<FakeTool>("ViewImage", C::Info, true),
                    std::make_shared<FakeTool>("EnterPlanMode", C::Info, false, true),
                    std::make_shared<FakeTool>("ExitPlanMode", C::Info, false, true)}) {
    registry.register_tool(tool);
  }
  auto config = test_config();
  config.max_tokens = 4096;
  config.thinking = kalvex_config::ThinkingMode::enabled(0);
  Rig rig(config, std::move(registry));
  auto& engine = *rig.engine;
  auto r = engine.build_request(std::nullopt);
  EXPECT_EQ(tool_names(r), (std::vector<std::string>{"Read", "Edit", "EnterPlanMode"}));
  EXPECT_EQ(r.system, "You are a test.");
  EXPECT_EQ(r.max_tokens, 4096u);
  EXPECT_EQ(r.thinking, kalvex_providers::ThinkingSetting::enabled(10000));
  EXPECT_TRUE(r.tools[2].deferred);

  auto plan_flag = std::make_shared<std::atomic<bool>>(false);
  engine.set_plan_flag(plan_flag);
  kalvex_types::ContextModifier enter;
  enter.plan_mode = kalvex_types::PlanModeChange::Enter;
  kalvex_types::ContextModifier effort;
  effort.effort = kalvex_types::Effort::High;
  effort.allowed_tools = {"Grep", "Grep"};
  engine.apply_context_modifiers({std::nullopt, effort, enter});
  EXPECT_TRUE(plan_flag->load());
  r = engine.build_request(std::nullopt);
  EXPECT_EQ(tool_names(r), (std::vector<std::string>{"Read", "ExitPlanMode"}));
  EXPECT_EQ(r.system, "You are a test.\n\n" + std::string(plan_mode_note()));
  EXPECT_EQ(r.reasoning_effort, "high");
  EXPECT_EQ(engine.allowed_tools(), std::vector<std::string>{"Grep"});
  {
    std::lock_guard g(engine.confirmer()->mutex);
    EXPECT_TRUE(engine.confirmer()->confirmer.always_allowed.contains("Grep"));
  }
  kalvex_types::ContextModifier leave;
  leave.plan_mode = kalvex_types::PlanModeChange::Leave;
  leave.allowed_tools = {"Temp"};
  engine.apply_context_modifiers({leave});
  EXPECT_FALSE(plan_flag->load());
  EXPECT_EQ(engine.allowed_tools(), std::vector<std::string>{"Grep"}) << "restored from before plan mode";

  engine.set_tool_policy(ToolPolicy{std::set<std::string>{"Edit"}});
  EXPECT_EQ(tool_names(engine.build_request(std::nullopt)), std::vector<std::string>{"Edit"});
  engine.messages() = {user_text("q")};
  for (const auto reason : {FinalizationReason::TurnBudget, FinalizationReason::MaxTokens, FinalizationReason::EmptyFinal}) {
    r = engine.build_request(reason);
    EXPECT_TRUE(r.tools.empty());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(first_text(r.messages[1]), finalization_instruction(reason));
  }
  EXPECT_EQ(engine.messages().size(), 1u);
  EXPECT_EQ(finalization_instruction(FinalizationReason::EmptyFinal),
            "The previous assistant response finished without visible answer text. Provide a concise visible answer "
            "now. Do not send reasoning only. Do not call any tools.");
}

TEST(EngineRequests, ImageProjection) {
  const std::string good = "data:image/png;base64,iVBORw0KGgo=";
  const auto images = [&] {
    return std::vector<Message>{Message{Role::User,
                                        {TextBlock{"look"}, kalvex_types::ImageBlock{{good}},
                                         kalvex_types::ImageBlock{{"data:image/png;base64,@@@"}},
                                         kalvex_types::ImageBlock{{"https://x"}}, kalvex_types::ImageBlock{{"nope"}}},
                                        std::nullopt}};
  };
  using Cap = kalvex_types::ImageInputCapability;
  auto m = images();
  project_image_input(m, Cap::Supported, "m1");
  ASSERT_EQ(m[0].content.size(), 3u);
  EXPECT_EQ(std::get<kalvex_types::ImageBlock>(m[0].content[1]).image_url.url, good);
  EXPECT_EQ(std::get<TextBlock>(m[0].content[2]).text, "[Image unavailable: the stored image payload is invalid.]");
  m = images();
  project_image_input(m, Cap::Unsupported, "m1");
  ASSERT_EQ(m[0].content.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(m[0].content[1]).text, "[Image omitted: the selected model does not support vision.]");
  m = images();
  project_image_input(m, std::nullopt, "m1");
  EXPECT_EQ(std::get<TextBlock>(m[0].content[1]).text,
            "[Image omitted: image-input support is unknown for the selected model.]");
  std::vector<Message> plain{user_text("x")};
  project_image_input(plain, Cap::Unknown, "m1");
  EXPECT_EQ(plain[0].content.size(), 1u);
}

TEST(EngineBookkeeping, UsageWatermarkAndCacheDiagnostics) {
  auto config = test_config();
  Rig rig(config);
  auto& engine = *rig.engine;
  engine.messages() = {user_text(std::string(4 * 10100, 'a'))};  // estimate 10100
  engine.record_turn_usage(TokenUsage{100, 1, 0, 0});
  EXPECT_TRUE(rig.sink->calls().empty()) << "10000 above: no notice";
  EXPECT_EQ(engine.counters().last_input_tokens, 10100u);
  engine.record_turn_usage(TokenUsage{99, 1, 0, 0});
  EXPECT_EQ(rig.sink->calls(),
            std::vector<std::string>{"info:Token watermark override: provider=99, local_estimate=10100, using=10100"});
  EXPECT_EQ(engine.total_usage(), (TokenUsage{199, 2, 0, 0}));

  const auto diagnostics = [](bool on, const std::vector<TokenUsage>& usages, bool change_system) {
    auto c = test_config();
    c.compact.cache_diagnostics = on;
    Rig r(c);
    std::vector<std::string> notices;
    for (std::size_t i = 0; i < usages.size(); ++i) {
      if (change_system && i == usages.size() - 1) r.engine->set_system_prompt("other");
      r.engine->build_request(std::nullopt);
      r.sink->clear();
      r.engine->record_turn_usage(usages[i]);
      for (const auto& call : r.sink->calls()) notices.push_back(call);
    }
    return notices;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(diagnostics(true, {{1000, 1, 0, 900}}, false), V{"info:Cache: 0% hit rate"});
  EXPECT_EQ(diagnostics(false, {{1000, 1, 0, 900}}, false), V{});
  EXPECT_EQ(diagnostics(false, {{1000, 1, 0, 900}, {1000, 1, 0, 0}}, false), V{"info:Cache full miss: TtlExpiry"});
  EXPECT_EQ(diagnostics(false, {{1000, 1, 0, 900}, {1000, 1, 0, 0}}, true),
            V{"info:Cache full miss: SystemPromptChanged"});
  EXPECT_EQ(diagnostics(true, {{1000, 1, 0, 900}, {1000, 1, 0, 800}}, false),
            (V{"info:Cache: 0% hit rate", "info:Cache: 80% hit rate (cause: TtlExpiry)"}));
  EXPECT_EQ(diagnostics(true, {{1000, 1, 0, 900}, {1000, 1, 0, 890}}, false),
            (V{"info:Cache: 0% hit rate", "info:Cache: 89% hit rate"}));
  EXPECT_EQ(diagnostics(false, {{1000, 1, 500, 0}, {1000, 1, 0, 0}}, false), V{"info:Cache full miss: TtlExpiry"});
}

TEST(EngineBookkeeping, ToolResultsAndAssistantContent) {
  Rig rig;
  const std::vector<ContentBlock> uses{ToolUseBlock{"a", "Read", json::object(), std::nullopt}};
  rig.engine->emit_tool_results(uses, {ToolResultBlock{"a", "ok", false}, ToolResultBlock{"zz", "bad", true},
                                       TextBlock{"skipped"}, ToolResultBlock{" ", "x", true}});
  EXPECT_EQ(rig.sink->calls(), (std::vector<std::string>{"tool_result:a:Read:ok:ok", "tool_result:zz:unknown:error:bad",
                                                         "tool_result: :unknown:error:x"}));
  StreamOutcome o;
  o.provider_items.emplace_back(kalvex_types::ProviderItemBlock{"openai", json{{"id", 1}}});
  o.thinking_signature = "sig";
  o.text = "answer";
  o.tool_calls = uses;
  const auto content = build_assistant_content(o);
  ASSERT_EQ(content.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<kalvex_types::ProviderItemBlock>(content[0]));
  EXPECT_EQ(std::get<kalvex_types::ThinkingBlock>(content[1]), (kalvex_types::ThinkingBlock{"", "sig"}));
  EXPECT_EQ(std::get<TextBlock>(content[2]).text, "answer");
  EXPECT_EQ(build_assistant_content(StreamOutcome{}).size(), 0u);
}

TEST(EngineStream, EventsReachTheSinkInOrder) {
  Rig rig;
  rig.provider->push(std::vector<LlmEvent>{
      ThinkingDelta{"hmm"}, kalvex_providers::ThinkingSignature{"s1"}, kalvex_providers::ThinkingSignature{"s2"},
      kalvex_providers::ProviderItem{"openai", json{{"k", 1}}}, TextDelta{"a"}, TextDelta{"b"},
      ToolCall{"  ", "Read", json{{"x", 1}}, json("extra")}});
  auto r = run_coroutine(rig.engine->run_turn(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.sink->calls(), (std::vector<std::string>{"thinking::hmm", "text::a", "text::b",
                                                         "tool_call:  :Read:{\"x\":1}"}));
  EXPECT_EQ(r->text, "ab");
  EXPECT_EQ(r->thinking_signature, "s2");
  EXPECT_EQ(r->stop_reason, StopReason::EndTurn) << "no Done: end turn and zero usage";
  EXPECT_EQ(r->usage, TokenUsage{});
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(std::get<ToolUseBlock>(r->tool_calls[0]).extra, json("extra"));
}

// Deltas that come in a row go out as runs of at most kMaxDeltaRun, the
// readers asked before each; anything else between them ends a run.
TEST(EngineStream, DeltasInARowGoOutAsRunsAskingTheReadersBeforeEach) {
  Rig rig;
  rig.sink->record_runs = true;
  std::vector<LlmEvent> events;
  std::vector<std::string> want;
  const auto deltas = [&](int n) {
    want.push_back("behind?");
    for (int i = 0; i < n; ++i) {
      const std::string text = "d" + std::to_string(events.size());
      if (i % static_cast<int>(OutputSink::kMaxDeltaRun) == 0) {
        if (i > 0) want.push_back("behind?");
        want.push_back("run:" + std::to_string(std::min<int>(n - i, OutputSink::kMaxDeltaRun)));
      }
      want.push_back("text::" + text);
      events.push_back(TextDelta{text});
    }
  };
  deltas(40);
  events.push_back(ThinkingDelta{"t"});
  want.push_back("behind?");
  want.push_back("thinking::t");
  deltas(1);
  events.push_back(Done{});
  rig.provider->push(events);
  auto r = run_coroutine(rig.engine->run_turn(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.sink->calls(), want);
}

TEST(EngineSessions, ResumeAndSaveFailure) {
  TempDir dir;
  Session stored;
  stored.id = "r1";
  stored.messages = {user_text("before")};
  stored.total_usage = TokenUsage{5, 6, 0, 0};
  auto sink = std::make_shared<RecordingSink>();
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Answer>{text_answer("after", 1, 1)});
  auto engine = AgentEngine::resume_with_provider_and_env(provider, test_config(dir.path()), {}, sink, dir.path(), {}, stored);
  EXPECT_EQ(engine.messages().size(), 1u);
  auto r = run_coroutine(engine.run("next", "m"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage, (TokenUsage{6, 7, 0, 0}));
  EXPECT_EQ(provider->requests()[0].messages.size(), 2u);
  auto loaded = engine.session_manager()->load("r1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->messages.size(), 3u);

  // The session directory cannot be created: the run still succeeds.
  fs::remove_all(dir.path() / "sessions");
  std::ofstream(dir.path() / "sessions") << "a file in the way";
  sink->clear();
  provider->push(text_answer("again"));
  ASSERT_TRUE(run_coroutine(engine.run("more", "m")));
  const auto calls = sink->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("error:Failed to save session: ")) << calls.back();
}

}  // namespace
}  // namespace engine_test
