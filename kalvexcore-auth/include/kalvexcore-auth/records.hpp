#pragma once
// The JSON records of the auth routes.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvexcore-common/record.hpp"

namespace kalvex::db {
struct User;
}

namespace kalvex::auth {

// Sign-in and session requests. Each is also read from a JSON array holding
// its members in order (["name", "secret"] for a LoginRequest).
struct LoginRequest {
  std::string username;
  std::string password;
};
KALVEX_RECORD(LoginRequest);

struct QrLoginRequest {
  std::string qr_token;
};
KALVEX_RECORD(QrLoginRequest);

struct RefreshTokenRequest {
  std::string token;
};
KALVEX_RECORD(RefreshTokenRequest);

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
KALVEX_RECORD(ChangePasswordRequest);

struct VantorelSsoRequest {
  std::string jwt;
  std::string device_id;
};
KALVEX_RECORD(VantorelSsoRequest);

struct PublicUser {
  std::string id;
  std::string username;
};
KALVEX_RECORD(PublicUser);

struct LoginResponse {
  bool success = true;
  std::string message = "Login successful";
  PublicUser user;
  std::string token;

  static LoginResponse create(PublicUser user, std::string token);
};
KALVEX_RECORD(LoginResponse);

struct RefreshResponse {
  bool success = true;
  std::string token;
};
KALVEX_RECORD(RefreshResponse);

struct WsTokenResponse {
  bool success = true;
  std::string ws_token;
  std::uint64_t expires_in = 0;
};
KALVEX_RECORD(WsTokenResponse);

struct UserInfoResponse {
  bool success = true;
  PublicUser user;
};
KALVEX_RECORD(UserInfoResponse);

struct AuthStatusResponse {
  bool success = true;
  bool needs_setup = false;
  std::uint64_t user_count = 0;
  bool is_authenticated = false;
};
KALVEX_RECORD(AuthStatusResponse);

// Web-UI account routes.
struct WebuiChangePasswordRequest {
  std::string new_password;
};
KALVEX_RECORD(WebuiChangePasswordRequest);

struct WebuiChangeUsernameRequest {
  std::string new_username;
};
KALVEX_RECORD(WebuiChangeUsernameRequest);

struct WebuiResetPasswordResponse {
  std::string new_password;
};
KALVEX_RECORD(WebuiResetPasswordResponse);

struct WebuiChangeUsernameResponse {
  std::string username;
};
KALVEX_RECORD(WebuiChangeUsernameResponse);

struct WebuiGenerateQrTokenResponse {
  std::string token;
  std::int64_t expires_at_ms = 0;
};
KALVEX_RECORD(WebuiGenerateQrTokenResponse);

// Internal user routes.
struct CreateInternalUserRequest {
  std::string username;
  std::string password_hash;
};
KALVEX_RECORD(CreateInternalUserRequest);

struct SetSystemUserCredentialsRequest {
  std::string username;
  std::string password_hash;
};
KALVEX_RECORD(SetSystemUserCredentialsRequest);

struct UpdatePasswordHashRequest {
  std::string password_hash;
};
KALVEX_RECORD(UpdatePasswordHashRequest);

struct UpdateUsernameRequest {
  std::string username;
};
KALVEX_RECORD(UpdateUsernameRequest);

struct UpdateJwtSecretRequest {
  std::string jwt_secret;
};
KALVEX_RECORD(UpdateJwtSecretRequest);

// An account row as the internal routes show it: every column except the
// password hash and the signing secret, which never leave the server.
struct InternalUser {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> avatar_path;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login;

  static InternalUser from(const db::User& user);
};
KALVEX_RECORD(InternalUser);

}  // namespace kalvex::auth
