#include "kalvexcore/app/module_builders.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kalvexcore-ai-agent/factory/openclaw_gateway.hpp"
#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-common/env_limit.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-file/service.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore/app/assistant_catalog.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "kalvexcore/app/team_adapters.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-db/repos/sqlite_feedback_diagnostics.hpp"
#include "kalvexcore-db/repos/sqlite_legacy_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_oauth_tokens.hpp"
#include "kalvexcore-mcp/adapters.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/repos/sqlite_remote_agents.hpp"
#include "kalvexcore-db/repos/sqlite_settings.hpp"
#include "kalvexcore-system/diagnostics.hpp"

namespace kalvex::app {

std::shared_ptr<realtime::WsHandlerState> build_ws_state(const AppServices& services) {
  auto state = std::make_shared<realtime::WsHandlerState>();
  state->manager = services.ws_manager;
  state->router = std::make_shared<realtime::NoopMessageRouter>();
  if (services.local) {
    state->extract_token = [](const http::Headers&) -> std::optional<std::string> { return std::string("local"); };
    state->check_token = [](std::string_view) { return true; };
  } else {
    state->extract_token = [](const http::Headers& headers) {
      return auth::extract::extract_token_from_ws_headers(headers);
    };
    state->check_token = [jwt = services.jwt_service](std::string_view token) {
      return jwt->verify(token).has_value();
    };
  }
  return state;
}

kalvexcore_system::CredentialRecycler provider_credential_recycler(const AppServices& services,
                                                                 std::shared_ptr<db::IProviderRepository> providers,
                                                                 boost::asio::any_io_executor executor) {
  return [tasks = services.worker_task_manager, data_dir = services.data_dir, providers = std::move(providers),
          key = services.stored_secret_key, executor = std::move(executor)](const std::string& provider_id) {
    // Sessions holding the old key end now and are rebuilt with the new one.
    if (tasks) tasks->recycle_for_provider(provider_id);
    // The gateway daemon reloads its file: bring it in line in the
    // background, ending with the process.
    auto reconcile = [provider_id, data_dir, providers, key]() -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await serialized(
          kalvexcore_ai_agent::factory::reconcile_openclaw_gateway_credential(provider_id, data_dir, providers, key) ||
          process_shutdown().async_wait());
    };
    boost::asio::co_spawn(executor, std::move(reconcile), [](std::exception_ptr e) {
      if (e) log::warn(kRouterTarget, "gateway credential reconcile failed");
    });
  };
}

std::shared_ptr<kalvexcore_system::SystemRouterState> build_system_state(const AppServices& services,
                                                                         boost::asio::any_io_executor executor) {
  auto prefs_repo = std::make_shared<db::SqliteClientPreferenceRepository>(services.db);
  auto keep_awake = std::make_shared<kalvexcore_system::SystemKeepAwakeController>(services.data_dir);
  auto providers = std::make_shared<db::SqliteProviderRepository>(services.db);
  auto recycler = provider_credential_recycler(services, providers, executor);
  auto state = std::make_shared<kalvexcore_system::SystemRouterState>(kalvexcore_system::SystemRouterState{
      std::make_shared<db::SqliteSettingsRepository>(services.db),
      kalvexcore_system::ClientPrefService::with_keep_awake_controller(std::move(prefs_repo), std::move(keep_awake),
                                                                       std::move(executor))
          .with_sealed_speech_keys(services.stored_secret_key),
      kalvexcore_system::ProviderService(providers, services.stored_secret_key)
          .with_credential_recycler(std::move(recycler)),
      // One client (one connection pool) for every listing and probe.
      kalvexcore_system::ModelFetchService(providers, kalvexcore_runtime::http_client::AsyncHttpClient(),
                                           services.stored_secret_key),
      services.event_bus,
      std::make_shared<db::SqliteFeedbackDiagnosticsRepository>(services.db),
      kalvexcore_system::sysinfo::FoldersInUse{.cache_dir = std::nullopt, .log_dir = services.log_dir}});
  return state;
}

std::shared_ptr<kalvexcore_ai_agent::routes::RemoteAgentRouterState> build_remote_agent_state(
    const AppServices& services) {
  namespace remote = kalvexcore_ai_agent::services::remote;
  auto service = std::make_shared<remote::RemoteAgentService>(
      std::make_shared<db::SqliteRemoteAgentRepository>(services.db), services.stored_secret_key,
      remote::RemoteAgentLimits::from_env());
  return std::make_shared<kalvexcore_ai_agent::routes::RemoteAgentRouterState>(
      kalvexcore_ai_agent::routes::RemoteAgentRouterState{std::move(service)});
}

