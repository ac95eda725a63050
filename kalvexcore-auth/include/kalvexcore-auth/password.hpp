#pragma once
// Passwords are kept only as bcrypt hashes ($2b$, cost 12, fresh 16-byte
// salt), made and checked with libxcrypt. Hashing and checking are CPU-heavy:
// callers run them on the blocking pool; verify_password_timed does so itself
// and never answers in less than 50 ms. Only the first 72 bytes of a password
// count, as bcrypt does.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore-auth/error.hpp"

namespace kalvex::auth {

inline constexpr unsigned kBcryptCost = 12;
inline constexpr std::chrono::milliseconds kMinVerifyTime{50};

std::expected<std::string, AuthError> hash_password(std::string_view password);
// False on a mismatch; PasswordHash when `hash` is not a bcrypt string.
std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view hash);
// verify_password on the blocking pool, stretched to at least 50 ms by a timer.
boost::asio::awaitable<std::expected<bool, AuthError>> verify_password_timed(std::string password, std::string hash);

// The bcrypt hash of a fixed constant, computed once on first use: what a
// sign-in checks against when it has no real hash, so that it costs the same.
const std::string& dummy_hash();

// `length` characters (at least 4) of upper, lower, digits and "!@#$%^&*",
// with at least one of each, shuffled. Fails only without OS randomness.
std::expected<std::string, std::string> generate_strong_password(std::size_t length);

std::expected<void, AuthError> validate_password(std::string_view password);
std::expected<void, AuthError> validate_username(std::string_view username);

}  // namespace kalvex::auth
