#pragma once
// The provider health check of the agent routes
// (POST /api/agents/provider-health-check): one model of one saved provider.
#include <cstdint>
#include <optional>
#include <string>

#include "api-types/provider.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Classified cause of a failed check.
enum class ProviderHealthCheckErrorKind {
  Timeout,
  InvalidAuthorizationHeader,
  Unauthorized,
  Forbidden,
  NotFound,
  InsufficientQuota,
  AwsCredentials,
  InvalidRequest,
  RateLimited,
  ConnectionError,
  ApiError,
  Unknown,
};
KALVEX_ENUM(ProviderHealthCheckErrorKind, "timeout", "invalid_authorization_header", "unauthorized", "forbidden",
            "not_found", "insufficient_quota", "aws_credentials", "invalid_request", "rate_limited",
            "connection_error", "api_error", "unknown");

struct ProviderHealthCheckRequest {
  std::string provider_id;
  std::string model;
  friend bool operator==(const ProviderHealthCheckRequest&, const ProviderHealthCheckRequest&) = default;
};
KALVEX_RECORD(ProviderHealthCheckRequest);

struct ProviderHealthCheckResponse {
  std::string provider_id;
  std::string platform;
  std::string model;
  HealthStatus status = HealthStatus::Unknown;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> message;
  std::optional<ProviderHealthCheckErrorKind> error_kind;
  std::optional<std::uint16_t> http_status;      // as returned by the vendor
  std::optional<std::string> timeout_stage;     // where the time limit struck
  friend bool operator==(const ProviderHealthCheckResponse&, const ProviderHealthCheckResponse&) = default;
};
KALVEX_RECORD(ProviderHealthCheckResponse);

}  // namespace kalvex::api
