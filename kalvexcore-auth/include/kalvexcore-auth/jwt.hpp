#pragma once
// Session tokens: HS256 JSON Web Tokens (compact form) signed with one
// server-wide secret, with a revocation list for sign-out and secret rotation
// for password changes.
//
// Verification is strict: exactly three base64url parts without padding, a
// header naming HS256, the signature, then all six claims with their types
// (aud a single string, iat and exp non-negative integers), expiry with a
// leeway of 60 s, issuer "kalvexcore" and audience "kalvexcore-webui".
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kalvexcore-auth/error.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/sharded_map.hpp"

namespace kalvex::auth {

inline constexpr std::string_view kTokenIssuer = "kalvexcore";
inline constexpr std::string_view kTokenAudience = "kalvexcore-webui";
inline constexpr std::uint64_t kTokenLifetimeSecs = 86400;
inline constexpr std::uint64_t kTokenLeewaySecs = 60;

struct TokenPayload {
  std::string user_id;
  std::string username;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::string iss;
  std::string aud;
  friend bool operator==(const TokenPayload&, const TokenPayload&) = default;
};
KALVEX_RECORD(TokenPayload);

namespace jwt {

// SHA-256 of the token text as 64 lowercase hex digits: the revocation key.
std::string token_hash(std::string_view token);

// header.claims.signature for the given claims JSON text, signed with the
// secret's bytes as they stand (a Base64-looking secret is not decoded).
std::string encode_hs256(std::string_view claims_json, std::string_view secret);

// A new server secret: 64 random bytes in padded standard Base64 (88 chars).
std::expected<std::string, std::string> generate_secret();

struct ResolvedSecret {
  std::string secret;
  bool generated = false;  // the caller stores it for the system user
};

// The environment secret when it is set to a non-empty value; else the stored
// secret when it is not empty; else a new one. An empty JWT_SECRET is treated
// as unset, never as the signing key.
std::expected<ResolvedSecret, std::string> resolve_jwt_secret(std::optional<std::string_view> env_secret,
                                                             std::optional<std::string_view> stored_secret);

}  // namespace jwt

class JwtService {
 public:
  // Seconds since the Unix epoch; negative when the clock reads before it.
  using Clock = std::function<std::int64_t()>;

  explicit JwtService(std::string secret, Clock clock = {});
  JwtService(const JwtService&) = delete;
  JwtService& operator=(const JwtService&) = delete;

  std::expected<std::string, AuthError> sign(std::string_view user_id, std::string_view username) const;
  std::expected<TokenPayload, AuthError> verify(std::string_view token) const;
  // Never fails; a token that does not decode is still recorded.
  void blacklist_token(std::string_view token);
  // Replaces the secret and empties the revocation list; every earlier token
  // is refused from now on. The caller stores the new secret.
  std::expected<std::string, AuthError> rotate_secret();

  // Drops revocations of tokens that can no longer verify anyway (expired
  // beyond the leeway). Runs by itself at most once a minute on revocation.
  std::size_t purge_expired_revocations();
  std::size_t revoked_count() const { return revoked_.size(); }

 private:
  std::int64_t now() const;
  std::expected<TokenPayload, AuthError> decode(std::string_view token, bool check_expiry) const;

  Clock clock_;
  mutable std::shared_mutex secret_mu_;
  std::string secret_;
  ShardedMap<std::string, std::uint64_t> revoked_;  // token hash -> keep until (seconds)
  std::atomic<std::int64_t> next_purge_{0};
};

}  // namespace kalvex::auth
