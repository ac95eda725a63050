#include "kalvexcore-auth/error.hpp"

namespace kalvex::auth {

std::string AuthError::to_string() const {
  switch (kind_) {
    case Kind::InvalidCredentials: return "Invalid credentials";
    case Kind::PasswordValidation: return "Password validation failed: " + text_;
    case Kind::UsernameValidation: return "Username validation failed: " + text_;
    case Kind::TokenExpired: return "Token expired";
    case Kind::TokenInvalid: return "Token invalid: " + text_;
    case Kind::TokenBlacklisted: return "Token blacklisted";
    case Kind::RateLimitExceeded: return "Rate limit exceeded";
    case Kind::PasswordHash: return "Password hash error: " + text_;
  }
  return "Token invalid: " + text_;
}

ApiError AuthError::to_api_error() const {
  switch (kind_) {
    case Kind::InvalidCredentials: return ApiError::unauthorized("Invalid username or password");
    case Kind::PasswordValidation:
    case Kind::UsernameValidation: return ApiError::bad_request(text_);
    case Kind::TokenExpired: return ApiError::unauthorized("Token expired");
    case Kind::TokenInvalid: return ApiError::unauthorized(text_);
    case Kind::TokenBlacklisted: return ApiError::unauthorized("Token has been revoked");
    case Kind::RateLimitExceeded: return ApiError::rate_limited();
    case Kind::PasswordHash: return ApiError::internal("Password hash error: " + text_);
  }
  return ApiError::unauthorized(text_);
}

}  // namespace kalvex::auth
