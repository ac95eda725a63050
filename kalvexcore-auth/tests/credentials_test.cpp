// Reading credentials from headers, the cookies, and the framing rules.
#include <gtest/gtest.h>

#include "kalvexcore-auth/credentials.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace kalvex::auth {
namespace {

http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (const auto& [n, v] : list) h.append(n, v);
  return h;
}

using Opt = std::optional<std::string>;

TEST(Credentials, BearerTokenNeedsTheExactSchemeAndSomethingAfterIt) {
  struct Case {
    std::string value;
    Opt token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer  two-spaces", " two-spaces"},
      {"Basic abc", std::nullopt},
      {"Bearer caf\xc3\xa9", std::nullopt},  // not header text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(extract::extract_bearer_token(headers({{"Authorization", c.value}})), c.token);
  }
  // Only the first Authorization header counts.
  EXPECT_EQ(extract::extract_bearer_token(headers({{"Authorization", "Basic x"}, {"Authorization", "Bearer y"}})),
            std::nullopt);
}

TEST(Credentials, CookieValueIsTheFirstNonEmptyOneOfTheFirstCookieHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Opt value;
  };
  const Case cases[] = {
      {{{"Cookie", "kalvexcore-session=abc"}}, "abc"},
      {{{"Cookie", "a=1; kalvexcore-session=; kalvexcore-session=second"}}, "second"},
      {{{"Cookie", "  kalvexcore-session  =  spaced  ; other=x"}}, "spaced"},
      {{{"Cookie", "noequals; kalvexcore-session=v"}}, "v"},
      {{{"Cookie", "Kalvexcore-Session=v"}}, std::nullopt},
      {{{"Cookie", "kalvexcore-session=%22quoted%22"}}, "%22quoted%22"},
      {{{"Cookie", "other=1"}, {"Cookie", "kalvexcore-session=late"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [n, v] : c.headers) h.append(n, v);
    EXPECT_EQ(extract::extract_cookie_value(h, "kalvexcore-session"), c.value) << c.headers[0].second;
  }
}

TEST(Credentials, TokenOrderIsBearerThenCookieThenTheFirstSubprotocolForUpgrades) {
  auto both = headers({{"Cookie", "kalvexcore-session=cookie"}, {"Authorization", "Bearer bearer"}});
  EXPECT_EQ(extract::extract_token_from_headers(both), "bearer");
  EXPECT_EQ(extract::extract_token_from_headers(headers({{"Cookie", "kalvexcore-session=cookie"}})), "cookie");
  EXPECT_EQ(extract::extract_token_from_headers(headers({{"Sec-WebSocket-Protocol", "tok"}})), std::nullopt);

  EXPECT_EQ(extract::extract_token_from_ws_headers(headers({{"Sec-WebSocket-Protocol", " tok , other"}})), "tok");
  EXPECT_EQ(extract::extract_token_from_ws_headers(headers({{"Sec-WebSocket-Protocol", ", other"}})), std::nullopt);
  EXPECT_EQ(extract::extract_token_from_ws_headers(
                headers({{"Sec-WebSocket-Protocol", "proto"}, {"Cookie", "kalvexcore-session=cookie"}})),
            "cookie");
}

TEST(Credentials, ForwardingHeadersAreReadForLogsButNeverKeyTheLimits) {
  EXPECT_EQ(extract::extract_client_ip_from_headers(headers({{"X-Forwarded-For", "1.2.3.4, 10.0.0.1"}})), "1.2.3.4");
  EXPECT_EQ(extract::extract_client_ip_from_headers(
                headers({{"X-Forwarded-For", ", 10.0.0.1"}, {"X-Real-IP", "5.6.7.8"}})),
            "5.6.7.8");
  EXPECT_EQ(extract::extract_client_ip_from_headers(headers({{"X-Real-IP", "not-an-ip"}})), "not-an-ip");
  EXPECT_EQ(extract::extract_client_ip_from_headers(headers({})), "unknown");

  http::Request req;
  req.remote.address = "127.0.0.1";
  req.headers.append("X-Forwarded-For", "9.9.9.9");
  EXPECT_EQ(client_address(req), "127.0.0.1");
}

TEST(Cookies, HttpsSettingAcceptsOneOrTheWordTrue) {
  for (const char* yes : {"1", "true", "TRUE", "TrUe"}) {
    const auto c = CookieConfig::from_https_value(yes);
    EXPECT_EQ(c.same_site, "Strict") << yes;
    EXPECT_TRUE(c.secure) << yes;
  }
  for (std::optional<std::string_view> no :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("0"),
        std::optional<std::string_view>("01"), std::optional<std::string_view>("1 "),
        std::optional<std::string_view>("yes"), std::optional<std::string_view>(" true")}) {
    const auto c = CookieConfig::from_https_value(no);
    EXPECT_EQ(c.same_site, "Lax") << no.value_or("(unset)");
    EXPECT_FALSE(c.secure) << no.value_or("(unset)");
  }
  const CookieConfig lax{"Lax", false};
  EXPECT_EQ(lax.build_session_cookie("t"), "kalvexcore-session=t; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_EQ(lax.build_clear_session_cookie(), "kalvexcore-session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(lax.build_csrf_cookie("c"), "kalvexcore-csrf-token=c; Path=/; SameSite=Lax; Max-Age=2592000");
  const CookieConfig strict{"Strict", true};
  EXPECT_EQ(strict.build_csrf_cookie("c"), "kalvexcore-csrf-token=c; Path=/; SameSite=Strict; Secure; Max-Age=2592000");
}

// The start-up line says which cookies are handed out; a value set but not understood is a warning, since
// whoever set it meant to secure them.
TEST(Cookies, ReadingTheHttpsSettingSaysWhetherCookiesAreSecure) {
  struct Case {
    std::optional<std::string> value;
    log::Level level;
    bool secure;
  };
  const Case cases[] = {
      {"1", log::Level::info, true},
      {"True", log::Level::info, true},
      {std::nullopt, log::Level::info, false},
      {"yes", log::Level::warn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testkit::ScopedEnv env("KALVEX_HTTPS", c.value);
    testkit::LogCapture logs;
    EXPECT_EQ(CookieConfig::from_env().secure, c.secure);
    const auto lines = logs.events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_NE(lines[0].message.find("KALVEX_HTTPS"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.secure ? "are Secure" : "not Secure"), std::string::npos) << lines[0].message;
  }
}

TEST(Framing, EmbeddingRulesFollowThePathSegments) {
  struct Case {
    std::string path;
    bool embed;
    bool same_origin;
  };
  const Case cases[] = {
      {"/api/extensions/x/assets/logo.png", true, false},
      {"//api/extensions/x/assets", true, false},
      {"/api/extensions//assets/a", true, false},
      {"/api/extensions/x", false, false},
      {"/api/extensions/x/asset/a", false, false},
      {"/api/ppt-proxy/8080/slide", false, true},
      {"/api/office-watch-proxy/1/", false, true},
      {"/api/ppt-proxy", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security::allows_embedding(c.path), c.embed) << c.path;
    EXPECT_EQ(security::allows_same_origin_embedding(c.path), c.same_origin) << c.path;
  }
}

TEST(Csrf, TokensAreSixtyFourFreshHexDigits) {
  auto a = csrf::generate_csrf_token();
  auto b = csrf::generate_csrf_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kalvex::auth
