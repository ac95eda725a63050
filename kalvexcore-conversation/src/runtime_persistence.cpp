#include "kalvexcore-conversation/runtime_persistence.hpp"

#include "kalvexcore-common/log.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kPersistenceTarget = "kalvexcore_conversation::runtime_persistence";

constexpr std::array<std::string_view, kRuntimeWriteKindCount> kWriteKindNames = {
    "UserMessage",        "AssistantTextCreate",
    "AssistantTextFlush", "AssistantTextFinalize",
    "AssistantThinkingFinalize", "ToolCallPersist",
    "AcpToolCallPersist", "ToolGroupPersist",
    "TerminalFinalize",   "ConversationFinished",
    "SendFailureTip",     "SessionKey",
    "AcpRecoveryCleanup", "ResolvedWorkspace",
    "StartupRecovery",
};

}  // namespace

std::array<RuntimeWriteKind, kRuntimeWriteKindCount> all_runtime_write_kinds() {
  std::array<RuntimeWriteKind, kRuntimeWriteKindCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<RuntimeWriteKind>(i);
  return out;
}

std::string_view to_string(RuntimeWriteKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kWriteKindNames.size() ? kWriteKindNames[i] : "UserMessage";
}

bool lifecycle_allows(RuntimeLifecycleState lifecycle, RuntimeWriteKind kind) {
  switch (lifecycle) {
    case RuntimeLifecycleState::Active:
      return true;
    case RuntimeLifecycleState::Cancelling:
      return kind >= RuntimeWriteKind::AssistantTextCreate && kind <= RuntimeWriteKind::ConversationFinished;
    case RuntimeLifecycleState::Deleting:
    case RuntimeLifecycleState::ShuttingDown:
      return kind == RuntimeWriteKind::UserMessage;
  }
  return false;
}

RuntimeWriteDecision RuntimePersistenceCoordinator::decide(std::string_view conversation_id,
                                                           RuntimeWriteKind kind) const {
  const RuntimeLifecycleState lifecycle = runtime_state_->lifecycle_for(conversation_id);
  if (lifecycle_allows(lifecycle, kind)) return RuntimeWriteDecision::allow();
  if (lifecycle == RuntimeLifecycleState::ShuttingDown && lifecycle_allows(RuntimeLifecycleState::Cancelling, kind) &&
      runtime_state_->turn_runs_into_shutdown(conversation_id)) {
    return RuntimeWriteDecision::allow();
  }
  kalvex::log::debug(kPersistenceTarget, "runtime persistence write skipped",
                     {{"conversation_id", conversation_id},
                      {"write_kind", to_string(kind)},
                      {"lifecycle_state", to_string(lifecycle)}});
  return RuntimeWriteDecision::skip(lifecycle);
}

}  // namespace kalvexcore_conversation
