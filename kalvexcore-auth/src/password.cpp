#include "kalvexcore-auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::auth {

namespace net = boost::asio;

namespace {

constexpr std::string_view kPasswordTarget = "kalvexcore::auth::password";
// Built at run time from pieces so that the text is not one literal in the binary.
std::string dummy_password() { return std::string("kalvex-timing-") + "equaliser-" + "const"; }

constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// $2a$/$2b$/$2x$/$2y$, a two-digit cost from 4 to 31, then 53 characters of
// bcrypt's Base64 (22 of salt, 31 of digest): 60 in all.
bool is_bcrypt_hash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'x' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return h.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

// bcrypt reads the password as a C string: bytes after a NUL would silently
// not count, so such a password is refused rather than cut short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string errno_text(const char* what) {
  return std::string(what) + ": " + (errno ? std::strerror(errno) : "failed");
}

std::expected<std::string, AuthError> bcrypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return std::unexpected(AuthError::password_hash(errno_text("bcrypt")));
  return std::string(out);
}

}  // namespace

std::expected<std::string, AuthError> hash_password(std::string_view password) {
  if (has_nul(password)) return std::unexpected(AuthError::password_hash("password contains a NUL byte"));
  std::uint8_t salt[16];
  if (auto ok = os_random(salt); !ok) return std::unexpected(AuthError::password_hash(ok.error()));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                        sizeof setting))
    return std::unexpected(AuthError::password_hash(errno_text("bcrypt salt")));
  return bcrypt(password, setting);
}

std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view hash) {
  if (!is_bcrypt_hash(hash)) return std::unexpected(AuthError::password_hash("invalid bcrypt hash"));
  if (has_nul(password)) return false;
  const std::string setting(hash);
  auto computed = bcrypt(password, setting.c_str());
  if (!computed) return std::unexpected(std::move(computed.error()));
  return computed->size() == hash.size() && CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

namespace {
// The coroutine itself has internal linkage: its frame holds a lambda.
net::awaitable<std::expected<bool, AuthError>> timed_verify(std::string password, std::string hash) {
  const auto start = std::chrono::steady_clock::now();
  std::expected<bool, AuthError> result = false;
  try {
    result = co_await kalvex::blocking([&] { return verify_password(password, hash); });
  } catch (const std::exception& e) {
    co_return std::unexpected(AuthError::password_hash(std::string("Task join error: ") + e.what()));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed < kMinVerifyTime) {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(kMinVerifyTime - elapsed);
    co_await timer.async_wait(net::use_awaitable);
  }
  co_return result;
}
}  // namespace

net::awaitable<std::expected<bool, AuthError>> verify_password_timed(std::string password, std::string hash) {
  return timed_verify(std::move(password), std::move(hash));
}

const std::string& dummy_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = hash_password(dummy_password());
    if (!h) {
      log::error(kPasswordTarget, "bcrypt hash of constant input must succeed", {{"error", h.error().to_string()}});
      std::abort();
    }
    hash = std::move(*h);
  });
  return hash;
}

std::expected<std::string, std::string> generate_strong_password(std::size_t length) {
  static constexpr std::string_view kAll = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
  const std::string_view upper = kAll.substr(0, 26);
  const std::string_view lower = kAll.substr(26, 26);
  const std::string_view digits = kAll.substr(52, 10);
  const std::string_view special = kAll.substr(62, 8);

  auto byte = [](std::uint8_t& b) { return os_random(std::span(&b, 1)); };
  std::string out;
  std::uint8_t b = 0;
  for (std::string_view set : {upper, lower, digits}) {
    if (auto ok = byte(b); !ok) return std::unexpected(ok.error());
    out.push_back(set[b % set.size()]);
  }
  if (auto ok = byte(b); !ok) return std::unexpected(ok.error());
  out.push_back(special[b & 7]);
  while (out.size() < length) {
    if (auto ok = byte(b); !ok) return std::unexpected(ok.error());
    out.push_back(kAll[b % kAll.size()]);
  }
  std::vector<std::uint8_t> r(out.size());
  if (auto ok = os_random(r); !ok) return std::unexpected(ok.error());
  for (std::size_t i = out.size() - 1; i >= 1; --i) std::swap(out[i], out[r[i] % (i + 1)]);
  return out;
}

std::expected<void, AuthError> validate_password(std::string_view password) {
  if (password.size() < 8) return std::unexpected(AuthError::password_validation("Password must be at least 8 characters"));
  if (password.size() > 128)
    return std::unexpected(AuthError::password_validation("Password must not exceed 128 characters"));
  // The listed words are ASCII: only an ASCII text can lower-case to one of
  // them (no other character maps to an ASCII letter or digit, except the
  // Kelvin sign, which maps to 'k', a letter none of them holds).
  std::string lowered(password);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view common : {"password", "12345678", "123456789", "qwertyui", "abcdefgh"})
    if (lowered == common) return std::unexpected(AuthError::password_validation("Password is too common"));
  return {};
}

std::expected<void, AuthError> validate_username(std::string_view username) {
  if (username.size() < 3) return std::unexpected(AuthError::username_validation("Username must be at least 3 characters"));
  if (username.size() > 32)
    return std::unexpected(AuthError::username_validation("Username must not exceed 32 characters"));
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (char c : username)
    if (!allowed(c))
      return std::unexpected(
          AuthError::username_validation("Username may only contain letters, digits, underscores, and hyphens"));
  auto edge = [](char c) { return c == '-' || c == '_'; };
  if (edge(username.front()) || edge(username.back()))
    return std::unexpected(
        AuthError::username_validation("Username must not start or end with a hyphen or underscore"));
  return {};
}

}  // namespace kalvex::auth
