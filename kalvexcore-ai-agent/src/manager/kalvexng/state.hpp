#pragma once
// The shared state of one built-in engine agent. Turns, stops and the
// manager's handle all hold it, so a turn never depends on the manager
// object outliving it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvex-agent/engine.hpp"
#include "kalvex-mcp/manager.hpp"
#include "kalvex-protocol/approval.hpp"
#include "kalvexcore-ai-agent/capability/backend_protocol_sink.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_ai_agent::kalvexng {

inline constexpr std::string_view kAgentTarget = "kalvexcore_ai_agent::manager::kalvexng::agent";

// One turn in progress: its stop is latched, so a stop that arrives before the
// turn waits on it is not lost; `done` is triggered when the turn has ended.
struct TurnControl {
  std::shared_ptr<kalvex::ShutdownSignal> stop = std::make_shared<kalvex::ShutdownSignal>();
  std::shared_ptr<kalvex::ShutdownSignal> done = std::make_shared<kalvex::ShutdownSignal>();
};

struct KalvexngAgentManager::State {
  State(std::string conversation_id, std::string workspace)
      : runtime(std::move(conversation_id), std::move(workspace), kEngineEventCapacity) {}

  std::string model;
  std::string provider_id;
  // The provider credentials of this agent, masked in every engine error it
  // logs, shows or stores.
  std::vector<std::string> secrets;
  std::vector<kalvex::api::SlashCommandItem> slash_commands;
  std::vector<std::shared_ptr<kalvex_mcp::McpManager>> mcp_managers;
  std::optional<KalvexngFinalInputDumpContext> final_input_dump;
  AgentRuntime runtime;
  std::shared_ptr<kalvex_protocol::ToolApprovalManager> approval;
  std::shared_ptr<capability::ConfirmationList> confirmations;

  std::mutex turns_mu;
  std::vector<std::shared_ptr<TurnControl>> turns;

  kalvexcore_runtime::AsyncMutex engine_mu;
  std::optional<kalvex_agent::AgentEngine> engine;  // used only under engine_mu

  std::shared_ptr<TurnControl> begin_turn();
  void end_turn(const std::shared_ptr<TurnControl>& turn);
  std::vector<std::shared_ptr<TurnControl>> live_turns();
  bool request_stop(std::optional<kalvex::AgentKillReason> reason, std::string_view operation);
};

}  // namespace kalvexcore_ai_agent::kalvexng
