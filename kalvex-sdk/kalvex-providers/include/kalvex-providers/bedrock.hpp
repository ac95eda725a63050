#pragma once
// Bedrock: AWS Signature Version 4 over OpenSSL, the credential sources
// (configured keys, a named profile, the default chain of environment and
// ~/.aws files) and Bedrock's error messages.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kalvex-config/tables.hpp"
#include "kalvex-providers/llm.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_providers {

struct AwsStaticCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  friend bool operator==(const AwsStaticCredentials&, const AwsStaticCredentials&) = default;
};
struct AwsProfile {
  std::string name;
  friend bool operator==(const AwsProfile&, const AwsProfile&) = default;
};
struct AwsDefaultChain {
  friend bool operator==(const AwsDefaultChain&, const AwsDefaultChain&) = default;
};
using AwsCredentials = std::variant<AwsStaticCredentials, AwsProfile, AwsDefaultChain>;

AwsCredentials credentials_from_config(const std::optional<kalvex_config::BedrockConfig>& config);

// Keys for one signature. Reads the environment (default chain only) and
// the shared credentials and config files: blocking, run it on the pool.
// Instance metadata and single sign-on are not consulted.
std::expected<AwsStaticCredentials, ProviderError> load_aws_credentials(const std::optional<std::string>& profile);

struct SigV4Request {
  std::string method;
  std::string host;   // with ":port" when not the scheme's default
  std::string path;   // as sent, not yet encoded
  std::string query;  // as sent, without "?"
  kalvexcore_runtime::http_client::HeaderList headers;  // signed besides host and x-amz-date
  std::string_view payload;
};

// The headers to add: x-amz-date, x-amz-security-token (with a session
// token) and authorization.
kalvexcore_runtime::http_client::HeaderList sigv4_sign(const SigV4Request& request, std::string_view service,
                                                       std::string_view region, std::chrono::system_clock::time_point now,
                                                       const AwsStaticCredentials& credentials);

// A request to an AWS endpoint ("scheme://host[:port][/base]"), signed for
// `service`: `path` (not yet encoded) goes after the endpoint's own path.
struct SignedAwsRequest {
  std::string url;
  kalvexcore_runtime::http_client::HeaderList headers;  // the given ones, then the signature's
};
SignedAwsRequest sign_endpoint_request(std::string_view endpoint, SigV4Request request, std::string_view service,
                                       std::string_view region, std::chrono::system_clock::time_point now,
                                       const AwsStaticCredentials& credentials);

// RFC 3986 percent-encoding: unreserved characters stay (and '/' when asked).
std::string aws_uri_encode(std::string_view text, bool keep_slash);

std::string format_bedrock_error(std::uint16_t status, std::string_view body);

// "https://bedrock-runtime.<region>.amazonaws.com" unless an endpoint is set.
std::string bedrock_endpoint(std::string_view region, const std::optional<std::string>& endpoint);

}  // namespace kalvex_providers
