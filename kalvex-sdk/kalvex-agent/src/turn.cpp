#include "kalvex-agent/turn.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

namespace {
constexpr std::string_view kTurnTarget = "kalvex_agent";
}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "EndTurn";
    case StopReason::ToolUse: return "ToolUse";
    case StopReason::MaxTokens: return "MaxTokens";
    case StopReason::MaxTurns: return "MaxTurns";
  }
  return "EndTurn";
}

std::string_view finalization_reason_name(FinalizationReason reason) {
  switch (reason) {
    case FinalizationReason::TurnBudget: return "TurnBudget";
    case FinalizationReason::MaxTokens: return "MaxTokens";
    case FinalizationReason::EmptyFinal: return "EmptyFinal";
  }
  return "TurnBudget";
}

std::string AgentError::display() const {
  switch (kind) {
    case Kind::ApiError: return "API error: " + message;
    case Kind::ToolCallMalformed:
      return "provider repeatedly returned tool-call malformed outputs (" + std::to_string(count) + "/" +
             std::to_string(limit) + "); stopped to avoid wasting tokens";
    case Kind::ToolCallFailures:
      return "stopped after " + std::to_string(count) + "/" + std::to_string(limit) +
             " consecutive tool-call failures; the task did not converge. Try adjusting the request or retrying.";
    case Kind::Provider: return "Provider error: " + (provider ? provider->display() : std::string());
    case Kind::UserAborted: return "User aborted the session";
    case Kind::ContextTooLong:
      return "Context window nearly full (" + std::to_string(count) + " tokens used, limit " +
             std::to_string(limit) + ")";
  }
  return {};
}

std::string CompactError::display() const {
  switch (kind) {
    case Kind::Provider: return "LLM provider error: " + (provider ? provider->display() : std::string());
    case Kind::PromptTooLong: return "Prompt too long after " + std::to_string(count) + " retries";
    case Kind::EmptyResponse: return "Empty response from LLM";
    case Kind::Stream: return "Stream error: " + message;
    case Kind::CircuitBreaker:
      return "Circuit breaker tripped after " + std::to_string(count) + " consecutive failures";
  }
  return {};
}

TurnGuards::Budget TurnGuards::turn_budget_reached() const {
  if (!max_turns_) return {false, 0};
  return {turns_ >= *max_turns_, *max_turns_};
}

namespace {

// One guard's streak over a round's optional fingerprint.
template <class Fingerprint>
void advance_streak(std::optional<Fingerprint>& stored, std::uint64_t& streak, std::optional<Fingerprint> seen) {
  if (!seen) {
    stored.reset();
    streak = 0;
  } else if (!stored) {
    stored = std::move(seen);
    streak = 1;
  } else if (*seen == *stored) {
    ++streak;
  } else {
    stored = std::move(seen);
    streak = 1;
  }
}

}  // namespace

TurnDecision TurnGuards::after_tool_round(std::optional<ToolCallMalformedFingerprint> malformed,
                                          std::optional<ToolCallFailureFingerprint> failure) {
  advance_streak(malformed_fingerprint_, malformed_streak_, std::move(malformed));
  if (max_malformed_turns_ >= 1 && malformed_streak_ >= max_malformed_turns_) {
    kalvex::log::warn(kTurnTarget, "stopping tool-call malformed loop",
                      {{"count", malformed_streak_}, {"limit", max_malformed_turns_}});
    return {TurnDecision::Kind::Stop, AgentError::tool_call_malformed(malformed_streak_, max_malformed_turns_)};
  }
  advance_streak(failure_fingerprint_, failure_streak_, std::move(failure));
  if (max_failure_turns_ >= 1 && failure_streak_ >= max_failure_turns_) {
    kalvex::log::warn(kTurnTarget, "stopping tool-call failure loop",
                      {{"count", failure_streak_}, {"limit", max_failure_turns_}});
    return {TurnDecision::Kind::Stop, AgentError::tool_call_failures(failure_streak_, max_failure_turns_)};
  }
  if (max_turns_ && turns_ >= *max_turns_) return {TurnDecision::Kind::BudgetReached, std::nullopt};
  return {TurnDecision::Kind::Proceed, std::nullopt};
}

TurnOutcome TurnOutcome::from_stream(StreamOutcome outcome) {
  Kind kind = Kind::FinalAnswer;
  if (!outcome.tool_calls.empty()) {
    kind = Kind::ToolCalls;
  } else if (outcome.stop_reason == StopReason::MaxTokens) {
    kind = Kind::CutOff;
  } else if (outcome.stop_reason != StopReason::EndTurn || kalvex::text::is_blank(outcome.text)) {
    kind = Kind::NoFinalAnswer;
  }
  return TurnOutcome{kind, std::move(outcome)};
}

}  // namespace kalvex_agent
