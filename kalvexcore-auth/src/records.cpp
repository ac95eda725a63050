#include "kalvexcore-auth/records.hpp"

#include "kalvexcore-db/models/users.hpp"

namespace kalvex::auth {

KALVEX_RECORD_FIELDS(LoginRequest) {
  f.field(&R::username, "username");
  f.field(&R::password, "password");
}
KALVEX_RECORD_FIELDS(QrLoginRequest) { f.field(&R::qr_token, "qr_token"); }
KALVEX_RECORD_FIELDS(RefreshTokenRequest) { f.field(&R::token, "token"); }
KALVEX_RECORD_FIELDS(ChangePasswordRequest) {
  f.field(&R::current_password, "current_password");
  f.field(&R::new_password, "new_password");
}
KALVEX_RECORD_FIELDS(VantorelSsoRequest) {
  f.field(&R::jwt, "jwt");
  f.field(&R::device_id, "device_id");
}
KALVEX_RECORD_FIELDS(PublicUser) {
  f.field(&R::id, "id");
  f.field(&R::username, "username");
}
KALVEX_RECORD_FIELDS(LoginResponse) {
  f.field(&R::success, "success");
  f.field(&R::message, "message");
  f.field(&R::user, "user");
  f.field(&R::token, "token");
}
KALVEX_RECORD_FIELDS(RefreshResponse) {
  f.field(&R::success, "success");
  f.field(&R::token, "token");
}
KALVEX_RECORD_FIELDS(WsTokenResponse) {
  f.field(&R::success, "success");
  f.field(&R::ws_token, "ws_token");
  f.field(&R::expires_in, "expires_in");
}
KALVEX_RECORD_FIELDS(UserInfoResponse) {
  f.field(&R::success, "success");
  f.field(&R::user, "user");
}
KALVEX_RECORD_FIELDS(AuthStatusResponse) {
  f.field(&R::success, "success");
  f.field(&R::needs_setup, "needs_setup");
  f.field(&R::user_count, "user_count");
  f.field(&R::is_authenticated, "is_authenticated");
}
KALVEX_RECORD_FIELDS(WebuiChangePasswordRequest) { f.field(&R::new_password, "new_password"); }
KALVEX_RECORD_FIELDS(WebuiChangeUsernameRequest) { f.field(&R::new_username, "new_username"); }
KALVEX_RECORD_FIELDS(WebuiResetPasswordResponse) { f.field(&R::new_password, "new_password"); }
KALVEX_RECORD_FIELDS(WebuiChangeUsernameResponse) { f.field(&R::username, "username"); }
KALVEX_RECORD_FIELDS(WebuiGenerateQrTokenResponse) {
  f.field(&R::token, "token");
  f.field(&R::expires_at_ms, "expires_at_ms");
}
KALVEX_RECORD_FIELDS(CreateInternalUserRequest) {
  f.field(&R::username, "username");
  f.field(&R::password_hash, "password_hash");
}
KALVEX_RECORD_FIELDS(SetSystemUserCredentialsRequest) {
  f.field(&R::username, "username");
  f.field(&R::password_hash, "password_hash");
}
KALVEX_RECORD_FIELDS(UpdatePasswordHashRequest) { f.field(&R::password_hash, "password_hash"); }
KALVEX_RECORD_FIELDS(UpdateUsernameRequest) { f.field(&R::username, "username"); }
KALVEX_RECORD_FIELDS(UpdateJwtSecretRequest) { f.field(&R::jwt_secret, "jwt_secret"); }
KALVEX_RECORD_FIELDS(InternalUser) {
  f.field(&R::id, "id");
  f.field(&R::username, "username");
  f.field(&R::email, "email").null_when_absent();
  f.field(&R::avatar_path, "avatar_path").null_when_absent();
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
  f.field(&R::last_login, "last_login").null_when_absent();
}

LoginResponse LoginResponse::create(PublicUser user, std::string token) {
  LoginResponse r;
  r.user = std::move(user);
  r.token = std::move(token);
  return r;
}

InternalUser InternalUser::from(const db::User& user) {
  return InternalUser{user.id, user.username, user.email, user.avatar_path, user.created_at, user.updated_at,
                      user.last_login};
}

}  // namespace kalvex::auth
