#include "kalvexcore-system/runtime_prepare.hpp"

namespace kalvexcore_system {
namespace runtime_prepare_detail {
namespace {

namespace rt = kalvexcore_runtime;
namespace api = kalvex::api;

// The runtime's enums list the same values in the same order as the API's.
api::RuntimeStatusPhase to_api(rt::RuntimeStatusPhase p) { return static_cast<api::RuntimeStatusPhase>(p); }
api::RuntimeFailureKind to_api(rt::RuntimeFailureKind k) { return static_cast<api::RuntimeFailureKind>(k); }

template <class Progress>
void publish(kalvex::realtime::EventBroadcaster& bus, const api::RuntimeStatusScope& scope,
             api::RuntimeResourceKind resource, const std::optional<std::string>& resource_id, Progress p) {
  api::RuntimeStatusPayload payload;
  payload.resource = resource;
  payload.resource_id = resource_id;
  payload.scope = scope;
  payload.phase = to_api(p.phase);
  if (p.failure_kind) payload.failure_kind = to_api(*p.failure_kind);
  if (!p.message.empty()) payload.message = std::move(p.message);
  payload.status_code = p.status_code;
  // Through a JSON value, so the keys go out in byte order.
  bus.broadcast(kalvex::realtime::WebSocketMessage::create(kRuntimeStatusChangedEvent, kalvex::to_json_value(payload)));
}

}  // namespace
}  // namespace runtime_prepare_detail

using namespace runtime_prepare_detail;

rt::node_runtime::NodeRuntimeProgressReporter RuntimePrepareService::node_runtime_reporter(
    api::RuntimeStatusScope scope) const {
  return [bus = bus_, scope = std::move(scope)](rt::node_runtime::NodeRuntimeProgress p) {
    publish(*bus, scope, api::RuntimeResourceKind::Node, std::nullopt, std::move(p));
  };
}

rt::acp_tool_runtime::ManagedAcpToolProgressReporter RuntimePrepareService::acp_tool_runtime_reporter(
    api::RuntimeStatusScope scope, rt::acp_tool_runtime::ManagedAcpToolId tool) const {
  return [bus = bus_, scope = std::move(scope),
          id = std::optional<std::string>(rt::acp_tool_runtime::slug(tool))](rt::acp_tool_runtime::ManagedAcpToolProgress p) {
    publish(*bus, scope, api::RuntimeResourceKind::AcpTool, id, std::move(p));
  };
}

boost::asio::awaitable<std::expected<void, SystemError>> RuntimePrepareService::ensure_node_runtime(
    api::RuntimeStatusScope scope) const {
  const auto reporter = node_runtime_reporter(std::move(scope));
  auto node = co_await rt::node_runtime::ensure_node_runtime_with_reporter(&reporter);
  if (!node) co_return std::unexpected(SystemError::bad_request(std::move(node.error().message)));
  co_return std::expected<void, SystemError>{};
}

boost::asio::awaitable<std::expected<void, SystemError>> RuntimePrepareService::ensure_managed_acp_tool(
    std::string tool_id, api::RuntimeStatusScope scope) const {
  const auto tool = rt::acp_tool_runtime::from_slug(tool_id);
  if (!tool) co_return std::unexpected(SystemError::bad_request("Unsupported managed ACP tool '" + tool_id + "'"));
  co_return co_await ensure_managed_acp_tool(*tool, std::move(scope));
}

boost::asio::awaitable<std::expected<void, SystemError>> RuntimePrepareService::ensure_managed_acp_tool(
    rt::acp_tool_runtime::ManagedAcpToolId tool, api::RuntimeStatusScope scope) const {
  if (auto node = co_await ensure_node_runtime(scope); !node) co_return std::unexpected(std::move(node.error()));
  const auto reporter = acp_tool_runtime_reporter(std::move(scope), tool);
  auto prepared = co_await rt::acp_tool_runtime::ensure_managed_acp_tool_with_reporter(tool, &reporter);
  if (!prepared) co_return std::unexpected(SystemError::bad_request(std::move(prepared.error().message)));
  co_return std::expected<void, SystemError>{};
}

}  // namespace kalvexcore_system
