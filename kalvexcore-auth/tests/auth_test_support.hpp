#pragma once
// A server assembled as the application assembles it, with the auth layers
// and routes on a real loopback socket and a real database file: the global
// layers (the local-mode guard, security headers), the CSRF layer over the
// API tree (outside local mode), the auth group, /health and one guarded
// module group, "/api/sample", that echoes the signed-in account.
#include <crypt.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "db_test_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-auth/session.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-db/repos/sqlite_users.hpp"

namespace kalvex::auth::testing {

using db::testing::LogCapture;
using db::testing::TempDir;
using http::test::HttpResult;

// A bcrypt hash at the lowest cost, for arranging accounts quickly; the
// server checks it like any other.
inline std::string quick_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

// A clock the test moves by hand (milliseconds since the epoch).
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  MillisClock millis() const {
    return [ms = ms] { return ms->load(); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

struct ServerOptions {
  bool local_mode = false;
  CookieConfig cookies{};
  std::shared_ptr<SsoVerifier> sso;
  MillisClock limiter_clock;  // empty: the wall clock
};

class AuthServer {
 public:
  explicit AuthServer(ServerOptions options = {}) : options_(std::move(options)) {
    db_ = db::testing::open_fresh(dir_ / "kalvex-backend.db");
    users = std::make_shared<db::SqliteUserRepository>(db_);
    jwt = std::make_shared<JwtService>("test-signing-secret");
    qr = std::make_shared<QrTokenStore>();

    AuthRouterState state{jwt, users, std::make_shared<CookieConfig>(options_.cookies), qr, options_.sso,
                          options_.local_mode};
    http::RouteGroup api;
    api.get("/health", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::json_text(200, R"({"status":"ok"})");
    });
    api.merge(auth_routes(std::move(state), AuthLimiters::standard(options_.limiter_clock), tasks_.get_executor(),
                          shutdown_));
    http::RouteGroup sample;
    sample.get("/api/sample/whoami", whoami).post("/api/sample/action", whoami);
    sample.layer(auth_middleware(AuthState{jwt, users, options_.local_mode}));
    api.merge(std::move(sample));
    if (!options_.local_mode) api.layer(csrf_middleware(std::make_shared<CookieConfig>(options_.cookies)));

    http::RouteGroup root;
    root.merge(std::move(api));
    http::RouterOptions router;
    if (options_.local_mode) router.layers.push_back(local_request_guard("127.0.0.1"));
    router.layers.push_back(security_headers_middleware);
    server_ = std::make_unique<http::test::TestServer>(std::move(root), std::move(router));
  }

  ~AuthServer() {
    server_.reset();
    shutdown_.trigger();
    tasks_thread_.join();
  }

  std::string url(std::string_view path) const { return server_->url(path); }
  std::uint16_t port() const { return server_->port(); }

  HttpResult get(std::string_view path, std::vector<std::string> headers = {}) const {
    return http::test::http("GET", url(path), headers);
  }
  HttpResult post(std::string_view path, std::string body, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    return http::test::http("POST", url(path), headers, body);
  }

  template <class T>
  T await(boost::asio::awaitable<T> a) const {
    return kalvex::testkit::run_coroutine(std::move(a));
  }

  // Gives the system account ("admin") a password; returns its id.
  std::string set_admin_password(const std::string& password) const {
    auto done = await(users->set_system_user_credentials("admin", quick_hash(password)));
    if (!done) throw std::runtime_error(done.error().message());
    return "system_default_user";
  }

  std::shared_ptr<db::SqliteUserRepository> users;
  std::shared_ptr<JwtService> jwt;
  std::shared_ptr<QrTokenStore> qr;
  const TempDir& dir() const { return dir_; }

 private:
  static boost::asio::awaitable<http::Response> whoami(http::Request& req) {
    const CurrentUser* user = req.extensions.get<CurrentUser>();
    json out = json::object();
    if (user) out = json{{"id", user->id}, {"username", user->username}};
    co_return http::Response::json_text(200, out.dump());
  }

  ServerOptions options_;
  TempDir dir_;
  db::Database db_;
  boost::asio::io_context tasks_;
  kalvex::testkit::ContextThreads tasks_thread_{tasks_, 1};
  ShutdownSignal shutdown_;
  std::unique_ptr<http::test::TestServer> server_;
};

// The value a Set-Cookie header gives the named cookie, when one does.
inline std::vector<std::string> set_cookies(const HttpResult& r) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers)
    if (n == "set-cookie") out.push_back(v);
  return out;
}

inline std::optional<std::string> cookie_named(const HttpResult& r, std::string_view name) {
  for (const auto& c : set_cookies(r)) {
    if (c.rfind(std::string(name) + "=", 0) == 0) return c;
  }
  return std::nullopt;
}

inline json body_json(const HttpResult& r) {
  auto v = parse_json(r.body);
  return v ? *v : json();
}

}  // namespace kalvex::auth::testing

namespace kalvex::auth::testing {

inline constexpr std::string_view kCsrf = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Headers that pass the CSRF check, plus a bearer token and further cookies
// when given.
inline std::vector<std::string> with_csrf(std::optional<std::string> bearer = std::nullopt,
                                          std::string extra_cookies = {}) {
  std::vector<std::string> h{"Cookie: kalvexcore-csrf-token=" + std::string(kCsrf) +
                                 (extra_cookies.empty() ? "" : "; " + extra_cookies),
                             "x-csrf-token: " + std::string(kCsrf)};
  if (bearer) h.push_back("Authorization: Bearer " + *bearer);
  return h;
}

inline std::string error_body(std::string_view error, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" + std::string(code) + "\"}";
}

// Signs in as admin and returns the token.
inline std::string login(const AuthServer& s, const std::string& password) {
  auto r = s.post("/login", json{{"username", "admin"}, {"password", password}}.dump());
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  return body_json(r)["token"].get<std::string>();
}

}  // namespace kalvex::auth::testing
