#pragma once
// The built-in engine's approval requests as confirmations: an approval
// request becomes a pending Confirmation on the agent's list plus an
// "acp_permission" event; a denial removes it and reports the cancelled call.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kalvex-protocol/events.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvexcore_ai_agent::capability {

// The pending confirmations of one agent; every access is one short locked
// step, never held across a wait.
class ConfirmationList {
 public:
  void push(kalvex::Confirmation confirmation);
  // Removes every entry of this call id.
  void remove_call(const std::string& call_id);
  void clear();
  std::vector<kalvex::Confirmation> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<kalvex::Confirmation> items_;
};

// "messages.confirmation.yesAllowOnce" / "proceed_once", "...yesAllowAlways" /
// "proceed_always", "messages.confirmation.no" / "cancel"; fresh on each call.
std::vector<kalvex::ConfirmationOption> default_confirmation_options();

// The confirmation shown for one approval request (a fresh id each time).
kalvex::Confirmation confirmation_for(const kalvex_protocol::ApprovalRequested& request);

class BackendProtocolSink final : public kalvex_protocol::ProtocolEmitter {
 public:
  BackendProtocolSink(AgentRuntime runtime, std::shared_ptr<ConfirmationList> confirmations)
      : runtime_(std::move(runtime)), confirmations_(std::move(confirmations)) {}

  // Always succeeds; only approval requests and denials do anything.
  std::error_code emit(const kalvex_protocol::ProtocolEvent& event) override;

 private:
  AgentRuntime runtime_;
  std::shared_ptr<ConfirmationList> confirmations_;
};

}  // namespace kalvexcore_ai_agent::capability
