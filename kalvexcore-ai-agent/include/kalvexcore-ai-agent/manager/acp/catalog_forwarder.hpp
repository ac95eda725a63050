#pragma once
// Catalogue forwarding: what a running ACP agent announces about its modes,
// models, config options and commands travels to the agent registry as
// partial handshake catalogues, so that the stored catalogue follows the
// agent. The registry owns the receiving end of the queue.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/manager/acp/permission_router.hpp"
#include "kalvexcore-common/mpsc.hpp"

namespace kalvexcore_ai_agent::acp_agent {

struct CatalogUpdate {
  std::string agent_id;
  kalvex::api::AgentHandshake partial;
};

inline constexpr std::size_t kCatalogQueueCapacity = 256;

// A copyable handle on the registry's queue of catalogue updates. Sending
// never waits: a full queue drops the update.
class CatalogSender {
 public:
  explicit CatalogSender(kalvex::MpscSender<CatalogUpdate> tx) : tx_(std::move(tx)) {}
  static std::pair<CatalogSender, kalvex::MpscReceiver<CatalogUpdate>> channel(
      std::size_t capacity = kCatalogQueueCapacity);
  void send_partial(std::string agent_id, kalvex::api::AgentHandshake partial) const;

 private:
  kalvex::MpscSender<CatalogUpdate> tx_;
};

// The update one stream event stands for: exactly one catalogue field, keys
// in snake_case; nothing for other events.
std::optional<kalvex::api::AgentHandshake> catalog_partial_from_event(const protocol::AgentStreamEvent& event);

class CatalogForwarder {
 public:
  // Starts the forwarding task on `ex`; it ends when the broadcast closes.
  // While it runs it counts itself among the agent's internal receivers.
  static void spawn(boost::asio::any_io_executor ex, std::string agent_id, EventReceiver events, CatalogSender sender,
                    InternalReceiverCount internal_receivers);
};

}  // namespace kalvexcore_ai_agent::acp_agent
