#pragma once
// Single sign-on: a token of the hosted account service is checked by that
// service, which names the user it belongs to.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kalvex::auth {

struct SsoError {
  enum class Kind : std::uint8_t { InvalidToken, Upstream, Rejected };
  Kind kind = Kind::Upstream;
  std::uint16_t status = 0;  // Rejected: 401, 402 or 403
  std::string message;

  friend bool operator==(const SsoError&, const SsoError&) = default;
};

class SsoVerifier {
 public:
  virtual ~SsoVerifier() = default;
  // The account service's user id, or why not.
  virtual boost::asio::awaitable<std::expected<std::string, SsoError>> verify(std::string jwt,
                                                                             std::string device_id) = 0;
};

// POST {base}/ras/verify-sso with {"device_id", "jwt"}; no retries, no cache.
class HttpSsoVerifier final : public SsoVerifier {
 public:
  // Trailing "/" of the base URL are removed.
  explicit HttpSsoVerifier(std::string_view base_url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  boost::asio::awaitable<std::expected<std::string, SsoError>> verify(std::string jwt,
                                                                     std::string device_id) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

// "401 Unauthorized", "500 Internal Server Error", or the bare code when the
// status has no standard reason phrase.
std::string status_line_text(std::uint16_t status);

}  // namespace kalvex::auth
