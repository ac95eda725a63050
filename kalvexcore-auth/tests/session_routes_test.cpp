// Sign-in and session routes through a real socket and a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include <openssl/evp.h>

#include "auth_test_support.hpp"
#include "kalvexcore-auth/storage_key.hpp"
#include "kalvexcore-common/crypto.hpp"

namespace kalvex::auth {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(SessionRoutes, LoginAnswersTheSessionWithBothCookiesAndTheTokenOpensTheSession) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  const auto before = timestamp::now_ms();

  // No CSRF header or cookie: "/login" is exempt, and the answer brings the CSRF cookie.
  auto r = s.post("/login", R"({"username":"admin","password":"correct-horse"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = body_json(r)["token"].get<std::string>();
  EXPECT_EQ(r.body, R"({"success":true,"message":"Login successful","user":{"id":"system_default_user","username":"admin"},"token":")" +
                        token + "\"}");
  EXPECT_EQ(cookie_named(r, "kalvexcore-session"),
            "kalvexcore-session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  auto csrf = cookie_named(r, "kalvexcore-csrf-token");
  ASSERT_TRUE(csrf);
  EXPECT_TRUE(std::regex_match(*csrf, std::regex("kalvexcore-csrf-token=[0-9a-f]{64}; Path=/; SameSite=Lax; Max-Age=2592000")))
      << *csrf;

  auto row = s.await(s.users->find_by_id("system_default_user"));
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->last_login);
  EXPECT_GE(*(*row)->last_login, before);

  auto me = s.get("/api/auth/user", {"Authorization: Bearer " + token});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"success":true,"user":{"id":"system_default_user","username":"admin"}})");
  // The cookie alone carries the session as well.
  EXPECT_EQ(s.get("/api/auth/user", {"Cookie: kalvexcore-session=" + token}).status, 200);

  // The same record written as an array of its members.
  EXPECT_EQ(s.post("/login", R"(["admin","correct-horse"])").status, 200);
}

TEST(SessionRoutes, HttpsSettingMakesTheCookiesStrictAndSecure) {
  struct Case {
    const char* value;
    const char* suffix;
  };
  for (const Case c : {Case{"TRUE", "; SameSite=Strict; Secure"}, Case{"1", "; SameSite=Strict; Secure"},
                       Case{"yes", "; SameSite=Lax"}}) {
    SCOPED_TRACE(c.value);
    ::setenv("KALVEX_HTTPS", c.value, 1);
    ServerOptions o;
    o.cookies = CookieConfig::from_env();
    ::unsetenv("KALVEX_HTTPS");
    AuthServer s(o);
    s.set_admin_password("correct-horse");
    auto r = s.post("/login", R"({"username":"admin","password":"correct-horse"})");
    ASSERT_EQ(r.status, 200);
    const std::string token = body_json(r)["token"].get<std::string>();
    EXPECT_EQ(cookie_named(r, "kalvexcore-session"),
              "kalvexcore-session=" + token + "; Path=/; HttpOnly" + c.suffix + "; Max-Age=2592000");
    auto csrf = cookie_named(r, "kalvexcore-csrf-token");
    ASSERT_TRUE(csrf);
    EXPECT_TRUE(csrf->ends_with(std::string(c.suffix) + "; Max-Age=2592000")) << *csrf;

    auto out = s.post("/logout", "{}", with_csrf(token));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(cookie_named(out, "kalvexcore-session"),
              std::string("kalvexcore-session=; Path=/; HttpOnly") + c.suffix + "; Max-Age=0");
  }
}

