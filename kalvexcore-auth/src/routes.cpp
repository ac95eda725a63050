#include "kalvexcore-auth/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-auth/password.hpp"
#include "kalvexcore-auth/records.hpp"
#include "kalvexcore-auth/session.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-db/models/users.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvex::auth {

namespace net = boost::asio;
using api::ApiResponse;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kRoutesTarget = "kalvexcore::auth::routes";
constexpr std::uint64_t kWsTokenExpiresInMs = 2592000000;

using State = AuthRouterState;

Response reply(const ApiError& e) { return Response::from(e.into_response()); }
Response reply(const AuthError& e) { return reply(e.to_api_error()); }

template <class T>
Response reply_record(const T& record) {
  return Response::json_text(200, to_json_text(record));
}

template <class T>
Response reply_data(T data) {
  return Response::from(ApiResponse<T>::ok(std::move(data)).into_response());
}

Response reply_message(std::string message) {
  return Response::from(ApiResponse<>::message_only(std::move(message)).into_response());
}

Response reply_null() { return reply_data(Empty{}); }

ApiError database_error(const db::DbError& e) { return ApiError::internal("Database error: " + e.message()); }

// A sign-in or session request body: the record, or the same record written
// as a JSON array of its members in order.
template <class T>
http::Extracted<T> session_body(const Request& req, std::initializer_list<std::string_view> keys) {
  const auto content_type = req.headers.first("content-type");
  auto refuse = [&](const JsonReadError* e) {
    return std::unexpected(reply(json_rejection(content_type, req.body_too_large ? 1 : 0, 0, e)));
  };
  if (req.body_too_large) return refuse(nullptr);
  if (!content_type || !is_json_content_type(*content_type))
    return std::unexpected(reply(json_rejection(content_type, 0, 0)));
  auto value = parse_json(req.body);
  if (!value) return std::unexpected(reply(json_rejection(content_type, 0, 1, &value.error())));
  if (value->is_array() && value->size() == keys.size()) {
    json object = json::object();
    std::size_t i = 0;
    for (std::string_view key : keys) object[std::string(key)] = std::move((*value)[i++]);
    *value = std::move(object);
  }
  auto record = from_json<T>(std::move(*value));
  if (!record) return std::unexpected(reply(json_rejection(content_type, 0, 1, &record.error())));
  return std::move(*record);
}

std::optional<Response> outside_local_mode(const State& st) {
  if (st.local_mode) return std::nullopt;
  return reply(ApiError::forbidden("This endpoint is only available in local mode"));
}

// The session answer of every sign-in route: token, last-login time, cookie.
net::awaitable<Response> open_session(const State& st, const db::User& user) {
  auto token = st.jwt_service->sign(user.id, user.username);
  if (!token) co_return reply(ApiError::internal("Token signing error: " + token.error().to_string()));
  auto recorded = co_await st.user_repository->update_last_login(user.id);
  if (!recorded)
    log::warn(kRoutesTarget, "Failed to update last login", {{"user_id", user.id}, {"error", recorded.error().message()}});
  std::string cookie = st.cookie_config->build_session_cookie(*token);
  if (!http::is_visible_text(cookie)) co_return reply(ApiError::internal("Session cookie is not a valid header value"));
  Response res = reply_record(LoginResponse::create(PublicUser{user.id, user.username}, std::move(*token)));
  res.headers.append("set-cookie", std::move(cookie));
  co_return res;
}

net::awaitable<Response> open_primary_session(const State& st) {
  auto user = co_await st.user_repository->get_primary_webui_user();
  if (!user) co_return reply(database_error(user.error()));
  if (!*user) co_return reply(ApiError::internal("No primary user configured"));
  co_return co_await open_session(st, **user);
}

net::awaitable<std::expected<std::string, Response>> hash_on_pool(std::string password) {
  std::expected<std::string, AuthError> hashed = std::string();
  try {
    hashed = co_await kalvex::blocking([&] { return hash_password(password); });
  } catch (const std::exception& e) {
    co_return std::unexpected(reply(ApiError::internal(std::string("Task join error: ") + e.what())));
  }
  if (!hashed) co_return std::unexpected(reply(hashed.error()));
  co_return std::move(*hashed);
}

// --- sign-in and session -----------------------------------------------------

