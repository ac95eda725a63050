// The global guard layers through a real socket: CSRF, security headers, the
// local-mode request guard and the shared limiters of the auth group.
#include <gtest/gtest.h>

#include "auth_test_support.hpp"

namespace kalvex::auth {
namespace {

using namespace testing;

TEST(CsrfLayer, IssuesItsCookieOnceAndChecksStateChangingRequests) {
  AuthServer s;
  auto first = s.get("/health");
  auto cookie = cookie_named(first, "kalvexcore-csrf-token");
  ASSERT_TRUE(cookie);
  const std::string token = cookie->substr(22, 64);
  EXPECT_FALSE(cookie_named(s.get("/health", {"Cookie: kalvexcore-csrf-token=" + token}), "kalvexcore-csrf-token"));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool passes;
  };
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"no header, no cookie", {}, false},
      {"header only", {"x-csrf-token: " + token}, false},
      {"cookie only", {"Cookie: kalvexcore-csrf-token=" + token}, false},
      {"letter case differs", {"Cookie: kalvexcore-csrf-token=" + token, "x-csrf-token: " + upper}, false},
      {"empty cookie", {"Cookie: kalvexcore-csrf-token=", "x-csrf-token: "}, false},
      {"equal", {"Cookie: kalvexcore-csrf-token=" + token, "x-csrf-token: " + token}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.post("/api/sample/action", "{}", c.headers);
    if (c.passes) {
      // Past the CSRF layer the module's authentication answers.
      EXPECT_EQ(r.body, error_body("Authentication required", "UNAUTHORIZED"));
      EXPECT_FALSE(cookie_named(r, "kalvexcore-csrf-token")) << "the request carried its cookie";
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, error_body("CSRF token validation failed", "CSRF_INVALID"));
      EXPECT_TRUE(set_cookies(r).empty()) << "a refusal writes no cookie";
    }
  }
  // Reading methods pass unchecked, and so do the two sign-in paths.
  EXPECT_EQ(s.get("/api/sample/whoami").status, 401);
  EXPECT_NE(s.post("/login", R"({"username":"x","password":"y"})").status, 403);
  EXPECT_NE(s.post("/api/auth/qr-login", R"({"qr_token":"x"})").status, 403);
  EXPECT_EQ(s.post("/api/auth/refresh", R"({"token":"x"})").status, 403);
}