TEST(SessionRoutes, FailedSignInsAnswerTheRightErrorAndNeverFasterThanFiftyMilliseconds) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    long status;
    std::string expected;
    bool timed;  // a password check ran
  };
  const std::string unauthorized = error_body("Invalid username or password", "UNAUTHORIZED");
  const Case cases[] = {
      {"unknown account", R"({"username":"ghost","password":"whatever1"})", "application/json", 401, unauthorized, true},
      {"wrong password", R"({"username":"admin","password":"wrong-horse"})", "application/json", 401, unauthorized, true},
      {"blank stored hash", R"({"username":"nopass","password":""})", "application/json", 401, unauthorized, true},
      {"33-byte name", R"({"username":")" + std::string(33, 'a') + R"(","password":"x"})", "application/json", 400,
       error_body("Username must not exceed 32 characters", "BAD_REQUEST"), false},
      {"129-byte password", R"({"username":"admin","password":")" + std::string(129, 'p') + "\"}", "application/json",
       400, error_body("Password must not exceed 128 characters", "BAD_REQUEST"), false},
      {"missing member", R"({"username":"a"})", "application/json", 400,
       error_body("Invalid JSON request body.", "BAD_REQUEST"), false},
      {"not JSON", R"({"username":"admin","password":"correct-horse"})", "text/plain", 415,
       error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server each, to keep clear of the sign-in limit of 5 failures.
    AuthServer s;
    s.set_admin_password("correct-horse");
    ASSERT_TRUE(s.await(s.users->create_user("nopass", "   ")));
    const auto start = Clock::now();
    auto r = http::test::http("POST", s.url("/login"), {"Content-Type: " + c.content_type}, c.body);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.expected);
    EXPECT_FALSE(cookie_named(r, "kalvexcore-session"));
    if (c.timed) {
      EXPECT_GE(took, std::chrono::milliseconds(50));
    }
  }
}

TEST(SessionRoutes, SixthFailedSignInFromOneAddressIsRefusedWhateverItsForwardingHeaders) {
  ManualClock clock;
  ServerOptions o;
  o.limiter_clock = clock.millis();
  AuthServer s(o);
  s.set_admin_password("correct-horse");
  const std::string bad = R"({"username":"admin","password":"wrong-horse"})";
  const std::string good = R"({"username":"admin","password":"correct-horse"})";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.post("/login", good).status, 200) << "successful sign-ins are not counted";
    EXPECT_EQ(s.post("/login", bad).status, 401);
  }
  // The limit holds even with the right password, and a forged client
  // address in the forwarding headers does not reset it.
  auto r = s.post("/login", good, {"X-Forwarded-For: 10.9.8.7", "X-Real-IP: 10.9.8.6"});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, error_body("Rate limited", "RATE_LIMITED"));
  EXPECT_EQ(s.post("/api/auth/qr-login", R"({"qr_token":"x"})").status, 429) << "one budget for every sign-in route";
  EXPECT_EQ(s.get("/qr-login").status, 200) << "the QR page has no limiter";

  clock.advance(std::chrono::seconds(900));
  EXPECT_EQ(s.post("/login", good).status, 200) << "the window of the first failure has ended";
}

TEST(SessionRoutes, RefreshSignsAnotherTokenAndSignOutRevokesTheOne) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  const std::string token = login(s, "correct-horse");

  auto r = s.post("/api/auth/refresh", json{{"token", token}}.dump(), with_csrf());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string fresh = body_json(r)["token"].get<std::string>();
  EXPECT_EQ(r.body, R"({"success":true,"token":")" + fresh + "\"}");
  EXPECT_FALSE(cookie_named(r, "kalvexcore-session"));
  auto claims = s.jwt->verify(fresh);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->user_id, "system_default_user");

  auto out = s.post("/logout", "", with_csrf(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"success":true,"message":"Logged out successfully"})");

  auto after = s.get("/api/auth/user", {"Authorization: Bearer " + token});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, error_body("Invalid or expired token", "UNAUTHORIZED"));
  auto refused = s.post("/api/auth/refresh", json{{"token", token}}.dump(), with_csrf());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, error_body("Invalid or expired token", "UNAUTHORIZED"));
  auto garbage = s.post("/api/auth/refresh", R"({"token":"not.a.token"})", with_csrf());
  EXPECT_EQ(garbage.body, error_body("Invalid or expired token", "UNAUTHORIZED"));
}