net::awaitable<Response> login_handler(State& st, Request& req) {
  auto body = session_body<LoginRequest>(req, {"username", "password"});
  if (!body) co_return std::move(body.error());
  if (body->username.size() > 32) co_return reply(ApiError::bad_request("Username must not exceed 32 characters"));
  if (body->password.size() > 128) co_return reply(ApiError::bad_request("Password must not exceed 128 characters"));

  auto found = co_await st.user_repository->find_by_username(body->username);
  if (!found) co_return reply(database_error(found.error()));
  const bool real = *found && !text::is_blank((*found)->password_hash);
  std::string hash;
  if (real) {
    hash = (*found)->password_hash;
  } else {
    // The first reader computes it: a bcrypt run, so not on this thread.
    hash = co_await kalvex::blocking([] { return dummy_hash(); });
  }
  auto matched = co_await verify_password_timed(std::move(body->password), std::move(hash));
  if (!real) co_return reply(AuthError::invalid_credentials());
  if (!matched) co_return reply(matched.error());
  if (!*matched) co_return reply(AuthError::invalid_credentials());
  co_return co_await open_session(st, **found);
}

net::awaitable<Response> logout_handler(State& st, Request& req) {
  if (auto token = extract::extract_token_from_headers(req.headers)) st.jwt_service->blacklist_token(*token);
  Response res = reply_message("Logged out successfully");
  res.headers.append("set-cookie", st.cookie_config->build_clear_session_cookie());
  co_return res;
}

net::awaitable<Response> refresh_handler(State& st, Request& req) {
  auto body = session_body<RefreshTokenRequest>(req, {"token"});
  if (!body) co_return std::move(body.error());
  auto claims = st.jwt_service->verify(body->token);
  if (!claims) co_return reply(ApiError::unauthorized("Invalid or expired token"));
  auto token = st.jwt_service->sign(claims->user_id, claims->username);
  if (!token) co_return reply(ApiError::internal("Token signing error: " + token.error().to_string()));
  RefreshResponse out;
  out.token = std::move(*token);
  co_return reply_record(out);
}

net::awaitable<Response> status_handler(State& st, Request& req) {
  auto has_users = co_await st.user_repository->has_users();
  if (!has_users) co_return reply(database_error(has_users.error()));
  auto count = co_await st.user_repository->count_users();
  if (!count) co_return reply(database_error(count.error()));
  const auto token = extract::extract_token_from_headers(req.headers);
  AuthStatusResponse out;
  out.needs_setup = !*has_users;
  out.user_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
  out.is_authenticated = token && st.jwt_service->verify(*token).has_value();
  co_return reply_record(out);
}

net::awaitable<Response> user_handler(State&, Request& req) {
  auto user = http::extension<CurrentUser>(req);
  if (!user) co_return std::move(user.error());
  UserInfoResponse out;
  out.user = PublicUser{user->get().id, user->get().username};
  co_return reply_record(out);
}

net::awaitable<Response> ws_token_handler(State& st, Request& req) {
  auto current = http::extension<CurrentUser>(req);
  if (!current) co_return std::move(current.error());
  auto token = extract::extract_token_from_headers(req.headers);
  if (!token) co_return reply(ApiError::unauthorized("No token found"));
  auto user = co_await st.user_repository->find_by_id(current->get().id);
  if (!user) co_return reply(database_error(user.error()));
  if (!*user) co_return reply(ApiError::unauthorized("User not found"));
  WsTokenResponse out;
  out.ws_token = std::move(*token);
  out.expires_in = kWsTokenExpiresInMs;
  co_return reply_record(out);
}

net::awaitable<Response> change_password_handler(State& st, Request& req) {
  auto current = http::extension<CurrentUser>(req);
  if (!current) co_return std::move(current.error());
  auto body = session_body<ChangePasswordRequest>(req, {"current_password", "new_password"});
  if (!body) co_return std::move(body.error());
  if (auto valid = validate_password(body->new_password); !valid) co_return reply(valid.error());

  auto user = co_await st.user_repository->find_by_id(current->get().id);
  if (!user) co_return reply(database_error(user.error()));
  if (!*user) co_return reply(ApiError::not_found("User not found"));
  auto matched = co_await verify_password_timed(std::move(body->current_password), (*user)->password_hash);
  if (!matched) co_return reply(matched.error());
  if (!*matched) co_return reply(ApiError::unauthorized("Current password is incorrect"));

  auto hash = co_await hash_on_pool(std::move(body->new_password));
  if (!hash) co_return std::move(hash.error());
  if (auto stored = co_await st.user_repository->update_password((*user)->id, std::move(*hash)); !stored)
    co_return reply(database_error(stored.error()));
  // Every session ends here, the caller's own included. The key of stored
  // secrets does not move with the signing secret (storage_key.hpp).
  auto secret = st.jwt_service->rotate_secret();
  if (!secret) co_return reply(ApiError::internal("Secret rotation error: " + secret.error().to_string()));
  if (auto stored = co_await st.user_repository->update_jwt_secret((*user)->id, *secret); !stored)
    co_return reply(database_error(stored.error()));
  // The next start reads the signing secret from the built-in account only.
  // Left on another account's row alone, a restart would bring back the old
  // secret and with it every token this rotation just ended.
  if ((*user)->id != db::kSystemUserId) {
    auto system = co_await st.user_repository->get_system_user();
    if (!system) co_return reply(database_error(system.error()));
    if (*system) {
      if (auto stored = co_await st.user_repository->update_jwt_secret((*system)->id, std::move(*secret)); !stored)
        co_return reply(database_error(stored.error()));
    }
  }
  co_return reply_message("Password changed successfully");
}

