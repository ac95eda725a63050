// Step 6 of the module-state build: the IM channel subsystem.
#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_channels.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore/app/module_builders.hpp"

namespace kalvex::app {

std::shared_ptr<channel::ChannelSettingsService> build_channel_settings_service(const AppServices& services) {
  auto settings =
      channel::ChannelSettingsService(std::make_shared<db::SqliteClientPreferenceRepository>(services.db))
          .with_agent_metadata_repo(std::make_shared<db::SqliteAgentMetadataRepository>(services.db))
          .with_assistant_repos(std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db),
                                std::make_shared<db::SqliteAssistantOverlayRepository>(services.db));
  return std::make_shared<channel::ChannelSettingsService>(std::move(settings));
}

boost::asio::awaitable<ChannelStateBuild> build_channel_state(const AppServices& services,
                                                              std::shared_ptr<channel::ChannelPluginSource> extensions) {
  // 2-5. The credential key is the stored-secret key, which survives a
  //      password change (a key from the session secret would not).
  auto repository = std::make_shared<db::SqliteChannelRepository>(services.db);
  auto [message_tx, message_rx] = Mpsc<channel::UnifiedIncomingMessage>::make(channel::kChannelQueueCapacity);
  auto [confirm_tx, confirm_rx] = Mpsc<channel::ConfirmPair>::make(channel::kChannelQueueCapacity);
  channel::CredentialKey key{};
  std::copy(services.stored_secret_key.begin(), services.stored_secret_key.end(), key.begin());
  auto manager = std::make_shared<channel::ChannelManager>(repository, services.event_bus, key, std::move(message_tx),
                                                           std::move(confirm_tx));
  // Beside the database: a start tells the roads a normal stop ended from
  // those a killed process left.
  if (!services.data_dir.empty()) manager->keep_stops_in(services.data_dir / "channel-stops");
  // 6.
  auto pairing = std::make_shared<channel::PairingService>(repository, services.event_bus);
  auto sessions = std::make_shared<channel::SessionManager>(repository);
  channel::PluginFactory factory = [](channel::PluginType type) { return channel::plugins::create_plugin(type); };
  auto settings = build_channel_settings_service(services);
  auto actions = std::make_shared<channel::ActionExecutor>(pairing, sessions, settings);
  // 7.
  std::string owner = "system_default_user";
  if (services.user_repo) {
    auto primary = co_await services.user_repo->get_primary_webui_user();
    if (primary && *primary) owner = (*primary)->id;
  }
  // 8-9.
  auto messages = std::make_shared<channel::ChannelMessageService>(std::move(owner), services.conversation_service,
                                                                   services.worker_task_manager, settings);
  auto orchestrator =
      std::make_shared<channel::ChannelOrchestrator>(actions, channel::agent_dispatch_for(messages), sessions, manager);
  auto state = std::make_shared<channel::ChannelRouterState>();
  state->extension_registry = std::move(extensions);
  state->manager = manager;
  state->pairing_service = std::move(pairing);
  state->session_manager = std::move(sessions);
  state->repository = repository;
  state->plugin_factory = factory;
  state->settings_service = std::move(settings);
  co_return ChannelStateBuild{std::move(state),
                              channel::ChannelOrchestratorComponents{std::move(orchestrator), std::move(message_rx),
                                                                     std::move(confirm_rx), std::move(manager),
                                                                     std::move(factory)}};
}

}  // namespace kalvex::app
