#pragma once
// The extension routes under /api/extensions (17, one group; the
// application puts the sign-in check around it) and the HTTP form of an
// ExtensionError.
//
//   auto group = routes::extension_routes(std::make_shared<routes::ExtensionRouterState>(registry));
//   co_return kalvex::http::Response::from(routes::to_api_error(error).into_response());
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/permission.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_extension::routes {

struct ExtensionRouterState {
  ExtensionRegistry registry;
};

kalvex::http::RouteGroup extension_routes(std::shared_ptr<ExtensionRouterState> state);

// The status, code and message an ExtensionError answers with; the skill
// import failures are custom 400s with their "SKILL_" codes and details.
kalvex::ApiError to_api_error(const ExtensionError& error);
// That error as an answer, and {"success": true}: shared by the extension
// and skill groups.
kalvex::http::Response error_response(const ExtensionError& error);
kalvex::http::Response empty_success();

std::string_view enum_to_string(PermissionLevel level);
std::string_view enum_to_string(RiskLevel level);

// The media type of a file by its extension (letter case ignored);
// "application/octet-stream" when unknown or absent.
std::string content_type_for_path(const std::filesystem::path& path);
// A missing file or folder: 404 "Extension asset not found"; anything
// else: 500 with the error's text (never shown to the client).
kalvex::ApiError map_asset_lookup_error(std::error_code error);

}  // namespace kalvexcore_extension::routes
