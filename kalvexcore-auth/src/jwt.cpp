#include "kalvexcore-auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::auth {

KALVEX_RECORD_FIELDS(TokenPayload) {
  f.field(&R::user_id, "user_id");
  f.field(&R::username, "username");
  f.field(&R::iat, "iat");
  f.field(&R::exp, "exp");
  f.field(&R::iss, "iss");
  f.field(&R::aud, "aud");
}

namespace {

constexpr std::string_view kJwtTarget = "kalvexcore::auth::jwt";
// {"typ":"JWT","alg":"HS256"}, the only header this server writes.
constexpr std::string_view kHeaderB64 = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

struct JwtHeader {
  std::optional<std::string> typ;
  std::string alg;
};
KALVEX_RECORD(JwtHeader);
KALVEX_RECORD_FIELDS(JwtHeader) {
  f.field(&R::typ, "typ");
  f.field(&R::alg, "alg");
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) { return base64::encode_url(bytes); }
std::string b64url_encode(std::string_view text) { return base64::encode_url(text); }
std::expected<std::string, std::string> b64url_decode(std::string_view text) { return base64::decode_url(text); }

std::string hmac_sha256_b64url(std::string_view secret, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return b64url_encode(std::span<const std::uint8_t>(mac, len));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace jwt {

std::string token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

std::string encode_hs256(std::string_view claims_json, std::string_view secret) {
  std::string message(kHeaderB64);
  message += '.';
  message += b64url_encode(claims_json);
  std::string signature = hmac_sha256_b64url(secret, message);
  message += '.';
  message += signature;
  return message;
}

std::expected<std::string, std::string> generate_secret() {
  std::vector<std::uint8_t> bytes(64);
  if (auto ok = os_random(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return base64::encode(bytes);
}

std::expected<ResolvedSecret, std::string> resolve_jwt_secret(std::optional<std::string_view> env_secret,
                                                             std::optional<std::string_view> stored_secret) {
  if (env_secret && !env_secret->empty()) return ResolvedSecret{std::string(*env_secret), false};
  if (stored_secret && !stored_secret->empty()) return ResolvedSecret{std::string(*stored_secret), false};
  auto secret = generate_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  return ResolvedSecret{std::move(*secret), true};
}

}  // namespace jwt

JwtService::JwtService(std::string secret, Clock clock) : clock_(std::move(clock)), secret_(std::move(secret)) {
  if (!clock_) clock_ = system_seconds;
}

std::int64_t JwtService::now() const { return clock_(); }

std::expected<std::string, AuthError> JwtService::sign(std::string_view user_id, std::string_view username) const {
  const std::int64_t t = now();
  if (t < 0) return std::unexpected(AuthError::token_invalid("System clock error: time is before the Unix epoch"));
  TokenPayload claims{std::string(user_id), std::string(username), static_cast<std::uint64_t>(t),
                      static_cast<std::uint64_t>(t) + kTokenLifetimeSecs, std::string(kTokenIssuer),
                      std::string(kTokenAudience)};
  const std::string claims_json = to_json_text(claims);
  std::shared_lock lock(secret_mu_);
  return jwt::encode_hs256(claims_json, secret_);
}

std::expected<TokenPayload, AuthError> JwtService::decode(std::string_view token, bool check_expiry) const {
  auto invalid = [](std::string why) { return std::unexpected(AuthError::token_invalid("JWT verification failed: " + why)); };
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return invalid("InvalidToken");
  const std::string_view signature = token.substr(last_dot + 1);
  const std::string_view message = token.substr(0, last_dot);
  const auto first_dot = message.rfind('.');
  if (first_dot == std::string_view::npos) return invalid("InvalidToken");
  const std::string_view header_b64 = message.substr(0, first_dot);
  const std::string_view claims_b64 = message.substr(first_dot + 1);

  auto header_text = b64url_decode(header_b64);
  if (!header_text) return invalid("Base64 error in the header: " + header_text.error());
  auto header = from_json_text<JwtHeader>(*header_text);
  if (!header) return invalid("JSON error in the header: " + header.error().to_string());
  if (header->alg != "HS256") return invalid("InvalidAlgorithm");
  {
    std::shared_lock lock(secret_mu_);
    if (!constant_time_equal(signature, hmac_sha256_b64url(secret_, message))) return invalid("InvalidSignature");
  }
  auto claims_text = b64url_decode(claims_b64);
  if (!claims_text) return invalid("Base64 error in the claims: " + claims_text.error());
  auto claims = from_json_text<TokenPayload>(*claims_text);
  if (!claims) return invalid("JSON error in the claims: " + claims.error().to_string());
  if (check_expiry) {
    const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(now(), 0));
    if (t > kTokenLeewaySecs && claims->exp < t - kTokenLeewaySecs) return std::unexpected(AuthError::token_expired());
  }
  if (claims->iss != kTokenIssuer) return invalid("InvalidIssuer");
  if (claims->aud != kTokenAudience) return invalid("InvalidAudience");
  return std::move(*claims);
}

std::expected<TokenPayload, AuthError> JwtService::verify(std::string_view token) const {
  if (revoked_.contains(jwt::token_hash(token))) return std::unexpected(AuthError::token_blacklisted());
  return decode(token, true);
}

void JwtService::blacklist_token(std::string_view token) {
  const std::int64_t t = std::max<std::int64_t>(now(), 0);
  std::uint64_t keep_until = static_cast<std::uint64_t>(t) + kTokenLifetimeSecs;
  if (auto claims = decode(token, false)) {
    // A token already past its expiry is kept at least one leeway longer,
    // so that it reads as revoked rather than expired for a while.
    keep_until = std::max(claims->exp, static_cast<std::uint64_t>(t));
  }
  revoked_.insert_or_assign(jwt::token_hash(token), keep_until);
  if (t >= next_purge_.load(std::memory_order_relaxed)) {
    next_purge_.store(t + 60, std::memory_order_relaxed);
    purge_expired_revocations();
  }
}

std::size_t JwtService::purge_expired_revocations() {
  const std::int64_t t = now();
  // An entry matters while its token could still pass the expiry check.
  return revoked_.erase_if([&](const std::string&, std::uint64_t keep_until) {
    return t > 0 && keep_until < static_cast<std::uint64_t>(t) && static_cast<std::uint64_t>(t) - keep_until > kTokenLeewaySecs;
  });
}

std::expected<std::string, AuthError> JwtService::rotate_secret() {
  auto secret = jwt::generate_secret();
  if (!secret) return std::unexpected(AuthError::token_invalid(secret.error()));
  {
    std::unique_lock lock(secret_mu_);
    secret_ = *secret;
    revoked_.clear();
  }
  log::info(kJwtTarget, "JWT secret rotated; all existing tokens invalidated");
  return std::move(*secret);
}

}  // namespace kalvex::auth
