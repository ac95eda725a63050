#pragma once
// The two pure decisions that steer a user turn: whether a failed attempt is
// replayed once with a fresh agent (recovery), and whether an exchange's
// system responses are sent back to the agent as a follow-up message
// (continuation, at most four times per attempt).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-conversation/relay.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"

namespace kalvexcore_conversation {

enum class SessionRecoverySignal { CompactFailed, ResumeFailed };
std::string_view to_string(SessionRecoverySignal signal);

struct AutoReplayOnce {
  kalvex::AgentKillReason reason = kalvex::AgentKillReason::AgentErrorRecovery;
  bool safe_to_auto_replay = true;
  std::optional<SessionRecoverySignal> session_recovery_signal;
  friend bool operator==(const AutoReplayOnce&, const AutoReplayOnce&) = default;
};

// std::monostate: no recovery.
using TurnRecoveryDecision = std::variant<std::monostate, AutoReplayOnce>;
// "None", or "AutoReplayOnce { reason: AgentErrorRecovery, ... }".
std::string describe(const TurnRecoveryDecision& decision);

struct TurnRecoveryPolicy {
  // Logs "conversation turn recovery decision" every time.
  static TurnRecoveryDecision decide(kalvex::AgentType agent_type, const std::optional<std::string>& backend,
                                     const RelayOutcome& outcome, RuntimeLifecycleState lifecycle,
                                     bool already_replayed);
  // The signal named by an error's message and detail, if any.
  static std::optional<SessionRecoverySignal> session_recovery_signal(const TurnAttemptSummary& summary);
};

enum class TurnContinuationStopReason { NoSystemResponses, TerminalError, NotActive, LimitReached };

struct TurnContinue {
  std::string prompt;  // the system responses joined with "\n"
  std::uint32_t continuations_used = 0;
  friend bool operator==(const TurnContinue&, const TurnContinue&) = default;
};
using TurnContinuationDecision = std::variant<TurnContinue, TurnContinuationStopReason>;

struct TurnContinuationPolicy {
  std::uint32_t max_continuations = 4;

  TurnContinuationDecision decide(std::string_view conversation_id, std::uint32_t continuations_used,
                                  const RelayOutcome& outcome, RuntimeLifecycleState lifecycle) const;
};

}  // namespace kalvexcore_conversation
