#pragma once
// One model turn as the run loop sees it, and the guards that keep a run from
// looping: the turn budget and the streaks of identical malformed or failing
// tool rounds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvex-agent/error.hpp"
#include "kalvex-types/message.hpp"

namespace kalvex_agent {

using kalvex_types::ContentBlock;

// What one model turn produced.
struct StreamOutcome {
  std::string text;
  std::string thinking;
  std::vector<ContentBlock> provider_items;  // ProviderItemBlock, in arrival order
  std::vector<ContentBlock> tool_calls;      // ToolUseBlock, in arrival order
  std::optional<std::string> thinking_signature;  // the last one received
  TokenUsage usage;
  StopReason stop_reason = StopReason::EndTurn;
};

enum class ToolCallMalformedReason { EmptyFunctionName, EmptyToolCallId };

// One malformed call: trimmed id and name, compact input JSON, the reason.
struct ToolCallMalformedFingerprintPart {
  std::string tool_call_id;
  std::string name;
  std::string input_json;
  ToolCallMalformedReason reason = ToolCallMalformedReason::EmptyFunctionName;
  friend bool operator==(const ToolCallMalformedFingerprintPart&, const ToolCallMalformedFingerprintPart&) = default;
};
using ToolCallMalformedFingerprint = std::vector<ToolCallMalformedFingerprintPart>;

// One failed call: trimmed name and compact input JSON (the id is left out,
// so a call repeated with a fresh id gives the same part).
struct ToolCallFailureFingerprintPart {
  std::string name;
  std::string input_json;
  friend bool operator==(const ToolCallFailureFingerprintPart&, const ToolCallFailureFingerprintPart&) = default;
};
using ToolCallFailureFingerprint = std::vector<ToolCallFailureFingerprintPart>;

struct TurnDecision {
  enum class Kind { Proceed, BudgetReached, Stop };
  Kind kind = Kind::Proceed;
  std::optional<AgentError> error;  // Stop: ToolCallMalformed or ToolCallFailures
};

// Made fresh for every run.
class TurnGuards {
 public:
  TurnGuards(std::optional<std::uint64_t> max_turns, std::uint64_t max_malformed_turns,
             std::uint64_t max_failure_turns)
      : max_turns_(max_turns), max_malformed_turns_(max_malformed_turns), max_failure_turns_(max_failure_turns) {}

  std::uint64_t turns() const { return turns_; }
  void count_turn() { ++turns_; }

  struct Budget {
    bool reached = false;
    std::uint64_t limit = 0;
  };
  Budget turn_budget_reached() const;

  // Called once after every tool round with that round's fingerprints.
  TurnDecision after_tool_round(std::optional<ToolCallMalformedFingerprint> malformed,
                                std::optional<ToolCallFailureFingerprint> failure);

  std::uint64_t malformed_streak() const { return malformed_streak_; }
  std::uint64_t failure_streak() const { return failure_streak_; }

 private:
  std::optional<std::uint64_t> max_turns_;
  std::uint64_t turns_ = 0;
  std::optional<ToolCallMalformedFingerprint> malformed_fingerprint_;
  std::uint64_t malformed_streak_ = 0;
  std::uint64_t max_malformed_turns_;
  std::optional<ToolCallFailureFingerprint> failure_fingerprint_;
  std::uint64_t failure_streak_ = 0;
  std::uint64_t max_failure_turns_;
};

// The classification of a finished model turn; each kind keeps the outcome.
struct TurnOutcome {
  enum class Kind { ToolCalls, FinalAnswer, CutOff, NoFinalAnswer };
  Kind kind = Kind::NoFinalAnswer;
  StreamOutcome outcome;

  static TurnOutcome from_stream(StreamOutcome outcome);
};

}  // namespace kalvex_agent
