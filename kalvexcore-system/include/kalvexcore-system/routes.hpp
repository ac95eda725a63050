#pragma once
// The system route group: settings, client preferences, system information,
// runtime preparation and the feedback report, all on one shared state.
#include <memory>

#include "kalvexcore-db/repos/feedback_diagnostics.hpp"
#include "kalvexcore-db/repos/settings.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-system/client_pref.hpp"
#include "kalvexcore-system/model_fetcher.hpp"
#include "kalvexcore-system/provider.hpp"
#include "kalvexcore-system/sysinfo.hpp"

namespace kalvexcore_system {

// Shared handles only; never changed after start-up.
struct SystemRouterState {
  std::shared_ptr<kalvex::db::ISettingsRepository> settings_repo;
  ClientPrefService client_prefs;
  ProviderService providers;
  ModelFetchService model_fetch;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> event_bus;
  std::shared_ptr<kalvex::db::IFeedbackDiagnosticsRepository> diagnostics_repo;
  // What "/api/system/info" reports where the platform has no standard folders.
  sysinfo::FoldersInUse folders = {};
};

namespace routes {

kalvex::http::RouteGroup system_routes(std::shared_ptr<SystemRouterState> state);

}  // namespace routes
}  // namespace kalvexcore_system