std::shared_ptr<kalvexcore_shell::ShellRouterState> build_shell_state(const AppServices& services) {
  auto prefs_repo = std::make_shared<db::SqliteClientPreferenceRepository>(services.db);
  return std::make_shared<kalvexcore_shell::ShellRouterState>(kalvexcore_shell::ShellRouterState{
      std::make_shared<kalvexcore_shell::ShellService>(std::make_shared<kalvexcore_shell::DefaultSystemOpener>()),
      kalvexcore_runtime::http_client::AsyncHttpClient(kalvexcore_shell::speech_client_settings()),
      kalvexcore_system::ClientPrefService(std::move(prefs_repo)).with_sealed_speech_keys(services.stored_secret_key)});
}

std::shared_ptr<kalvexcore_system::bedrock_probe::ConnectionTestRouterState> build_connection_test_state(
    const AppServices&) {
  return std::make_shared<kalvexcore_system::bedrock_probe::ConnectionTestRouterState>();
}

std::shared_ptr<kalvexcore_mcp::McpRouterState> build_mcp_state(const AppServices& services) {
  std::shared_ptr<db::IMcpServerRepository> repo = std::make_shared<db::SqliteMcpServerRepository>(services.db);
  auto adapters = kalvexcore_mcp::default_adapters(repo, kalvexcore_mcp::CliLimits::from_env());
  // One client for the connection tests and the OAuth metadata and tokens.
  const kalvexcore_runtime::http_client::AsyncHttpClient client;
  const auto test_limit = kalvex::timestamp::limit_from_env("KALVEX_MCP_TEST_TIMEOUT_MS", std::chrono::seconds(30),
                                                           kRouterTarget, "invalid MCP connection test limit; using default");
  return std::make_shared<kalvexcore_mcp::McpRouterState>(kalvexcore_mcp::McpRouterState{
      std::make_shared<kalvexcore_mcp::McpConfigService>(repo),
      std::make_shared<kalvexcore_mcp::McpSyncService>(repo, std::move(adapters)),
      std::make_shared<kalvexcore_mcp::McpConnectionTestService>(services.event_bus, client, test_limit),
      std::make_shared<kalvexcore_mcp::McpOAuthService>(
          std::make_shared<db::SqliteOAuthTokenRepository>(services.db), client, services.stored_secret_key,
          kalvex::timestamp::limit_from_env("KALVEX_MCP_OAUTH_WAIT_MS", std::chrono::seconds(120), kRouterTarget,
                                            "invalid MCP OAuth wait; using default"),
          test_limit)});
}

std::shared_ptr<kalvexcore_assistant::AssistantServiceDeps> build_assistant_state(const AppServices& services) {
  std::shared_ptr<kalvexcore_assistant::AssistantAgentCatalogPort> agents;
  if (services.agent_registry) agents = std::make_shared<RegistryAssistantAgentCatalog>(services.agent_registry);
  return std::make_shared<kalvexcore_assistant::AssistantServiceDeps>(kalvexcore_assistant::AssistantServiceDeps{
      services.data_dir,
      services.db,
      std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db),
      std::make_shared<db::SqliteAssistantOverlayRepository>(services.db),
      std::make_shared<db::SqliteAssistantPreferenceRepository>(services.db),
      std::make_shared<db::SqliteAssistantRepository>(services.db),
      std::make_shared<db::SqliteAssistantOverrideRepository>(services.db),
      std::make_shared<db::SqliteProviderRepository>(services.db),
      std::make_shared<const kalvexcore_assistant::BuiltinAssistantRegistry>(
          kalvexcore_assistant::BuiltinAssistantRegistry::load()),
      std::move(agents)});
}

std::vector<std::filesystem::path> default_allowed_roots(const std::filesystem::path& work_dir) {
  const std::filesystem::path temp = kalvexcore_file::system_temp_dir();
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env && *home_env ? std::filesystem::path(home_env) : temp;
  std::vector<std::filesystem::path> roots{temp, home};
  // Component by component: "/a/b/" and "/a/b" are one directory.
  auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    auto parts = [](const std::filesystem::path& p) {
      std::vector<std::string> out;
      for (const auto& c : p)
        if (!c.empty()) out.push_back(c.native());
      return out;
    };
    return parts(a) == parts(b);
  };
  if (!work_dir.empty() && !same(work_dir, temp) && !same(work_dir, home)) roots.push_back(work_dir);
  return roots;
}

