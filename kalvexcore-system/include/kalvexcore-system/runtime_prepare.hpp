#pragma once
// On-demand preparation of the managed Node.js runtime and the managed ACP
// tools, with every progress report published as "runtime.statusChanged".
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api-types/runtime.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {

inline constexpr std::string_view kRuntimeStatusChangedEvent = "runtime.statusChanged";

class RuntimePrepareService {
 public:
  explicit RuntimePrepareService(std::shared_ptr<kalvex::realtime::EventBroadcaster> bus) : bus_(std::move(bus)) {}

  // Reporters publishing each report with the scope (and the tool's slug).
  kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
      kalvex::api::RuntimeStatusScope scope) const;
  kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
      kalvex::api::RuntimeStatusScope scope, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId tool) const;

  // Bad request with the runtime error's text when Node.js cannot be made usable.
  boost::asio::awaitable<std::expected<void, SystemError>> ensure_node_runtime(
      kalvex::api::RuntimeStatusScope scope) const;
  // "claude-agent-acp" or "codex-acp" exactly (else "Unsupported managed ACP
  // tool '…'", no event); Node.js first, then the tool.
  boost::asio::awaitable<std::expected<void, SystemError>> ensure_managed_acp_tool(
      std::string tool_id, kalvex::api::RuntimeStatusScope scope) const;
  boost::asio::awaitable<std::expected<void, SystemError>> ensure_managed_acp_tool(
      kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId tool, kalvex::api::RuntimeStatusScope scope) const;

 private:
  std::shared_ptr<kalvex::realtime::EventBroadcaster> bus_;
};

}  // namespace kalvexcore_system