// --- QR sign-in and single sign-on ---------------------------------------------

constexpr std::string_view kQrLoginPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QR Login - Kalvex</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; background: #f4f5f7; }
  .card { background: #fff; padding: 32px 40px; border-radius: 12px; box-shadow: 0 4px 24px rgba(0,0,0,.08);
          text-align: center; min-width: 260px; }
  h1 { font-size: 22px; margin: 0 0 16px; }
  #status { font-size: 15px; color: #555; }
  #status.error { color: #c0392b; }
  #status.success { color: #1e8e3e; }
</style>
</head>
<body>
<div class="card">
  <h1>Kalvex</h1>
  <p id="status">Processing login...</p>
</div>
<script>
(function () {
  var status = document.getElementById('status');
  function show(text, kind) { status.textContent = text; status.className = kind || ''; }
  var token = new URLSearchParams(window.location.search).get('token');
  if (!token) { show('Error: No token provided', 'error'); return; }
  fetch('/api/auth/qr-login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ qr_token: token })
  }).then(function (res) { return res.json(); }).then(function (data) {
    if (data && data.success === true) {
      show('Login successful! Redirecting...', 'success');
      setTimeout(function () { window.location.href = '/'; }, 1000);
    } else {
      show('Login failed: ' + ((data && data.error) || 'Unknown error'), 'error');
    }
  }).catch(function (err) {
    show('Error: ' + (err && err.message), 'error');
  });
})();
</script>
</body>
</html>
)HTML";

net::awaitable<Response> qr_login_page(Request&) {
  Response res = Response::empty(200);
  res.headers.set("content-type", "text/html; charset=utf-8");
  res.body = std::string(kQrLoginPage);
  co_return res;
}

net::awaitable<Response> qr_login_handler(State& st, Request& req) {
  auto body = session_body<QrLoginRequest>(req, {"qr_token"});
  if (!body) co_return std::move(body.error());
  if (auto consumed = st.qr_token_store->validate_and_consume(body->qr_token); !consumed)
    co_return reply(consumed.error());
  co_return co_await open_primary_session(st);
}

net::awaitable<Response> vantorel_sso_handler(State& st, Request& req) {
  auto body = session_body<VantorelSsoRequest>(req, {"jwt", "device_id"});
  if (!body) co_return std::move(body.error());
  if (!st.sso_verifier) co_return reply(ApiError::internal("vantorel-sso not configured (server API base missing)"));
  if (text::is_blank(body->jwt) || text::is_blank(body->device_id))
    co_return reply(ApiError::bad_request("jwt and device_id are required"));
  auto verified = co_await st.sso_verifier->verify(std::move(body->jwt), std::move(body->device_id));
  if (!verified) {
    const SsoError& e = verified.error();
    switch (e.kind) {
      case SsoError::Kind::Rejected:
        if (e.status == 403) co_return reply(ApiError::custom(e.message, "NOT_DEVICE_OWNER", 403));
        co_return reply(ApiError::unauthorized(e.message));
      case SsoError::Kind::Upstream: co_return reply(ApiError::bad_gateway(e.message));
      case SsoError::Kind::InvalidToken: co_return reply(ApiError::unauthorized(e.message));
    }
  }
  // The hosted account vouches for the device owner; the session is the
  // primary web-UI account's, whatever id the service named.
  co_return co_await open_primary_session(st);
}

// --- web-UI account routes (local mode) ---------------------------------------

net::awaitable<std::expected<db::User, Response>> resolve_webui_admin(State& st) {
  auto user = co_await st.user_repository->get_primary_webui_user();
  if (!user) co_return std::unexpected(reply(database_error(user.error())));
  if (!*user) co_return std::unexpected(reply(ApiError::not_found("No WebUI admin user configured")));
  co_return std::move(**user);
}

