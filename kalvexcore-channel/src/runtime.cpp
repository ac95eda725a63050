#include <boost/asio/co_spawn.hpp>

#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::channel {
namespace {

namespace net = boost::asio;

net::awaitable<void> orchestrator_task(std::shared_ptr<ChannelOrchestrator> orchestrator,
                                       MpscReceiver<UnifiedIncomingMessage> inbound,
                                       MpscReceiver<ConfirmPair> confirmations, std::shared_ptr<ChannelManager> manager,
                                       ShutdownSignal* shutdown, std::shared_ptr<ShutdownSignal> ended) {
  co_await ChannelOrchestrator::run(std::move(orchestrator), std::move(inbound), std::move(confirmations), *shutdown);
  // No plugin keeps receiving into a queue nobody reads.
  if (manager && shutdown->triggered()) co_await manager->stop_all();
  ended->trigger();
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

std::shared_ptr<ShutdownSignal> spawn_channel_orchestrator(net::any_io_executor executor,
                                                           ChannelOrchestratorComponents& components,
                                                           ShutdownSignal& shutdown) {
  auto ended = std::make_shared<ShutdownSignal>();
  // A task that ends by an exception still lets the shutdown go on.
  net::co_spawn(executor,
                orchestrator_task(std::move(components.orchestrator), std::move(components.inbound),
                                  std::move(components.confirmations), components.manager, &shutdown, ended),
                [ended](std::exception_ptr) { ended->trigger(); });
  return ended;
}

void spawn_channel_restore(net::any_io_executor executor, std::shared_ptr<ChannelManager> manager,
                           PluginFactory factory) {
  net::co_spawn(executor, restore_task(std::move(manager), std::move(factory)), net::detached);
}

}  // namespace kalvex::channel
