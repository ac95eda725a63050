#pragma once
// The authentication layer of the module route groups.
#include <memory>

#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-db/repos/users.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::auth {

inline constexpr std::string_view kLocalUserId = "system_default_user";

struct AuthState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repository;
  bool local_mode = false;
};

// Local mode: every request runs as the system user. Otherwise the bearer
// token or session cookie must verify and name an existing account, which is
// attached as CurrentUser (with its current user name); else 401, or 500 when
// the account store fails.
http::Layer auth_middleware(AuthState state);

}  // namespace kalvex::auth
