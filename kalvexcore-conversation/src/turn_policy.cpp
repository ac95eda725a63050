#include "kalvexcore-conversation/turn_policy.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kPolicyRecoveryTarget = "kalvexcore_conversation::turn_recovery_policy";
constexpr std::string_view kContinuationTarget = "kalvexcore_conversation::turn_continuation_policy";

bool policy_model_not_found(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code && *code == kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string_view to_string(SessionRecoverySignal signal) {
  return signal == SessionRecoverySignal::CompactFailed ? "CompactFailed" : "ResumeFailed";
}

std::string describe(const TurnRecoveryDecision& decision) {
  const auto* replay = std::get_if<AutoReplayOnce>(&decision);
  if (replay == nullptr) return "None";
  std::string out = "AutoReplayOnce { reason: ";
  out += kalvex::enum_text(replay->reason);
  out += ", safe_to_auto_replay: ";
  out += replay->safe_to_auto_replay ? "true" : "false";
  out += ", session_recovery_signal: ";
  if (replay->session_recovery_signal) {
    out += "Some(";
    out += to_string(*replay->session_recovery_signal);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::optional<SessionRecoverySignal> TurnRecoveryPolicy::session_recovery_signal(const TurnAttemptSummary& summary) {
  if (!summary.error) return std::nullopt;
  const std::string text = ascii_lower(summary.error->message + "\n" + summary.error->detail.value_or(""));
  if (text.find("/responses/compact") != std::string::npos) return SessionRecoverySignal::CompactFailed;
  if (text.find("remote compact failed") != std::string::npos) return SessionRecoverySignal::CompactFailed;
  if (text.find("session/load") != std::string::npos) return SessionRecoverySignal::ResumeFailed;
  if (text.find("resume") != std::string::npos) return SessionRecoverySignal::ResumeFailed;
  return std::nullopt;
}

TurnRecoveryDecision TurnRecoveryPolicy::decide(kalvex::AgentType agent_type, const std::optional<std::string>& backend,
                                                const RelayOutcome& outcome, RuntimeLifecycleState lifecycle,
                                                bool already_replayed) {
  const RelayTerminal& terminal = outcome.terminal;
  const bool is_error = terminal.is_error();
  const bool retryable = is_error && terminal.retryable.value_or(false);
  const kalvex::json retryable_json = is_error && terminal.retryable ? kalvex::json(*terminal.retryable) : kalvex::json();
  const kalvex::json code_json =
      is_error && terminal.code ? kalvex::json(kalvex::enum_text(*terminal.code)) : kalvex::json();
  const TurnAttemptSummary& s = outcome.summary;
  const bool safe = !(s.saw_visible_output || s.saw_tool_or_side_effect) && !s.persisted_assistant_output;
  const auto signal = session_recovery_signal(s);

  TurnRecoveryDecision decision;
  if (retryable && agent_type == kalvex::AgentType::Acp &&
      lifecycle == RuntimeLifecycleState::Active && !already_replayed && !policy_model_not_found(terminal.code) && safe) {
    decision = AutoReplayOnce{kalvex::AgentKillReason::AgentErrorRecovery, safe, signal};
  }
  kalvex::log::info(kPolicyRecoveryTarget, "conversation turn recovery decision",
                    {{"agent_type", kalvex::enum_text(agent_type)},
                     {"backend", backend.value_or("unknown")},
                     {"error_code", code_json},
                     {"retryable", retryable_json},
                     {"lifecycle", to_string(lifecycle)},
                     {"already_replayed", already_replayed},
                     {"safe_to_auto_replay", safe},
                     {"session_recovery_signal", signal ? kalvex::json(to_string(*signal)) : kalvex::json()},
                     {"saw_visible_output", s.saw_visible_output},
                     {"saw_tool_or_side_effect", s.saw_tool_or_side_effect},
                     {"persisted_assistant_output", s.persisted_assistant_output},
                     {"decision", describe(decision)}});
  return decision;
}

TurnContinuationDecision TurnContinuationPolicy::decide(std::string_view conversation_id,
                                                        std::uint32_t continuations_used, const RelayOutcome& outcome,
                                                        RuntimeLifecycleState lifecycle) const {
  if (lifecycle != RuntimeLifecycleState::Active) return TurnContinuationStopReason::NotActive;
  if (outcome.terminal.is_error()) return TurnContinuationStopReason::TerminalError;
  if (outcome.system_responses.empty()) return TurnContinuationStopReason::NoSystemResponses;
  if (continuations_used < max_continuations) {
    std::string prompt;
    for (std::size_t i = 0; i < outcome.system_responses.size(); ++i) {
      if (i > 0) prompt += '\n';
      prompt += outcome.system_responses[i];
    }
    return TurnContinue{std::move(prompt), continuations_used + 1};
  }
  kalvex::log::warn(kContinuationTarget, "Reached system response continuation limit; ending turn early",
                    {{"conversation_id", conversation_id}, {"max", max_continuations}});
  return TurnContinuationStopReason::LimitReached;
}

}  // namespace kalvexcore_conversation
