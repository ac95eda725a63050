#include "kalvexcore/app/module_builders.hpp"

#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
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

std::shared_ptr<kalvexcore_system::SystemRouterState> build_system_state(const AppServices& services,
                                                                         boost::asio::any_io_executor executor) {
  auto prefs_repo = std::make_shared<db::SqliteClientPreferenceRepository>(services.db);
  auto keep_awake = std::make_shared<kalvexcore_system::SystemKeepAwakeController>(services.data_dir);
  auto providers = std::make_shared<db::SqliteProviderRepository>(services.db);
  auto state = std::make_shared<kalvexcore_system::SystemRouterState>(kalvexcore_system::SystemRouterState{
      std::make_shared<db::SqliteSettingsRepository>(services.db),
      kalvexcore_system::ClientPrefService::with_keep_awake_controller(std::move(prefs_repo), std::move(keep_awake),
                                                                       std::move(executor)),
      // The credential recycler joins once the agent task table exists.
      kalvexcore_system::ProviderService(providers, services.stored_secret_key),
      // One client (one connection pool) for every listing and probe.
      kalvexcore_system::ModelFetchService(providers, kalvexcore_runtime::http_client::AsyncHttpClient(),
                                           services.stored_secret_key),
      services.event_bus,
      // The database layer's report joins here; until then the schema alone.
      std::make_shared<kalvexcore_system::EmptyFeedbackDiagnosticsRepository>()});
  return state;
}

}  // namespace kalvex::app
