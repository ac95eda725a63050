#pragma once
// The office route groups: previews, preview history and conversion behind
// sign-in, and the four preview proxy routes outside it (their only gate is
// the port check).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-office/conversion.hpp"
#include "kalvexcore-office/history.hpp"
#include "kalvexcore-office/proxy.hpp"
#include "kalvexcore-office/watch_manager.hpp"

namespace kalvexcore_office {

struct OfficeRouterState {
  std::vector<std::filesystem::path> allowed_roots;
  std::shared_ptr<VqdxWatchManager> watch_manager;
  std::shared_ptr<SnapshotService> snapshot_service;
  std::shared_ptr<ConversionService> conversion_service;
  std::shared_ptr<ProxyService> proxy_service;
};

namespace routes {

kalvex::http::RouteGroup office_routes(std::shared_ptr<OfficeRouterState> state);
kalvex::http::RouteGroup office_proxy_routes(std::shared_ptr<OfficeRouterState> state);

std::expected<std::filesystem::path, kalvex::ApiError> validate_office_path(const OfficeRouterState& state,
                                                                            const std::string& file_path,
                                                                            const std::optional<std::string>& workspace);

}  // namespace routes
}  // namespace kalvexcore_office
