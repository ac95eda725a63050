// Session tokens: signing, strict verification, revocation and rotation.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-common/base64.hpp"

namespace kalvex::auth {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

struct FakeClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow);
  JwtService::Clock fn() const {
    return [n = now] { return *n; };
  }
};

std::string claims(std::string_view user, std::uint64_t iat, std::uint64_t exp, std::string_view iss = "kalvexcore",
                   std::string_view aud = R"("kalvexcore-webui")") {
  return R"({"user_id":")" + std::string(user) + R"(","username":"u","iat":)" + std::to_string(iat) +
         R"(,"exp":)" + std::to_string(exp) + R"(,"iss":")" + std::string(iss) + R"(","aud":)" + std::string(aud) + "}";
}

std::string b64url(std::string_view text) {
  std::string s = base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

TEST(Jwt, SignedTokenHasTheStandardHeaderAndClaimsInOrder) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string token = *jwt.sign("user-1", "alice");
  const auto dot1 = token.find('.');
  const auto dot2 = token.find('.', dot1 + 1);
  auto decode = [](std::string_view part) {
    std::string s(part);
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    s.append((4 - s.size() % 4) % 4, '=');
    auto bytes = base64::decode(s).value();
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(decode(token.substr(0, dot1)), R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(decode(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"user_id":"user-1","username":"alice","iat":1700000000,"exp":1700086400,"iss":"kalvexcore","aud":"kalvexcore-webui"})");
  EXPECT_EQ(jwt.verify(token), (TokenPayload{"user-1", "alice", 1700000000, 1700086400, "kalvexcore", "kalvexcore-webui"}));
  EXPECT_EQ(*jwt.sign("user-1", "alice"), token) << "same user, same second: the same token";
}

// An HMAC written by another implementation (Python's standard library)
// agrees with ours in both directions.
TEST(Jwt, AgreesWithAnIndependentHmacSha256) {
  const std::string payload = claims("py", kNow, kNow + 86400);
  const std::string signing_input = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9." + b64url(payload);
  const std::string cmd =
      "python3 -c \"import hmac,hashlib,base64,sys; "
      "print(base64.urlsafe_b64encode(hmac.new(b'k3y', sys.argv[1].encode(), hashlib.sha256).digest()).decode().rstrip('='))\" '" +
      signing_input + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string python_signature(buf);
  while (!python_signature.empty() && python_signature.back() == '\n') python_signature.pop_back();
  EXPECT_EQ(jwt::encode_hs256(payload, "k3y"), signing_input + "." + python_signature);
  FakeClock clock;
  EXPECT_TRUE(JwtService("k3y", clock.fn()).verify(signing_input + "." + python_signature));
}

TEST(Jwt, ExpiryHasSixtySecondsOfLeeway) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string token = *jwt.sign("u", "u");
  *clock.now = kNow + 86400 + 60;
  EXPECT_TRUE(jwt.verify(token));
  *clock.now = kNow + 86400 + 61;
  EXPECT_EQ(jwt.verify(token), std::unexpected(AuthError::token_expired()));
}

TEST(Jwt, RefusesEveryTokenThatIsNotExactlyOurs) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string good = jwt::encode_hs256(claims("u", kNow, kNow + 100), "secret");
  const std::string body = good.substr(0, good.rfind('.'));
  struct Case {
    std::string name;
    std::string token;
  };
  const Case cases[] = {
      {"other secret", jwt::encode_hs256(claims("u", kNow, kNow + 100), "other")},
      {"tampered claims", b64url(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url(claims("admin", kNow, kNow + 100)) +
                              good.substr(good.rfind('.'))},
      {"audience as an array", jwt::encode_hs256(claims("u", kNow, kNow + 100, "kalvexcore", R"(["kalvexcore-webui"])"), "secret")},
      {"other issuer", jwt::encode_hs256(claims("u", kNow, kNow + 100, "someone"), "secret")},
      {"missing issuer", jwt::encode_hs256(R"({"user_id":"u","username":"u","iat":1,"exp":1800000000,"aud":"kalvexcore-webui"})", "secret")},
      {"exp as text", jwt::encode_hs256(R"({"user_id":"u","username":"u","iat":1,"exp":"1800000000","iss":"kalvexcore","aud":"kalvexcore-webui"})", "secret")},
      {"exp as a float", jwt::encode_hs256(R"({"user_id":"u","username":"u","iat":1,"exp":1800000000.0,"iss":"kalvexcore","aud":"kalvexcore-webui"})", "secret")},
      {"negative iat", jwt::encode_hs256(R"({"user_id":"u","username":"u","iat":-1,"exp":1800000000,"iss":"kalvexcore","aud":"kalvexcore-webui"})", "secret")},
      {"claim twice", jwt::encode_hs256(R"({"user_id":"u","user_id":"v","username":"u","iat":1,"exp":1800000000,"iss":"kalvexcore","aud":"kalvexcore-webui"})", "secret")},
      {"padded signature", good + "="},
      {"four parts", body + ".x" + good.substr(good.rfind('.'))},
      {"two parts", body},
      {"empty", ""},
      {"alg none", b64url(R"({"typ":"JWT","alg":"none"})") + body.substr(body.find('.')) + "."},
      {"alg HS384", b64url(R"({"alg":"HS384"})") + body.substr(body.find('.')) + good.substr(good.rfind('.'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwt.verify(c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::TokenInvalid) << r.error().to_string();
    EXPECT_TRUE(r.error().text().starts_with("JWT verification failed: ")) << r.error().text();
  }
  EXPECT_TRUE(jwt.verify(good));
}

TEST(Jwt, RevocationComesFirstAndCoversEveryTextPresented) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string token = *jwt.sign("u", "u");
  const std::string twin = *jwt.sign("u", "u");
  jwt.blacklist_token(token);
  EXPECT_EQ(jwt.verify(twin), std::unexpected(AuthError::token_blacklisted()));

  const std::string forged = jwt::encode_hs256(claims("u", kNow, kNow + 10), "wrong-secret");
  jwt.blacklist_token(forged);
  EXPECT_EQ(jwt.verify(forged), std::unexpected(AuthError::token_blacklisted()));
  jwt.blacklist_token("garbage");
  EXPECT_EQ(jwt.verify("garbage"), std::unexpected(AuthError::token_blacklisted()));

  const std::string old = jwt::encode_hs256(claims("u", kNow - 1000, kNow - 500), "secret");
  jwt.blacklist_token(old);
  EXPECT_EQ(jwt.verify(old), std::unexpected(AuthError::token_blacklisted())) << "expired and revoked reads as revoked";
}

TEST(Jwt, RevocationsOfTokensThatCanNoLongerVerifyAreDropped) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string a = *jwt.sign("a", "a");  // expires at kNow + 86400
  jwt.blacklist_token(a);
  *clock.now = kNow + 30;
  jwt.blacklist_token("garbage");  // kept a day from now: kNow + 30 + 86400
  EXPECT_EQ(jwt.revoked_count(), 2u);

  *clock.now = kNow + 86400 + 60;
  EXPECT_EQ(jwt.purge_expired_revocations(), 0u) << "still inside the leeway: the revocation matters";
  EXPECT_EQ(jwt.verify(a), std::unexpected(AuthError::token_blacklisted()));
  *clock.now = kNow + 86400 + 61;
  EXPECT_EQ(jwt.purge_expired_revocations(), 1u);
  EXPECT_EQ(jwt.verify(a), std::unexpected(AuthError::token_expired()));
  *clock.now = kNow + 30 + 86400 + 61;
  EXPECT_EQ(jwt.purge_expired_revocations(), 1u) << "the garbage entry too, once its day is over";
  EXPECT_EQ(jwt.revoked_count(), 0u);

  // Revoking sweeps by itself, at most once a minute.
  for (int i = 0; i < 100; ++i) jwt.blacklist_token("junk-" + std::to_string(i));
  *clock.now += 2 * 86400;
  jwt.blacklist_token("latest");
  EXPECT_EQ(jwt.revoked_count(), 1u);
}

TEST(Jwt, RotationInvalidatesEveryEarlierTokenAndClearsRevocations) {
  FakeClock clock;
  JwtService jwt("secret", clock.fn());
  const std::string before = *jwt.sign("u", "u");
  jwt.blacklist_token("garbage");
  auto secret = jwt.rotate_secret();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::regex_match(*secret, std::regex("[A-Za-z0-9+/]{86}==")));
  EXPECT_EQ(jwt.revoked_count(), 0u);
  EXPECT_EQ(jwt.verify(before).error().kind(), AuthError::Kind::TokenInvalid);
  EXPECT_TRUE(jwt.verify(*jwt.sign("u", "u")));
  // The HMAC key is the secret's text, not its Base64 decoding.
  EXPECT_TRUE(JwtService(*secret, clock.fn()).verify(*jwt.sign("u", "u")));
}

TEST(Jwt, SecretChoiceTreatsAnEmptyEnvironmentValueAsUnset) {
  auto env = jwt::resolve_jwt_secret("from-env", "stored");
  EXPECT_EQ(env->secret, "from-env");
  EXPECT_FALSE(env->generated);
  auto empty_env = jwt::resolve_jwt_secret("", "stored");
  EXPECT_EQ(empty_env->secret, "stored") << "an empty JWT_SECRET must never become the signing key";
  EXPECT_FALSE(empty_env->generated);
  for (auto stored : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto fresh = jwt::resolve_jwt_secret(std::string_view(""), stored);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->generated);
    EXPECT_EQ(fresh->secret.size(), 88u);
  }
  EXPECT_NE(jwt::resolve_jwt_secret(std::nullopt, std::nullopt)->secret,
            jwt::resolve_jwt_secret(std::nullopt, std::nullopt)->secret);
}