std::expected<std::shared_ptr<kalvexcore_file::FileRouterState>, RouterBuildError> build_file_state(
    const AppServices& services) {
  auto state = std::make_shared<kalvexcore_file::FileRouterState>();
  state->allowed_roots = default_allowed_roots(services.work_dir);
  state->file_service = std::make_shared<kalvexcore_file::FileService>(services.event_bus, state->allowed_roots);
  auto watch = kalvexcore_file::FileWatchService::create(services.event_bus);
  if (!watch)
    return std::unexpected(
        RouterBuildError("router.file_watch", "failed to initialize file watch service").with_source(watch.error().message));
  state->watch_service = std::move(*watch);
  state->snapshot_service = std::make_shared<kalvexcore_file::SnapshotService>();
  return state;
}

std::shared_ptr<kalvexcore_team::TeamRouterState> build_team_state(
    const AppServices& services, std::shared_ptr<kalvexcore_assistant::AssistantService> assistants) {
  if (!services.conversation_service || !services.worker_task_manager || !assistants) return nullptr;
  auto adapters = std::make_shared<TeamConversationAdapters>(
      *services.conversation_service, services.worker_task_manager,
      std::make_shared<db::SqliteConversationRepository>(services.db));
  kalvexcore_team::TeamSessionServiceDeps deps;
  deps.team_repository = std::make_shared<db::SqliteTeamRepository>(services.db);
  deps.agent_metadata_repository = std::make_shared<db::SqliteAgentMetadataRepository>(services.db);
  deps.assistant_catalog = std::make_shared<AssistantServiceTeamCatalog>(std::move(assistants));
  deps.assistant_definition_repository = std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db);
  deps.assistant_overlay_repository = std::make_shared<db::SqliteAssistantOverlayRepository>(services.db);
  deps.provider_repository = services.provider_repo;
  deps.conversation_provisioning = adapters;
  deps.projection_store = adapters;
  deps.broadcaster = services.event_bus;
  deps.worker_task_manager = services.worker_task_manager;
  deps.turn_execution = adapters;
  deps.turn_cancellation = adapters;
  deps.bridge_binary_path = services.backend_binary_path;
  if (services.dump_prompts) deps.prompt_dump_dir = services.data_dir / "prompt-dumps";
  return std::make_shared<kalvexcore_team::TeamRouterState>(kalvexcore_team::TeamRouterState{
      kalvexcore_team::TeamSessionService::new_with_prompt_dump(std::move(deps)), services.active_leases});
}

std::shared_ptr<kalvexcore_office::OfficeRouterState> build_office_state(const AppServices& services) {
  auto state = std::make_shared<kalvexcore_office::OfficeRouterState>();
  state->allowed_roots = default_allowed_roots(services.work_dir);
  state->watch_manager = std::make_shared<kalvexcore_office::VqdxWatchManager>(
      std::make_shared<kalvexcore_office::DefaultProcessSpawner>(), services.event_bus);
  state->snapshot_service = std::make_shared<kalvexcore_office::SnapshotService>(services.data_dir);
  state->conversion_service = std::make_shared<kalvexcore_office::ConversionService>();
  state->proxy_service = std::make_shared<kalvexcore_office::ProxyService>(state->watch_manager);
  return state;
}

std::optional<std::filesystem::path> bundled_hub_index_dir() {
  const auto exe = current_executable_path();
  if (!exe.has_parent_path()) return std::nullopt;
  auto dir = exe.parent_path() / "hub";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::shared_ptr<kalvexcore_extension::HubRouterState> build_hub_state(
    const AppServices& services, std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry) {
  namespace ext = kalvexcore_extension;
  ext::HubIndexManager index(ext::loader::resolve_install_target_dir_for_data_dir(services.data_dir), registry,
                             ext::hub::hub_index_url(), bundled_hub_index_dir());
  auto installer = std::make_shared<ext::HubInstaller>(index, std::move(registry), services.event_bus);
  return std::make_shared<ext::HubRouterState>(ext::HubRouterState{std::move(index), std::move(installer)});
}

}  // namespace kalvex::app
