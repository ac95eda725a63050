#pragma once
// The auth route group: password, QR and single sign-on sign-in, sign-out,
// token refresh, session status, the signed-in account, the realtime token,
// password change, the web-UI account routes and the internal user routes
// (the last two only in local mode), with their rate-limit and
// authentication layers. Merged at the top level of the route tree, inside
// the global layers (security headers, CSRF outside local mode).
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-auth/rate_limit.hpp"
#include "kalvexcore-auth/sso.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-db/repos/users.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::auth {

struct AuthRouterState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repository;
  std::shared_ptr<const CookieConfig> cookie_config;
  std::shared_ptr<QrTokenStore> qr_token_store;
  std::shared_ptr<SsoVerifier> sso_verifier;  // null: single sign-on is not configured
  bool local_mode = false;
};

// The limiters of the group, exposed so that tests can give them a clock.
struct AuthLimiters {
  std::shared_ptr<RateLimiter> sign_in;  // 900 s, 5 failed attempts per client address
  std::shared_ptr<RateLimiter> api;      // 60 s, 60 per client address
  std::shared_ptr<RateLimiter> action;   // 60 s, 20 per account (or client address)

  static AuthLimiters standard(MillisClock clock = {});
};

// Builds the group and starts one clean-up task per limiter on `executor`
// (every 60 s until `shutdown` fires).
http::RouteGroup auth_routes(AuthRouterState state, boost::asio::any_io_executor executor,
                             ShutdownSignal& shutdown = process_shutdown());
http::RouteGroup auth_routes(AuthRouterState state, AuthLimiters limiters, boost::asio::any_io_executor executor,
                             ShutdownSignal& shutdown = process_shutdown());

// The one mapping of account-store failures of the internal routes.
ApiError db_error_to_api_error(const db::DbError& error);

}  // namespace kalvex::auth
