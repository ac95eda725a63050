#pragma once
// Vertex AI access tokens: application-default credentials (refresh token),
// a service-account key (an RS256-signed assertion), or the instance
// metadata server; one cache shared by every copy of a transport.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kalvex-providers/llm.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_providers {

struct VertexCredentials {
  enum class Kind { ApplicationDefault, Metadata, ServiceAccountFile };
  Kind kind = Kind::ApplicationDefault;
  std::string path;  // ServiceAccountFile
};

// Where Vertex AI and Google's token services live; tests point them at fakes.
struct VertexHosts {
  std::optional<std::string> endpoint;                           // default: https://<region>-aiplatform.googleapis.com
  std::string token_url = "https://oauth2.googleapis.com/token";  // refresh-token exchange
  std::string metadata_base = "http://metadata.google.internal";
  std::function<std::uint64_t()> clock_seconds;                 // default: the system clock
};

struct GoogleTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
};

class VertexTokenSource {
 public:
  VertexTokenSource(VertexCredentials credentials, VertexHosts hosts,
                    std::shared_ptr<const kalvexcore_runtime::http_client::AsyncHttpClient> client);

  // A cached token with more than 60 s left, else a fresh one (stored).
  boost::asio::awaitable<std::expected<std::string, ProviderError>> access_token() const;

  const VertexHosts& hosts() const { return *hosts_; }

 private:
  struct Cache {
    std::mutex mu;
    std::optional<std::pair<std::string, std::uint64_t>> token;  // access token, expires at
  };
  boost::asio::awaitable<std::expected<GoogleTokenResponse, ProviderError>> fetch() const;
  std::uint64_t now() const;

  VertexCredentials credentials_;
  std::shared_ptr<const VertexHosts> hosts_;
  std::shared_ptr<const kalvexcore_runtime::http_client::AsyncHttpClient> client_;
  std::shared_ptr<Cache> cache_;
};

std::expected<GoogleTokenResponse, std::string> parse_token_response(std::string_view body);
// The compact RS256 JSON Web Token of a service-account assertion.
std::expected<std::string, ProviderError> service_account_assertion(const std::string& client_email,
                                                                    const std::string& private_key_pem,
                                                                    const std::string& token_uri, std::uint64_t now);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kalvex_providers
