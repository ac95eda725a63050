#pragma once
// PermissionRouter: the permission requests of one ACP agent. Its loop takes
// them off the agent's permission queue, approves those of the team tool
// server at once, keeps the others pending as confirmations announced on the
// event stream, and hands the user's answer (or a cancellation) back to the
// waiting agent request.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-common/types.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_ai_agent::acp_agent {

inline constexpr std::string_view kTeamMcpServerName = "kalvexcore-team";

// How many receivers of the event broadcast are the agent's own background
// tasks (the catalogue forwarder) rather than a turn: a permission request
// is shown only when someone beyond them listens.
using InternalReceiverCount = std::shared_ptr<std::atomic<std::size_t>>;

class PermissionRouter {
 public:
  explicit PermissionRouter(protocol::PermissionReceiver requests,
                            InternalReceiverCount internal_receivers = std::make_shared<std::atomic<std::size_t>>(0));

  // The routing loop; returns when the permission queue closes.
  static boost::asio::awaitable<void> start(std::shared_ptr<PermissionRouter> router, AgentRuntime runtime);

  std::expected<void, AgentError> confirm(const std::string& call_id, std::string option_id,
                                          std::string_view conversation_id);
  void cancel_all();
  std::vector<kalvex::Confirmation> get_confirmations() const;

  static std::optional<std::string> extract_mcp_server_name(const acp::RequestPermissionRequest& request);

 private:
  struct Pending {
    kalvex::Confirmation confirmation;
    kalvex::OneShotSender<protocol::PermissionDecision> reply;
  };

  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;
  kalvexcore_runtime::AsyncMutex rx_mu_;
  protocol::PermissionReceiver rx_;
  InternalReceiverCount internal_receivers_;
};

}  // namespace kalvexcore_ai_agent::acp_agent
