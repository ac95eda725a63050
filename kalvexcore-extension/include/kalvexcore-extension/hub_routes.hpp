#pragma once
// The hub routes under /api/hub (8, one group; the application puts the
// sign-in check around it): the index list, install and its retry, the
// update check, update, uninstall, and the two local-engine routes. Every
// operation answers 200 once its body is accepted; whether it worked is
// "success" and "msg" inside the data, its progress "hub.state-changed".
//
//   auto state = std::make_shared<HubRouterState>(HubRouterState{index, installer});
//   router.merge(hub_routes::hub_routes(state));
#include <memory>

#include "kalvexcore-extension/hub_index.hpp"
#include "kalvexcore-extension/hub_installer.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_extension {

struct HubRouterState {
  HubIndexManager index;
  std::shared_ptr<HubInstaller> installer;
};

namespace hub_routes {
kalvex::http::RouteGroup hub_routes(std::shared_ptr<HubRouterState> state);
// One entry of the list as the route answers it.
kalvex::api::HubExtensionListItem to_list_item(HubExtensionWithStatus row);
}  // namespace hub_routes

}  // namespace kalvexcore_extension
