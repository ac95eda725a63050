#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::channel {
namespace {

namespace net = boost::asio;

net::awaitable<void> orchestrator_task(std::shared_ptr<ChannelOrchestrator> orchestrator,
                                       MpscReceiver<UnifiedIncomingMessage> inbound,
                                       MpscReceiver<ConfirmPair> confirmations, std::shared_ptr<ChannelManager> manager,
                                       ShutdownSignal* shutdown) {
  co_await ChannelOrchestrator::run(std::move(orchestrator), std::move(inbound), std::move(confirmations), *shutdown);
  // No plugin keeps receiving into a queue nobody reads.
  if (manager && shutdown->triggered()) co_await manager->stop_all();
}

net::awaitable<void> restore_task(std::shared_ptr<ChannelManager> manager, PluginFactory factory) {
  auto restored = co_await manager->restore_plugins(std::move(factory));
  if (!restored) {
    log::warn("kalvexcore_channel::manager", "failed to restore channel plugins",
              {{"code", "BOOTSTRAP_DEGRADED_CHANNEL_RESTORE"},
               {"stage", "channel.restore"},
               {"error", restored.error().to_string()}});
  }
}

}  // namespace

void spawn_channel_orchestrator(net::any_io_executor executor, ChannelOrchestratorComponents& components,
                                ShutdownSignal& shutdown) {
  net::co_spawn(executor,
                orchestrator_task(std::move(components.orchestrator), std::move(components.inbound),
                                  std::move(components.confirmations), components.manager, &shutdown),
                net::detached);
}

void spawn_channel_restore(net::any_io_executor executor, std::shared_ptr<ChannelManager> manager,
                           PluginFactory factory) {
  net::co_spawn(executor, restore_task(std::move(manager), std::move(factory)), net::detached);
}

}  // namespace kalvex::channel
