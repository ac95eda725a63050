#pragma once
// Progress reporters that turn installation progress of the managed Node.js
// and of a managed ACP tool into "runtime.statusChanged" events, so that a
// conversation waiting for its agent can show what is happening.
#include <memory>

#include "api-types/runtime.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_ai_agent::runtime_status {

inline constexpr const char* kRuntimeStatusEvent = "runtime.statusChanged";

// A null broadcaster gives a reporter that reports nothing.
kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
    kalvex::api::RuntimeStatusScope scope, std::shared_ptr<kalvex::realtime::EventBroadcaster> events);
kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
    kalvex::api::RuntimeStatusScope scope, std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
    kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId tool);

}  // namespace kalvexcore_ai_agent::runtime_status