TEST(SessionRoutes, StatusTellsWhetherSetupIsNeededAndWhetherTheCallerIsSignedIn) {
  AuthServer s;
  auto fresh = s.get("/api/auth/status");
  EXPECT_EQ(fresh.body, R"({"success":true,"needs_setup":true,"user_count":1,"is_authenticated":false})");

  s.set_admin_password("correct-horse");
  const std::string token = login(s, "correct-horse");
  EXPECT_EQ(s.get("/api/auth/status", {"Authorization: Bearer " + token}).body,
            R"({"success":true,"needs_setup":false,"user_count":1,"is_authenticated":true})");

  // An expired token is "not signed in", not an error.
  const std::string expired = jwt::encode_hs256(
      R"({"user_id":"system_default_user","username":"admin","iat":1000,"exp":2000,"iss":"kalvexcore","aud":"kalvexcore-webui"})",
      "test-signing-secret");
  auto r = s.get("/api/auth/status", {"Cookie: kalvexcore-session=" + expired});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r)["is_authenticated"], false);
}

TEST(SessionRoutes, RealtimeTokenIsThePresentedTokenBearerFirst) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  const std::string token = login(s, "correct-horse");
  const std::string other = *s.jwt->sign("system_default_user", "someone-else");

  auto by_cookie = s.get("/api/ws-token", {"Cookie: kalvexcore-session=" + token});
  EXPECT_EQ(by_cookie.body, R"({"success":true,"ws_token":")" + token + R"(","expires_in":2592000000})");
  auto both = s.get("/api/ws-token", {"Authorization: Bearer " + other, "Cookie: kalvexcore-session=" + token});
  EXPECT_EQ(body_json(both)["ws_token"], other);
  EXPECT_EQ(s.get("/api/ws-token").status, 401);
}

TEST(SessionRoutes, AuthenticationLayerSeesDeletedAndRenamedAccounts) {
  AuthServer s;
  auto created = s.await(s.users->create_user("temp-user", ""));
  ASSERT_TRUE(created);
  const std::string token = *s.jwt->sign(created->id, "temp-user");

  ASSERT_TRUE(s.await(s.users->update_username(created->id, "renamed-user")));
  auto me = s.get("/api/sample/whoami", {"Authorization: Bearer " + token});
  EXPECT_EQ(body_json(me)["username"], "renamed-user") << "the current name, not the claim's";

  auto raw = db::testing::raw_connection(s.dir() / "kalvex-backend.db");
  db::testing::exec(*raw, "DELETE FROM users WHERE id = '" + created->id + "'");
  auto gone = s.get("/api/sample/whoami", {"Authorization: Bearer " + token});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, error_body("Invalid authentication subject", "UNAUTHORIZED"));
  EXPECT_EQ(s.get("/api/sample/whoami").body, error_body("Authentication required", "UNAUTHORIZED"));
}