TEST(SecurityHeaders, FramingDependsOnThePathAndTheOtherHeadersAlwaysHold) {
  AuthServer s;
  struct Case {
    std::string path;
    std::optional<std::string> frame;
    std::optional<std::string> csp;
  };
  const Case cases[] = {
      {"/health", "DENY", std::nullopt},
      {"/no/such/route", "DENY", std::nullopt},
      {"/api/extensions/x/assets/icon.png", std::nullopt, std::nullopt},
      {"/api/ppt-proxy/9000/slide", "SAMEORIGIN", "frame-ancestors 'self'"},
      {"/api/ppt-proxy", "DENY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = s.get(c.path);
    EXPECT_EQ(r.header("x-frame-options"), c.frame);
    EXPECT_EQ(r.header("content-security-policy"), c.csp);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
  }
}

TEST(LocalRequestGuard, RefusesForeignWebOriginsAndForeignHostNames) {
  ServerOptions o;
  o.local_mode = true;
  AuthServer s(o);
  const std::string port = std::to_string(s.port());
  struct Case {
    std::vector<std::string> headers;
    bool allowed;
  };
  const Case cases[] = {
      {{}, true},
      // Any web page can send the opaque origin (a sandboxed frame, a data: document).
      {{"Origin: null"}, false},
      {{"Origin: NULL"}, false},
      {{"Origin: file://"}, true},
      {{"Origin: app://kalvex"}, true},
      {{"Origin: tauri://localhost"}, true},
      {{"Origin: http://localhost:5173"}, true},
      {{"Origin: http://127.0.0.1:" + port}, true},
      {{"Origin: http://[::1]:8080"}, true},
      {{"Origin: https://evil.example"}, false},
      {{"Origin: http://localhost.evil.example"}, false},
      {{"Origin: http://192.168.1.20:3000"}, false},
      {{"Origin: HTTPS://EVIL.EXAMPLE"}, false},
      {{"Origin: chrome-extension://abcdefghijklmnop"}, false},
      {{"Origin: moz-extension://0b5a6c1e-1f0a-4d0b-9c1d-3d2c1b0a9f8e"}, false},
      {{"Origin: safari-web-extension://abc"}, false},
      // Not an origin at all.
      {{"Origin: localhost"}, false},
      {{"Origin: ://x"}, false},
      {{"Origin: 1app://x"}, false},
      {{"Origin: http://localhost:5173", "Origin: https://evil.example"}, false},
      {{"Host: localhost:" + port}, true},
      {{"Host: 127.0.0.1:" + port}, true},
      {{"Host: evil.example"}, false},
      {{"Host: rebind.evil.example:" + port}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no extra header" : c.headers.front());
    // A state-changing request, since CSRF is off in local mode.
    auto r = s.post("/api/auth/internal/users/system_default_user/last-login", "", c.headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, error_body("Forbidden.", "FORBIDDEN"));
    }
  }
}

TEST(LocalRequestGuard, TheNullOriginPassesOnlyWhenThePolicyAdmitsIt) {
  EXPECT_FALSE(origin_allowed_in_local_mode("null"));
  EXPECT_TRUE(origin_allowed_in_local_mode("null", LocalOriginPolicy{.allow_null_origin = true}));
  // The setting admits the opaque origin only, nothing else that is refused.
  for (const char* refused : {"https://evil.example", "chrome-extension://abc", "nul", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(origin_allowed_in_local_mode(refused, LocalOriginPolicy{.allow_null_origin = true}));
  }
}

TEST(LocalRequestGuard, HostMatchesLoopbackTheBindHostOrTheConnectionAddress) {
  struct Case {
    std::string_view host, bind, local;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:3000", "0.0.0.0", "10.0.0.5", true},
      {"[::1]:3000", "127.0.0.1", "::1", true},
      {"192.168.1.5:3000", "192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "0.0.0.0", "192.168.1.5", true},
      // A bare IPv6 bind host is a whole address, not "host:port".
      {"[fd00::5]:3000", "fd00::5", "fd00::7", true},
      {"[FD00::5]:3000", "[fd00::5]", "fd00::7", true},
      {"[fd00::6]:3000", "fd00::5", "fd00::7", false},
      {"fd00:3000", "fd00::5", "fd00::7", false},
      // An empty name never matches, whatever the bind host reduces to.
      {"", "fd00::5", "fd00::7", false},
      {":3000", "::", "fd00::7", false},
      {"rebind.evil.example:3000", "0.0.0.0", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + std::string(c.bind));
    EXPECT_EQ(local_host_allowed(c.host, c.bind, c.local), c.allowed);
  }
}

TEST(LocalRequestGuard, OutsideLocalModeOriginsAreLeftToAuthentication) {
  AuthServer s;
  EXPECT_EQ(s.get("/health", {"Origin: https://evil.example"}).status, 200);
  EXPECT_EQ(s.get("/api/sample/whoami", {"Origin: https://evil.example"}).status, 401);
}

TEST(AuthGroupLimiters, ApiBudgetIsSharedByTheGroupAndForwardingHeadersDoNotReset) {
  AuthServer s;
  for (int i = 0; i < 60; ++i) {
    auto r = s.get("/api/auth/status", {"X-Forwarded-For: 10.0.0." + std::to_string(i)});
    ASSERT_EQ(r.status, 200) << i;
  }
  auto refused = s.post("/api/auth/refresh", R"({"token":"x"})", with_csrf());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, error_body("Rate limited", "RATE_LIMITED"));
  EXPECT_EQ(s.get("/api/auth/status", {"X-Real-IP: 10.1.1.1"}).status, 429);
  EXPECT_EQ(s.get("/qr-login").status, 200);
}

TEST(AuthGroupLimiters, ActionBudgetRefusesTheTwentyFirstRefresh) {
  AuthServer s;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.post("/api/auth/refresh", R"({"token":"x"})", with_csrf()).status, 401) << i;
  EXPECT_EQ(s.post("/api/auth/refresh", R"({"token":"x"})", with_csrf()).status, 429);
}

}  // namespace
}  // namespace kalvex::auth
