#pragma once
// The write policy that every database write of turn data asks first: given
// the conversation and the kind of write, allow or skip, from the
// conversation's lifecycle at that moment. A skip is not an error; the
// caller leaves the write out and the policy logs it at debug level.
//
//   Active        every kind
//   Cancelling    AssistantTextCreate .. ConversationFinished (the turn may
//                 still store what it has and close itself)
//   Deleting      UserMessage only
//   ShuttingDown  UserMessage only; a turn still claimed when the stop began
//                 (and not being deleted) also writes what Cancelling allows,
//                 so the answer a client was shown is stored and its message
//                 closed, as a cancel stores it. No new turn starts by then.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "kalvexcore-conversation/runtime_state.hpp"

namespace kalvexcore_conversation {

enum class RuntimeWriteKind {
  UserMessage,
  AssistantTextCreate,
  AssistantTextFlush,
  AssistantTextFinalize,
  AssistantThinkingFinalize,
  ToolCallPersist,
  AcpToolCallPersist,
  ToolGroupPersist,
  TerminalFinalize,
  ConversationFinished,
  SendFailureTip,
  SessionKey,
  AcpRecoveryCleanup,
  ResolvedWorkspace,
  StartupRecovery,
};
inline constexpr std::size_t kRuntimeWriteKindCount = 15;
// Every kind, in order.
std::array<RuntimeWriteKind, kRuntimeWriteKindCount> all_runtime_write_kinds();
// The kind's name as logs print it ("AssistantTextFlush").
std::string_view to_string(RuntimeWriteKind kind);

// The table above, without asking any state (ShuttingDown without a running turn).
bool lifecycle_allows(RuntimeLifecycleState lifecycle, RuntimeWriteKind kind);

struct RuntimeWriteDecision {
  // The lifecycle that caused a skip (never Active); empty for Allow.
  std::optional<RuntimeLifecycleState> skipped_by;

  static RuntimeWriteDecision allow() { return {}; }
  static RuntimeWriteDecision skip(RuntimeLifecycleState lifecycle) { return {lifecycle}; }
  bool allowed() const { return !skipped_by; }
  friend bool operator==(const RuntimeWriteDecision&, const RuntimeWriteDecision&) = default;
};

// Cheap to copy: a shared handle of the process's runtime state. Nothing is
// cached; each decision reads the lifecycle anew.
class RuntimePersistenceCoordinator {
 public:
  explicit RuntimePersistenceCoordinator(std::shared_ptr<ConversationRuntimeStateService> runtime_state)
      : runtime_state_(std::move(runtime_state)) {}

  RuntimeWriteDecision decide(std::string_view conversation_id, RuntimeWriteKind kind) const;
  bool allows(std::string_view conversation_id, RuntimeWriteKind kind) const {
    return decide(conversation_id, kind).allowed();
  }

  const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const { return runtime_state_; }

 private:
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
};

}  // namespace kalvexcore_conversation
