#pragma once
// Body of the Bedrock connection test (POST /api/bedrock/test-connection).
#include "api-types/provider.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

struct TestBedrockConnectionRequest {
  BedrockConfig bedrock_config;
  friend bool operator==(const TestBedrockConnectionRequest&, const TestBedrockConnectionRequest&) = default;
};
KALVEX_RECORD(TestBedrockConnectionRequest);

}  // namespace kalvex::api