TEST(Jwt, TokenHashIsSha256InLowercaseHex) {
  EXPECT_EQ(jwt::token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(jwt::token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AuthErrorMapping, EachKindBecomesItsHttpError) {
  struct Case {
    AuthError error;
    std::uint16_t status;
    std::string public_message;
    std::string display;
  };
  const Case cases[] = {
      {AuthError::invalid_credentials(), 401, "Invalid username or password", "Invalid credentials"},
      {AuthError::password_validation("too short"), 400, "too short", "Password validation failed: too short"},
      {AuthError::username_validation("bad"), 400, "bad", "Username validation failed: bad"},
      {AuthError::token_expired(), 401, "Token expired", "Token expired"},
      {AuthError::token_invalid("Invalid QR token"), 401, "Invalid QR token", "Token invalid: Invalid QR token"},
      {AuthError::token_blacklisted(), 401, "Token has been revoked", "Token blacklisted"},
      {AuthError::rate_limit_exceeded(), 429, "Rate limited", "Rate limit exceeded"},
      {AuthError::password_hash("boom"), 500, "Internal server error.", "Password hash error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.to_api_error().status(), c.status);
    EXPECT_EQ(c.error.to_api_error().public_message(), c.public_message);
  }
  EXPECT_EQ(AuthError::password_hash("boom").to_api_error().message(), "Password hash error: boom");
}

}  // namespace
}  // namespace kalvex::auth
