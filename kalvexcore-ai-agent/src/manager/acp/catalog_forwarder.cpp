#include "kalvexcore-ai-agent/manager/acp/catalog_forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using protocol::AgentStreamEvent;
using K = protocol::AgentStreamEventKind;

namespace {
constexpr std::string_view kForwarderTarget = "kalvexcore_ai_agent::manager::acp::catalog_forwarder";

kalvex::json snake(kalvex::json v) {
  kalvex::case_convert::normalize_keys_to_snake_case(v);
  return v;
}

struct InternalReceiver {
  InternalReceiverCount count;
  explicit InternalReceiver(InternalReceiverCount c) : count(std::move(c)) { ++*count; }
  ~InternalReceiver() { --*count; }
  InternalReceiver(const InternalReceiver&) = delete;
  InternalReceiver& operator=(const InternalReceiver&) = delete;
};

asio::awaitable<void> forward(std::string agent_id, EventReceiver events, CatalogSender sender,
                              std::shared_ptr<InternalReceiver> mark) {
  while (true) {
    auto event = co_await events.async_recv();
    if (!event) {
      if (event.error().code == kalvex::ChannelErrc::lagged) continue;
      break;
    }
    if (auto partial = catalog_partial_from_event(*event)) sender.send_partial(agent_id, std::move(*partial));
  }
  kalvex::log::debug(kForwarderTarget, "CatalogForwarder exiting", {{"agent_id", agent_id}});
}
}  // namespace

std::pair<CatalogSender, kalvex::MpscReceiver<CatalogUpdate>> CatalogSender::channel(std::size_t capacity) {
  auto [tx, rx] = kalvex::Mpsc<CatalogUpdate>::make(capacity);
  return {CatalogSender(std::move(tx)), std::move(rx)};
}

void CatalogSender::send_partial(std::string agent_id, kalvex::api::AgentHandshake partial) const {
  auto sent = tx_.try_send(CatalogUpdate{std::move(agent_id), std::move(partial)});
  if (sent) return;
  if (sent.error().code == kalvex::ChannelErrc::full) {
    kalvex::log::warn(kForwarderTarget, "Catalog sync channel full; dropping handshake update");
  } else {
    kalvex::log::debug(kForwarderTarget, "Catalog sync channel closed; consumer already shut down");
  }
}

std::optional<kalvex::api::AgentHandshake> catalog_partial_from_event(const AgentStreamEvent& event) {
  kalvex::api::AgentHandshake h;
  switch (event.kind()) {
    case K::AcpModelInfo: h.available_models = snake(event.get<K::AcpModelInfo>()); break;
    case K::AcpModeInfo: h.available_modes = snake(event.get<K::AcpModeInfo>()); break;
    case K::AcpConfigOption: h.config_options = snake(event.get<K::AcpConfigOption>()); break;
    case K::AvailableCommands:
      h.available_commands = snake(kalvex::to_json_value(event.get<K::AvailableCommands>().commands));
      break;
    default: return std::nullopt;
  }
  return h;
}

void CatalogForwarder::spawn(asio::any_io_executor ex, std::string agent_id, EventReceiver events,
                             CatalogSender sender, InternalReceiverCount internal_receivers) {
  auto mark = std::make_shared<InternalReceiver>(std::move(internal_receivers));
  asio::co_spawn(ex, forward(std::move(agent_id), std::move(events), std::move(sender), std::move(mark)),
                 asio::detached);
}

}  // namespace kalvexcore_ai_agent::acp_agent