// A key derived from the signing secret, as a start-up derives it (the real
// label belongs to the application's configuration).
StorageKey derive(const std::string& secret) {
  const std::string input = "stored-secret-key-label-26" + secret;
  StorageKey key{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

TEST(SessionRoutes, PasswordChangeEndsEverySessionAndStoredSecretsStillDecryptAfterARestart) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  ASSERT_TRUE(s.await(s.users->update_jwt_secret("system_default_user", "first-secret")));
  // First start: the key is fixed from the secret in force, and a provider
  // key is stored under it.
  auto key = load_or_create_storage_key(s.dir().path(), derive("first-secret"));
  ASSERT_TRUE(key) << key.error();
  auto stored = crypto::encrypt_string("sk-provider-key", *key);
  ASSERT_TRUE(stored);

  const std::string token = login(s, "correct-horse");
  const std::string body = R"({"current_password":"correct-horse","new_password":"battery-staple"})";
  auto wrong = s.post("/api/auth/change-password", R"({"current_password":"nope-nope","new_password":"battery-staple"})",
                      with_csrf(token));
  EXPECT_EQ(wrong.body, error_body("Current password is incorrect", "UNAUTHORIZED"));
  auto weak = s.post("/api/auth/change-password", R"({"current_password":"correct-horse","new_password":"short"})",
                     with_csrf(token));
  EXPECT_EQ(weak.body, error_body("Password must be at least 8 characters", "BAD_REQUEST"));

  auto r = s.post("/api/auth/change-password", body, with_csrf(token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"Password changed successfully"})");
  EXPECT_EQ(s.get("/api/auth/user", {"Authorization: Bearer " + token}).status, 401) << "the caller's own token too";
  EXPECT_EQ(s.post("/login", R"({"username":"admin","password":"correct-horse"})").status, 401);
  EXPECT_EQ(s.post("/login", R"({"username":"admin","password":"battery-staple"})").status, 200);

  // The rotated secret is what the next start reads; the key does not follow it.
  auto row = s.await(s.users->get_system_user());
  ASSERT_TRUE(row && *row && (*row)->jwt_secret);
  EXPECT_NE(*(*row)->jwt_secret, "first-secret");
  EXPECT_EQ((*row)->jwt_secret->size(), 88u);
  auto after_restart = load_or_create_storage_key(s.dir().path(), derive(*(*row)->jwt_secret));
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(crypto::decrypt_string(*stored, *after_restart), "sk-provider-key");
}

TEST(SessionRoutes, APasswordChangeByAnotherAccountLeavesTheRotatedSecretWhereTheNextStartReadsIt) {
  AuthServer s;
  s.set_admin_password("correct-horse");
  ASSERT_TRUE(s.await(s.users->update_jwt_secret("system_default_user", "first-secret")));
  auto other = s.await(s.users->create_user("operator", testing::quick_hash("operator-pass")));
  ASSERT_TRUE(other) << other.error().message();
  auto signed_in = s.post("/login", R"({"username":"operator","password":"operator-pass"})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string token = body_json(signed_in)["token"].get<std::string>();

  auto r = s.post("/api/auth/change-password", R"({"current_password":"operator-pass","new_password":"battery-staple"})",
                  with_csrf(token));
  ASSERT_EQ(r.status, 200) << r.body;
  auto system = s.await(s.users->get_system_user());
  auto account = s.await(s.users->find_by_id(other->id));
  ASSERT_TRUE(system && *system && (*system)->jwt_secret);
  ASSERT_TRUE(account && *account && (*account)->jwt_secret);
  EXPECT_NE(*(*system)->jwt_secret, "first-secret");
  EXPECT_EQ(*(*system)->jwt_secret, *(*account)->jwt_secret);
}

TEST(SessionRoutes, QrPageAndQrSignInOpenTheAdministratorSessionOnce) {
  AuthServer s;
  auto page = s.get("/qr-login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  for (const char* text : {"QR Login - Kalvex", "Processing login...", "Error: No token provided",
                           "/api/auth/qr-login", "Login successful! Redirecting...", "Login failed: ", "Unknown error"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;

  auto issued = s.qr->generate_with_expiry();
  ASSERT_TRUE(issued);
  const std::string body = json{{"qr_token", issued->first}}.dump();
  auto first = s.post("/api/auth/qr-login", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_json(first)["user"], (json{{"id", "system_default_user"}, {"username", "admin"}}));
  EXPECT_TRUE(cookie_named(first, "kalvexcore-session"));
  auto second = s.post("/api/auth/qr-login", body);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, error_body("QR token already used", "UNAUTHORIZED"));
  EXPECT_EQ(s.post("/api/auth/qr-login", R"({"qr_token":"never-issued"})").body,
            error_body("Invalid QR token", "UNAUTHORIZED"));
  EXPECT_EQ(s.post("/qr-login", "{}").status, 405);
  EXPECT_EQ(s.get("/login").status, 405);
}

TEST(SessionRoutes, QrSignInWithoutAnAdministratorAccountIsAServerError) {
  AuthServer s;
  auto raw = db::testing::raw_connection(s.dir() / "kalvex-backend.db");
  db::testing::exec(*raw, "DELETE FROM users");
  auto issued = s.qr->generate_with_expiry();
  auto r = s.post("/api/auth/qr-login", json{{"qr_token", issued->first}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error.", "INTERNAL_ERROR"));
}

}  // namespace
}  // namespace kalvex::auth
