#include "kalvexcore-auth/session.hpp"

#include "kalvexcore-common/log.hpp"

namespace kalvex::auth {

namespace net = boost::asio;
using http::Next;
using http::Request;
using http::Response;

namespace {
constexpr std::string_view kSessionTarget = "kalvexcore::auth::middleware";

Response unauthorized(std::string message) { return Response::from(ApiError::unauthorized(std::move(message)).into_response()); }
}  // namespace

http::Layer auth_middleware(AuthState state) {
  return [state = std::move(state)](Request& req, Next next) -> net::awaitable<Response> {
    if (state.local_mode) {
      req.extensions.insert(CurrentUser{std::string(kLocalUserId), std::string(kLocalUserId)});
      co_return co_await next(req);
    }
    const std::optional<std::string> token = extract::extract_token_from_headers(req.headers);
    if (!token) co_return unauthorized("Authentication required");
    auto claims = state.jwt_service->verify(*token);
    if (!claims) {
      log::debug(kSessionTarget, "Token verification failed", {{"error", claims.error().to_string()}});
      co_return unauthorized("Invalid or expired token");
    }
    auto user = co_await state.user_repository->find_by_id(claims->user_id);
    if (!user) {
      log::error(kSessionTarget, "auth middleware user lookup failed", {{"error", user.error().message()}});
      co_return Response::from(ApiError::internal("Authentication service unavailable").into_response());
    }
    if (!*user) co_return unauthorized("Invalid authentication subject");
    req.extensions.insert(CurrentUser{(*user)->id, (*user)->username});
    co_return co_await next(req);
  };
}

}  // namespace kalvex::auth
