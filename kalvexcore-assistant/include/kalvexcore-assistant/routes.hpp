#pragma once
// The "/api/assistants" route group: list, create, import, detail, update,
// delete, state and avatar. Mounted behind sign-in; every handler answers
// the success envelope without "message" (create with 201, the avatar with
// the image bytes) and maps AssistantError onto ApiError.
#include <memory>
#include <optional>
#include <string_view>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_assistant::routes {

struct AssistantRouterState {
  std::shared_ptr<AssistantService> service;
};

// The literal "/api/assistants/import" takes precedence over "/{id}".
kalvex::http::RouteGroup assistant_routes(std::shared_ptr<AssistantService> service);

// NotFound 404, BadRequest 400, Forbidden 403, Conflict 409, Internal 500,
// each with the error's message.
kalvex::ApiError assistant_error_to_api_error(const AssistantError& error);

// "image/jpeg", "image/png", …; "application/octet-stream" for any other
// extension or none.
std::string_view content_type_for_extension(std::optional<std::string_view> extension);

}  // namespace kalvexcore_assistant::routes