net::awaitable<Response> webui_change_password_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<WebuiChangePasswordRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto valid = validate_password(body->new_password); !valid) co_return reply(valid.error());
  auto admin = co_await resolve_webui_admin(st);
  if (!admin) co_return std::move(admin.error());
  auto hash = co_await hash_on_pool(std::move(body->new_password));
  if (!hash) co_return std::move(hash.error());
  if (auto stored = co_await st.user_repository->update_password(admin->id, std::move(*hash)); !stored)
    co_return reply(database_error(stored.error()));
  co_return reply_message("Password changed successfully");
}

net::awaitable<Response> webui_change_username_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<WebuiChangeUsernameRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string name(text::trim(body->new_username));
  if (auto valid = validate_username(name); !valid) co_return reply(valid.error());
  auto admin = co_await resolve_webui_admin(st);
  if (!admin) co_return std::move(admin.error());
  if (name != admin->username) {
    if (auto renamed = co_await st.user_repository->update_username(admin->id, name); !renamed)
      co_return reply(database_error(renamed.error()));
  }
  co_return reply_data(WebuiChangeUsernameResponse{std::move(name)});
}

net::awaitable<Response> webui_reset_password_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto admin = co_await resolve_webui_admin(st);
  if (!admin) co_return std::move(admin.error());
  auto password = generate_strong_password(16);
  if (!password) co_return reply(ApiError::internal(password.error()));
  auto hash = co_await hash_on_pool(*password);
  if (!hash) co_return std::move(hash.error());
  if (auto stored = co_await st.user_repository->update_password(admin->id, std::move(*hash)); !stored)
    co_return reply(database_error(stored.error()));
  co_return reply_data(WebuiResetPasswordResponse{std::move(*password)});
}

net::awaitable<Response> webui_generate_qr_token_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto issued = st.qr_token_store->generate_with_expiry();
  if (!issued) co_return reply(ApiError::internal(issued.error()));
  co_return reply_data(WebuiGenerateQrTokenResponse{std::move(issued->first), issued->second});
}

// --- internal user routes (local mode) -----------------------------------------

template <class T>
Response reply_user(const std::expected<T, db::DbError>& result) {
  if (!result) return reply(db_error_to_api_error(result.error()));
  if constexpr (std::is_same_v<T, db::User>) {
    return reply_data(InternalUser::from(*result));
  } else {
    std::optional<InternalUser> out;
    if (*result) out = InternalUser::from(**result);
    return reply_data(std::move(out));
  }
}

Response reply_done(const std::expected<void, db::DbError>& result) {
  if (!result) return reply(db_error_to_api_error(result.error()));
  return reply_null();
}

net::awaitable<Response> list_internal_users_handler(State& st, Request&) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto users = co_await st.user_repository->list_users();
  if (!users) co_return reply(db_error_to_api_error(users.error()));
  std::vector<InternalUser> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(InternalUser::from(u));
  co_return reply_data(std::move(out));
}

net::awaitable<Response> create_internal_user_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<CreateInternalUserRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return reply_user(co_await st.user_repository->create_user(std::move(body->username), std::move(body->password_hash)));
}

net::awaitable<Response> get_system_user_handler(State& st, Request&) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  co_return reply_user(co_await st.user_repository->get_system_user());
}

net::awaitable<Response> set_system_user_credentials_handler(State& st, Request& req) {
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<SetSystemUserCredentialsRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return reply_done(co_await st.user_repository->set_system_user_credentials(std::move(body->username),
                                                                                 std::move(body->password_hash)));
}

net::awaitable<Response> find_user_by_username_handler(State& st, Request& req) {
  auto name = http::path_param(req, "username");
  if (!name) co_return std::move(name.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  co_return reply_user(co_await st.user_repository->find_by_username(std::move(*name)));
}

net::awaitable<Response> find_user_by_id_handler(State& st, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  co_return reply_user(co_await st.user_repository->find_by_id(std::move(*id)));
}

net::awaitable<Response> update_user_password_hash_handler(State& st, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<UpdatePasswordHashRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return reply_done(co_await st.user_repository->update_password(std::move(*id), std::move(body->password_hash)));
}

net::awaitable<Response> update_user_username_handler(State& st, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<UpdateUsernameRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return reply_done(co_await st.user_repository->update_username(std::move(*id), std::move(body->username)));
}

net::awaitable<Response> update_user_jwt_secret_handler(State& st, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  auto body = http::record_body<UpdateJwtSecretRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return reply_done(co_await st.user_repository->update_jwt_secret(std::move(*id), std::move(body->jwt_secret)));
}

net::awaitable<Response> update_user_last_login_handler(State& st, Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (auto refused = outside_local_mode(st)) co_return std::move(*refused);
  co_return reply_done(co_await st.user_repository->update_last_login(std::move(*id)));
}

}  // namespace

