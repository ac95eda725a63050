#include "kalvexcore-ai-agent/manager/acp/permission_router.hpp"

#include "kalvexcore-ai-agent/protocol/translate.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using protocol::AgentStreamEvent;
using protocol::PermissionDecision;

namespace {
constexpr std::string_view kRouterTarget = "kalvexcore_ai_agent::manager::acp::permission_router";

const acp::PermissionOption* team_auto_option(const acp::RequestPermissionRequest& request) {
  for (const auto& o : request.options) {
    if (o.kind == acp::PermissionOptionKind::AllowAlways) return &o;
  }
  for (const auto& o : request.options) {
    if (o.kind == acp::PermissionOptionKind::AllowOnce) return &o;
  }
  return nullptr;
}
}  // namespace

PermissionRouter::PermissionRouter(protocol::PermissionReceiver requests, InternalReceiverCount internal_receivers)
    : rx_(std::move(requests)), internal_receivers_(std::move(internal_receivers)) {}

std::optional<std::string> PermissionRouter::extract_mcp_server_name(const acp::RequestPermissionRequest& request) {
  const auto& call = request.tool_call;
  if (call.raw_input && call.raw_input->is_object()) {
    auto it = call.raw_input->find("server_name");
    if (it != call.raw_input->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  if (call.title && call.title->size() >= 5 && call.title->starts_with("mcp__")) {
    const std::string_view rest = std::string_view(*call.title).substr(5);
    const auto sep = rest.find("__");
    if (sep != std::string_view::npos && sep > 0 && sep + 2 < rest.size()) return std::string(rest.substr(0, sep));
  }
  return std::nullopt;
}

asio::awaitable<void> PermissionRouter::start(std::shared_ptr<PermissionRouter> router, AgentRuntime runtime) {
  auto held = co_await router->rx_mu_.lock();
  while (true) {
    auto next = co_await router->rx_.async_recv();
    if (!next) co_return;  // the connection ended
    protocol::PermissionRequest request = std::move(*next);
    runtime.touch(kalvex::timestamp::now_ms());
    const std::string call_id = request.request.tool_call.tool_call_id;

    if (auto server = extract_mcp_server_name(request.request); server && *server == kTeamMcpServerName) {
      if (const auto* option = team_auto_option(request.request)) {
        kalvex::log::info(kRouterTarget, "ACP team MCP permission auto-approved",
                          {{"conversation_id", runtime.conversation_id()},
                           {"call_id", call_id},
                           {"option_id", option->option_id},
                           {"server_name", *server}});
        (void)request.reply.send(PermissionDecision::selected(option->option_id));
        continue;
      }
    }

    auto data = protocol::permission_request_to_event_data(request.request);
    kalvex::Confirmation confirmation = data.to_confirmation();
    {
      std::lock_guard lock(router->mu_);
      auto it = router->pending_.find(call_id);
      if (it != router->pending_.end()) {
        (void)it->second.reply.send(PermissionDecision::cancelled());
        router->pending_.erase(it);
      }
      router->pending_.emplace(call_id, Pending{std::move(confirmation), std::move(request.reply)});
    }
    kalvex::log::debug(kRouterTarget, "ACP permission pending confirmation registered",
                       {{"conversation_id", runtime.conversation_id()}, {"call_id", call_id}});
    protocol::AcpPermissionEventData payload{std::move(data)};
    runtime.emit(AgentStreamEvent::make<AgentStreamEvent::Kind::AcpPermission>(std::move(payload)));
    // Only turns count as an audience: the agent's own background receivers
    // would otherwise keep a request nobody sees waiting for ever.
    if (runtime.sender().receiver_count() <= router->internal_receivers_->load()) {
      std::optional<Pending> unseen;
      {
        std::lock_guard lock(router->mu_);
        auto it = router->pending_.find(call_id);
        if (it != router->pending_.end()) {
          unseen.emplace(std::move(it->second));
          router->pending_.erase(it);
        }
      }
      if (unseen) (void)unseen->reply.send(PermissionDecision::cancelled());
    }
  }
}

std::expected<void, AgentError> PermissionRouter::confirm(const std::string& call_id, std::string option_id,
                                                          std::string_view conversation_id) {
  std::optional<Pending> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(call_id);
    if (it != pending_.end()) {
      entry.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!entry) return std::unexpected(AgentError::bad_request("Pending ACP permission not found: " + call_id));
  if (!entry->reply.send(PermissionDecision::selected(std::move(option_id)))) {
    return std::unexpected(AgentError::bad_request("Pending ACP permission expired: " + call_id));
  }
  kalvex::log::debug(kRouterTarget, "ACP permission response forwarded",
                     {{"conversation_id", conversation_id}, {"call_id", call_id}});
  return {};
}

void PermissionRouter::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : pending_) (void)entry.reply.send(PermissionDecision::cancelled());
  pending_.clear();
}

std::vector<kalvex::Confirmation> PermissionRouter::get_confirmations() const {
  std::lock_guard lock(mu_);
  std::vector<kalvex::Confirmation> out;
  out.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) out.push_back(entry.confirmation);
  return out;
}

}  // namespace kalvexcore_ai_agent::acp_agent
