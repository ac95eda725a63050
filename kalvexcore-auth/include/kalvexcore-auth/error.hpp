#pragma once
// AuthError: the error of the whole auth library, and its fixed conversion
// into the HTTP error.
#include <cstdint>
#include <string>

#include "kalvexcore-common/error.hpp"

namespace kalvex::auth {

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    InvalidCredentials,
    PasswordValidation,
    UsernameValidation,
    TokenExpired,
    TokenInvalid,
    TokenBlacklisted,
    RateLimitExceeded,
    PasswordHash,
  };

  static AuthError invalid_credentials() { return AuthError(Kind::InvalidCredentials, {}); }
  static AuthError password_validation(std::string text) { return AuthError(Kind::PasswordValidation, std::move(text)); }
  static AuthError username_validation(std::string text) { return AuthError(Kind::UsernameValidation, std::move(text)); }
  static AuthError token_expired() { return AuthError(Kind::TokenExpired, {}); }
  static AuthError token_invalid(std::string text) { return AuthError(Kind::TokenInvalid, std::move(text)); }
  static AuthError token_blacklisted() { return AuthError(Kind::TokenBlacklisted, {}); }
  static AuthError rate_limit_exceeded() { return AuthError(Kind::RateLimitExceeded, {}); }
  static AuthError password_hash(std::string text) { return AuthError(Kind::PasswordHash, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text carried by the kinds that have one; empty otherwise.
  const std::string& text() const { return text_; }
  // "Invalid credentials", "Token invalid: {text}", ...
  std::string to_string() const;
  // 401/400/429/500 with the message the client may see.
  ApiError to_api_error() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace kalvex::auth
