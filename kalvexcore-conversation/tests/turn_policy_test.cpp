// Tables of cases for the pure parts of a turn: the recovery and continuation
// decisions, the response middleware's two text functions and the summary
// merge.
#include <gtest/gtest.h>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-conversation/response_middleware.hpp"
#include "kalvexcore-conversation/turn_policy.hpp"

namespace kalvexcore_conversation::policy_test {
namespace {

using kalvex::AgentType;
using kalvex::api::AgentErrorCode;
using kalvex::api::AgentStreamErrorData;
using Life = RuntimeLifecycleState;

AgentStreamErrorData error_data(std::optional<bool> retryable, std::optional<AgentErrorCode> code = std::nullopt,
                                std::string message = "boom", std::optional<std::string> detail = std::nullopt) {
  AgentStreamErrorData e;
  e.message = std::move(message);
  e.detail = std::move(detail);
  e.retryable = retryable;
  e.code = code;
  return e;
}

RelayOutcome failed_outcome(const AgentStreamErrorData& e) {
  RelayOutcome o;
  o.terminal = RelayTerminal::error(e);
  o.summary.error = e;
  return o;
}

TEST(TurnRecoveryPolicy, ReplaysOnlyACleanRetryableAcpErrorOnce) {
  struct Case {
    std::string name;
    AgentType type = AgentType::Acp;
    std::optional<bool> retryable = true;
    std::optional<AgentErrorCode> code = std::nullopt;
    Life lifecycle = Life::Active;
    bool replayed = false;
    void (*mark)(TurnAttemptSummary&) = nullptr;
    bool finished = false;
    bool replay = false;
  };
  const std::vector<Case> cases = {
      {.name = "retryable, no code", .replay = true},
      {.name = "retryable, other code", .code = AgentErrorCode::UserLlmProviderRateLimited, .replay = true},
      {.name = "retryable absent", .retryable = std::nullopt, .replay = false},
      {.name = "not retryable", .retryable = false, .replay = false},
      {.name = "model not found", .code = AgentErrorCode::UserLlmProviderModelNotFound, .replay = false},
      {.name = "built-in engine", .type = AgentType::Kalvexng, .replay = false},
      {.name = "cancelling", .lifecycle = Life::Cancelling, .replay = false},
      {.name = "deleting", .lifecycle = Life::Deleting, .replay = false},
      {.name = "shutting down", .lifecycle = Life::ShuttingDown, .replay = false},
      {.name = "already replayed", .replayed = true, .replay = false},
      {.name = "visible output", .mark = [](TurnAttemptSummary& s) { s.saw_visible_output = true; }, .replay = false},
      {.name = "tool call", .mark = [](TurnAttemptSummary& s) { s.saw_tool_or_side_effect = true; }, .replay = false},
      {.name = "persisted text",
       .mark = [](TurnAttemptSummary& s) { s.persisted_assistant_output = true; },
       .replay = false},
      {.name = "finished", .finished = true, .replay = false},
  };
  for (const auto& c : cases) {
    auto outcome = failed_outcome(error_data(c.retryable, c.code));
    if (c.mark) c.mark(outcome.summary);
    if (c.finished) outcome.terminal = RelayTerminal::finished();
    const auto decision = TurnRecoveryPolicy::decide(c.type, std::nullopt, outcome, c.lifecycle, c.replayed);
    EXPECT_EQ(std::holds_alternative<AutoReplayOnce>(decision), c.replay) << c.name;
    if (const auto* replay = std::get_if<AutoReplayOnce>(&decision)) {
      EXPECT_EQ(replay->reason, kalvex::AgentKillReason::AgentErrorRecovery);
      EXPECT_TRUE(replay->safe_to_auto_replay);
    }
  }
}

TEST(TurnRecoveryPolicy, SessionRecoverySignalsFromMessageAndDetail) {
  struct Case {
    std::string message;
    std::optional<std::string> detail;
    std::optional<SessionRecoverySignal> signal;
  };
  const std::vector<Case> cases = {
      {"REMOTE COMPACT FAILED", std::nullopt, SessionRecoverySignal::CompactFailed},
      {"failed", "POST https://x/v1/responses/compact returned 500", SessionRecoverySignal::CompactFailed},
      {"session/load failed", std::nullopt, SessionRecoverySignal::ResumeFailed},
      {"failed", "Resume of the session was refused", SessionRecoverySignal::ResumeFailed},
      {"resume failed", "at /responses/compact", SessionRecoverySignal::CompactFailed},
      {"nothing to see", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    TurnAttemptSummary s;
    s.error = error_data(true, std::nullopt, c.message, c.detail);
    EXPECT_EQ(TurnRecoveryPolicy::session_recovery_signal(s), c.signal) << c.message;
  }
  EXPECT_EQ(TurnRecoveryPolicy::session_recovery_signal(TurnAttemptSummary{}), std::nullopt);

  auto outcome = failed_outcome(error_data(true, std::nullopt, "remote compact failed"));
  EXPECT_EQ(describe(TurnRecoveryPolicy::decide(AgentType::Acp, "claude", outcome, Life::Active, false)),
            "AutoReplayOnce { reason: AgentErrorRecovery, safe_to_auto_replay: true, session_recovery_signal: "
            "Some(CompactFailed) }");
  EXPECT_EQ(describe(TurnRecoveryDecision{}), "None");
}

TEST(TurnContinuationPolicy, StopsInOrderAndCountsToTheLimit) {
  const TurnContinuationPolicy policy{4};
  RelayOutcome two;
  two.system_responses = {"[Skill: a]\nA", "[Skill: b]\nB"};
  two.terminal = RelayTerminal::finished();

  EXPECT_EQ(policy.decide("c", 0, two, Life::Active), TurnContinuationDecision(TurnContinue{"[Skill: a]\nA\n[Skill: b]\nB", 1}));
  EXPECT_EQ(policy.decide("c", 3, two, Life::Active), TurnContinuationDecision(TurnContinue{"[Skill: a]\nA\n[Skill: b]\nB", 4}));
  EXPECT_EQ(policy.decide("c", 4, two, Life::Active), TurnContinuationDecision(TurnContinuationStopReason::LimitReached));
  EXPECT_EQ(policy.decide("c", 0, two, Life::Cancelling), TurnContinuationDecision(TurnContinuationStopReason::NotActive));
  RelayOutcome failed = two;
  failed.terminal = RelayTerminal::error(error_data(true));
  EXPECT_EQ(policy.decide("c", 0, failed, Life::Active), TurnContinuationDecision(TurnContinuationStopReason::TerminalError));
  RelayOutcome none;
  EXPECT_EQ(policy.decide("c", 0, none, Life::Active), TurnContinuationDecision(TurnContinuationStopReason::NoSystemResponses));
}

TEST(ResponseMiddleware, StripsThinkBlocks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<think>x</think>b", "ab"},
      {"<thinking>line\nline</think> after", " after"},
      {"<THINK>kept</THINK>", "<THINK>kept</THINK>"},
      {"<think >kept</think>", "<think >kept</think>"},
      {"open <think> never closed", "open <think> never closed"},
      {"</think> alone", "</think> alone"},
      {"1<think>a</think>2<thinking>b</thinking>3", "123"},
      {"<think><think>x</think>rest</think>", "rest</think>"},
      {"no blocks  \n", "no blocks  \n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(response_middleware::strip_think_tags(in), out) << in;
}

TEST(ResponseMiddleware, DetectsSkillRequests) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"[LOAD_SKILL: pdf ]", {"pdf"}},
      {"[LOAD_SKILL:pdf][load_skill:pdf][LOAD_SKILL: PDF]", {"pdf", "PDF"}},
      {"[LOAD_SKILL:   ]", {}},
      {"[LOAD_SKILL:]", {}},
      {"[LOAD_SKILL: two\nlines ]", {"two\nlines"}},
      {"[LOAD_SKILL: a[b]", {"a[b"}},
      {"text [LOAD_SKILL:x] more [LOAD_SKILL:y]", {"x", "y"}},
      {"LOAD_SKILL: bare", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(response_middleware::detect_skill_load_requests(in), out) << in;
}

class FakeLoader final : public ISkillLoadService {
 public:
  boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names) override {
    asked = names;
    std::vector<LoadedAgentSkill> out;
    for (auto& n : names) {
      if (n != "missing") out.push_back({n, "body of " + n});
    }
    co_return out;
  }
  std::vector<std::string> asked;
};

TEST(ResponseMiddleware, ProcessAnswersRequestsOutsideThinkBlocks) {
  auto loader = std::make_shared<FakeLoader>();
  MessageMiddleware middleware(loader);
  auto r = kalvex::testkit::run_coroutine(
      middleware.process("<think>[LOAD_SKILL: hidden]</think>[LOAD_SKILL: a] [LOAD_SKILL: missing]"));
  EXPECT_EQ(r.cleaned_text, "[LOAD_SKILL: a] [LOAD_SKILL: missing]");
  EXPECT_EQ(loader->asked, (std::vector<std::string>{"a", "missing"}));
  EXPECT_EQ(r.system_responses, (std::vector<std::string>{"[Skill: a]\nbody of a"}));

  auto none = kalvex::testkit::run_coroutine(MessageMiddleware().process("[LOAD_SKILL: a]"));
  EXPECT_TRUE(none.system_responses.empty());
}

TEST(TurnAttemptSummary, MergeOrsFlagsAndKeepsTheLastError) {
  TurnAttemptSummary s;
  s.error = error_data(true, std::nullopt, "first");
  s.saw_visible_output = true;
  TurnAttemptSummary other;
  other.deferred_terminal_error = true;
  s.merge(other);
  EXPECT_EQ(s.error->message, "first");
  EXPECT_TRUE(s.saw_visible_output);
  EXPECT_TRUE(s.deferred_terminal_error);
  other.error = error_data(false, std::nullopt, "second");
  s.merge(other);
  EXPECT_EQ(s.error->message, "second");
  EXPECT_TRUE(s.saw_visible_output);
}

}  // namespace
}  // namespace kalvexcore_conversation::policy_test
