#include "kalvexcore-ai-agent/runtime_status.hpp"

#include "kalvexcore-realtime/message.hpp"

namespace kalvexcore_ai_agent::runtime_status {

namespace {

namespace rt = kalvexcore_runtime;

void publish(const std::shared_ptr<kalvex::realtime::EventBroadcaster>& events, kalvex::api::RuntimeStatusPayload p) {
  events->broadcast(kalvex::realtime::WebSocketMessage::create(kRuntimeStatusEvent, kalvex::to_json_value(p)));
}

kalvex::api::RuntimeStatusPayload payload(const kalvex::api::RuntimeStatusScope& scope,
                                          kalvex::api::RuntimeResourceKind resource, rt::RuntimeStatusPhase phase,
                                          std::optional<rt::RuntimeFailureKind> failure, const std::string& message,
                                          std::optional<std::uint16_t> status_code) {
  kalvex::api::RuntimeStatusPayload p;
  p.resource = resource;
  p.scope = scope;
  // The runtime's enumerations list the same values in the same order.
  p.phase = static_cast<kalvex::api::RuntimeStatusPhase>(phase);
  if (failure) p.failure_kind = static_cast<kalvex::api::RuntimeFailureKind>(*failure);
  if (!message.empty()) p.message = message;
  p.status_code = status_code;
  return p;
}

}  // namespace

rt::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
    kalvex::api::RuntimeStatusScope scope, std::shared_ptr<kalvex::realtime::EventBroadcaster> events) {
  if (!events) return {};
  return [scope = std::move(scope), events = std::move(events)](rt::node_runtime::NodeRuntimeProgress progress) {
    publish(events, payload(scope, kalvex::api::RuntimeResourceKind::Node, progress.phase, progress.failure_kind,
                            progress.message, progress.status_code));
  };
}

rt::acp_tool_runtime::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
    kalvex::api::RuntimeStatusScope scope, std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
    rt::acp_tool_runtime::ManagedAcpToolId tool) {
  if (!events) return {};
  return [scope = std::move(scope), events = std::move(events), tool](rt::acp_tool_runtime::ManagedAcpToolProgress progress) {
    auto p = payload(scope, kalvex::api::RuntimeResourceKind::AcpTool, progress.phase, progress.failure_kind,
                     progress.message, progress.status_code);
    p.resource_id = std::string(rt::acp_tool_runtime::slug(tool));
    publish(events, std::move(p));
  };
}

}  // namespace kalvexcore_ai_agent::runtime_status