ApiError db_error_to_api_error(const db::DbError& error) {
  switch (error.kind()) {
    case db::DbError::Kind::NotFound: return ApiError::not_found(error.detail());
    case db::DbError::Kind::Conflict: return ApiError::conflict(error.detail());
    case db::DbError::Kind::Migration: return ApiError::internal("Migration error: " + error.detail());
    case db::DbError::Kind::Init: return ApiError::internal("Database init error: " + error.detail());
    case db::DbError::Kind::Query: break;
  }
  return ApiError::internal("Database error: " + error.detail());
}

AuthLimiters AuthLimiters::standard(MillisClock clock) {
  using std::chrono::seconds;
  return AuthLimiters{std::make_shared<RateLimiter>(seconds(900), 5, clock),
                      std::make_shared<RateLimiter>(seconds(60), 60, clock),
                      std::make_shared<RateLimiter>(seconds(60), 20, clock)};
}

http::RouteGroup auth_routes(AuthRouterState state, net::any_io_executor executor, ShutdownSignal& shutdown) {
  return auth_routes(std::move(state), AuthLimiters::standard(), std::move(executor), shutdown);
}

http::RouteGroup auth_routes(AuthRouterState state, AuthLimiters limiters, net::any_io_executor executor,
                             ShutdownSignal& shutdown) {
  for (const auto& limiter : {limiters.sign_in, limiters.api, limiters.action})
    RateLimiter::start_cleanup_task(limiter, executor, std::chrono::seconds(60), shutdown);
  auto st = std::make_shared<State>(std::move(state));
  using http::with_state;

  http::RouteGroup sign_in;
  sign_in.post("/login", with_state(st, login_handler))
      .post("/api/auth/qr-login", with_state(st, qr_login_handler))
      .post("/api/auth/vantorel-sso", with_state(st, vantorel_sso_handler))
      .layer(auth_rate_limit_middleware(limiters.sign_in));

  http::RouteGroup open;
  open.get("/api/auth/status", with_state(st, status_handler))
      .get("/api/auth/internal/users", with_state(st, list_internal_users_handler))
      .post("/api/auth/internal/users", with_state(st, create_internal_user_handler))
      .get("/api/auth/internal/users/system", with_state(st, get_system_user_handler))
      .post("/api/auth/internal/users/system/credentials", with_state(st, set_system_user_credentials_handler))
      .get("/api/auth/internal/users/by-username/{username}", with_state(st, find_user_by_username_handler))
      .get("/api/auth/internal/users/{id}", with_state(st, find_user_by_id_handler))
      .post("/api/auth/internal/users/{id}/password", with_state(st, update_user_password_hash_handler))
      .post("/api/auth/internal/users/{id}/username", with_state(st, update_user_username_handler))
      .post("/api/auth/internal/users/{id}/jwt-secret", with_state(st, update_user_jwt_secret_handler))
      .post("/api/auth/internal/users/{id}/last-login", with_state(st, update_user_last_login_handler))
      .post("/api/webui/change-password", with_state(st, webui_change_password_handler))
      .post("/api/webui/change-username", with_state(st, webui_change_username_handler))
      .post("/api/webui/reset-password", with_state(st, webui_reset_password_handler))
      .post("/api/webui/generate-qr-token", with_state(st, webui_generate_qr_token_handler))
      .layer(api_rate_limit_middleware(limiters.api));

  // These need a real session even in local mode.
  const AuthState session{st->jwt_service, st->user_repository, false};
  http::RouteGroup signed_in;
  signed_in.post("/logout", with_state(st, logout_handler))
      .get("/api/auth/user", with_state(st, user_handler))
      .post("/api/auth/change-password", with_state(st, change_password_handler))
      .get("/api/ws-token", with_state(st, ws_token_handler))
      .layer(api_rate_limit_middleware(limiters.api))
      .layer(auth_middleware(session))
      .layer(authenticated_action_rate_limit_middleware(limiters.action));

  http::RouteGroup refresh;
  refresh.post("/api/auth/refresh", with_state(st, refresh_handler))
      .layer(api_rate_limit_middleware(limiters.api))
      .layer(authenticated_action_rate_limit_middleware(limiters.action));

  http::RouteGroup page;
  page.get("/qr-login", qr_login_page);

  http::RouteGroup all;
  all.merge(std::move(sign_in)).merge(std::move(open)).merge(std::move(signed_in)).merge(std::move(refresh)).merge(std::move(page));
  return all;
}

}  // namespace kalvex::auth
