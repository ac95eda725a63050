// Web-UI account routes and internal user routes, which exist for the
// desktop application in local mode only.
#include <gtest/gtest.h>

#include <regex>

#include "auth_test_support.hpp"

namespace kalvex::auth {
namespace {

using namespace testing;

struct LocalRoute {
  const char* method;
  const char* path;
};

const LocalRoute kLocalOnlyRoutes[] = {
    {"GET", "/api/auth/internal/users"},
    {"POST", "/api/auth/internal/users"},
    {"GET", "/api/auth/internal/users/system"},
    {"POST", "/api/auth/internal/users/system/credentials"},
    {"GET", "/api/auth/internal/users/by-username/admin"},
    {"GET", "/api/auth/internal/users/system_default_user"},
    {"POST", "/api/auth/internal/users/system_default_user/password"},
    {"POST", "/api/auth/internal/users/system_default_user/username"},
    {"POST", "/api/auth/internal/users/system_default_user/jwt-secret"},
    {"POST", "/api/auth/internal/users/system_default_user/last-login"},
    {"POST", "/api/webui/change-password"},
    {"POST", "/api/webui/change-username"},
    {"POST", "/api/webui/reset-password"},
    {"POST", "/api/webui/generate-qr-token"},
};

TEST(AccountRoutes, OutsideLocalModeEveryDesktopRouteIsForbiddenBeforeItsBodyIsRead) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  const std::string token = login(s, "correct-horse");
  for (const auto& route : kLocalOnlyRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // Passes CSRF and carries a valid session: neither admits the request.
    auto headers = with_csrf(token);
    headers.push_back("Content-Type: application/json");
    auto r = http::test::http(route.method, s.url(route.path), headers, std::string("{not json"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_body("Forbidden.", "FORBIDDEN"));
  }
  EXPECT_EQ(s.await(s.users->find_by_id("system_default_user")).value()->username, "admin") << "nothing changed";
}

TEST(AccountRoutes, InLocalModeAMalformedBodyIsABadRequest) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  for (const auto& route : kLocalOnlyRoutes) {
    if (std::string_view(route.method) == "GET") continue;
    const std::string path = route.path;
    if (path.ends_with("last-login") || path.ends_with("reset-password") || path.ends_with("generate-qr-token"))
      continue;  // these read no body
    SCOPED_TRACE(path);
    auto r = s.post(path, "{not json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body("Invalid JSON request body.", "BAD_REQUEST"));
  }
  auto huge = s.post("/api/webui/change-password", std::string(11 * 1024 * 1024, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, error_body("Request body is too large.", "PAYLOAD_TOO_LARGE"));
  auto text = http::test::http("POST", s.url("/api/webui/change-password"), {"Content-Type: text/plain"}, "{}");
  EXPECT_EQ(text.body, error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"));
}

TEST(AccountRoutes, InternalRoutesShowAccountsWithoutTheirPasswordHashOrSigningSecret) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  s.set_admin_password("correct-horse");
  ASSERT_TRUE(s.await(s.users->update_jwt_secret("system_default_user", "very-secret")));

  auto created = s.post("/api/auth/internal/users", R"({"username":"a","password_hash":""})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json user = body_json(created)["data"];
  EXPECT_TRUE(std::regex_match(user["id"].get<std::string>(),
                               std::regex("user_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(user["created_at"], user["updated_at"]);
  EXPECT_TRUE(user["email"].is_null() && user["avatar_path"].is_null() && user["last_login"].is_null());
  const std::string id = user["id"].get<std::string>();

  for (const std::string& path : std::vector<std::string>{"/api/auth/internal/users", "/api/auth/internal/users/system",
                                 "/api/auth/internal/users/by-username/admin", "/api/auth/internal/users/" + id}) {
    SCOPED_TRACE(path);
    auto r = s.get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("password_hash"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("jwt_secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << r.body;
  }
  auto system = s.get("/api/auth/internal/users/system");
  EXPECT_EQ(body_json(system)["data"]["username"], "admin");
  EXPECT_EQ(body_json(s.get("/api/auth/internal/users"))["data"].size(), 2u);
}

TEST(AccountRoutes, InternalRoutesMapTheAccountStoreOutcomes) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string expected;
  };
  const std::string null_data = R"({"success":true,"data":null})";
  const Case cases[] = {
      {"GET", "/api/auth/internal/users/missing", "", 200, null_data},
      {"GET", "/api/auth/internal/users/by-username/nobody", "", 200, null_data},
      {"POST", "/api/auth/internal/users", R"({"username":"admin","password_hash":"x"})", 409,
       error_body("Username 'admin' already exists", "CONFLICT")},
      {"POST", "/api/auth/internal/users/nope/last-login", "", 404, error_body("User 'nope' not found", "NOT_FOUND")},
      {"POST", "/api/auth/internal/users/nope/password", R"({"password_hash":"h"})", 404,
       error_body("User 'nope' not found", "NOT_FOUND")},
      {"POST", "/api/auth/internal/users/system_default_user/last-login", "", 200, null_data},
      {"POST", "/api/auth/internal/users/system_default_user/jwt-secret", R"({"jwt_secret":"s2"})", 200, null_data},
      {"POST", "/api/auth/internal/users/system/credentials", R"({"username":"root","password_hash":"h"})", 200,
       null_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = http::test::http(c.method, s.url(c.path), {"Content-Type: application/json"},
                              c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.expected);
  }
  auto row = s.await(s.users->get_system_user()).value();
  EXPECT_EQ(row->username, "root");
  EXPECT_EQ(row->jwt_secret, "s2");
  EXPECT_TRUE(row->last_login);
}

TEST(AccountRoutes, WebUiRoutesManageTheAdministratorAccount) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);

  auto weak = s.post("/api/webui/change-password", R"({"new_password":"seven77"})");
  EXPECT_EQ(weak.body, error_body("Password must be at least 8 characters", "BAD_REQUEST"));
  auto set = s.post("/api/webui/change-password", R"({"new_password":"correct-horse"})");
  EXPECT_EQ(set.body, R"({"success":true,"message":"Password changed successfully"})");
  EXPECT_EQ(s.post("/login", R"({"username":"admin","password":"correct-horse"})").status, 200);

  auto renamed = s.post("/api/webui/change-username", R"({"new_username":"  NewAdmin  "})");
  EXPECT_EQ(renamed.body, R"({"success":true,"data":{"username":"NewAdmin"}})");
  const auto updated_at = s.await(s.users->get_system_user()).value()->updated_at;
  EXPECT_EQ(s.post("/api/webui/change-username", R"({"new_username":"NewAdmin"})").status, 200);
  EXPECT_EQ(s.await(s.users->get_system_user()).value()->updated_at, updated_at) << "same name: nothing written";
  EXPECT_EQ(s.post("/api/webui/change-username", R"({"new_username":"-bad"})").body,
            error_body("Username must not start or end with a hyphen or underscore", "BAD_REQUEST"));
  ASSERT_TRUE(s.await(s.users->create_user("taken", "")));
  EXPECT_EQ(s.post("/api/webui/change-username", R"({"new_username":"taken"})").body,
            error_body("Internal server error.", "INTERNAL_ERROR"))
      << "a duplicate name is a store failure here, not a conflict";

  auto reset = s.post("/api/webui/reset-password", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const std::string generated = body_json(reset)["data"]["new_password"].get<std::string>();
  EXPECT_EQ(generated.size(), 16u);
  EXPECT_EQ(s.post("/login", json{{"username", "NewAdmin"}, {"password", generated}}.dump()).status, 200);
  EXPECT_EQ(s.post("/login", R"({"username":"NewAdmin","password":"correct-horse"})").status, 401);

  const auto before = timestamp::now_ms();
  auto qr = body_json(s.post("/api/webui/generate-qr-token", ""))["data"];
  auto qr2 = body_json(s.post("/api/webui/generate-qr-token", ""))["data"];
  EXPECT_TRUE(std::regex_match(qr["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(qr["token"], qr2["token"]);
  EXPECT_GE(qr["expires_at_ms"].get<std::int64_t>(), before + 300000);
  EXPECT_LE(qr["expires_at_ms"].get<std::int64_t>(), timestamp::now_ms() + 300000);
  EXPECT_EQ(s.post("/api/auth/qr-login", json{{"qr_token", qr["token"]}}.dump()).status, 200);
}

TEST(AccountRoutes, WithoutAnAdministratorTheAccountRoutesAnswerNotFoundButQrTokensWork) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  auto raw = db::testing::raw_connection(s.dir() / "kalvex-backend.db");
  db::testing::exec(*raw, "DELETE FROM users");
  const std::string missing = error_body("No WebUI admin user configured", "NOT_FOUND");
  EXPECT_EQ(s.post("/api/webui/change-password", R"({"new_password":"correct-horse"})").body, missing);
  EXPECT_EQ(s.post("/api/webui/change-username", R"({"new_username":"someone"})").body, missing);
  EXPECT_EQ(s.post("/api/webui/reset-password", "").body, missing);
  EXPECT_EQ(s.post("/api/webui/generate-qr-token", "").status, 200);
}

TEST(AccountRoutes, LocalModeRunsModuleRoutesAsTheSystemUserButSessionRoutesStillNeedATicket) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  auto me = s.get("/api/sample/whoami");
  EXPECT_EQ(me.body, R"({"id":"system_default_user","username":"system_default_user"})");
  EXPECT_EQ(s.get("/api/auth/user").status, 401);
  EXPECT_EQ(s.post("/logout", "").status, 401);
  EXPECT_EQ(s.get("/api/auth/internal/users").status, 200);
}

}  // namespace
}  // namespace kalvex::auth
