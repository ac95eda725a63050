#include "kalvexcore-system/bedrock_probe.hpp"

#include "api-types/connection_test.hpp"
#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_system::bedrock_probe {

namespace {
constexpr std::string_view kProbeTarget = "kalvexcore_system::bedrock_probe";
}  // namespace

std::expected<void, SystemError> validate_bedrock_config(const kalvex::api::BedrockConfig& c) {
  const auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (c.region.empty()) return std::unexpected(SystemError::bad_request("region is required"));
  if (c.auth_method == kalvex::api::BedrockAuthMethod::Profile) {
    if (missing(c.profile)) return std::unexpected(SystemError::bad_request("profile is required for profile auth method"));
    return {};
  }
  if (missing(c.access_key_id))
    return std::unexpected(SystemError::bad_request("accessKeyId is required for accessKey auth method"));
  if (missing(c.secret_access_key))
    return std::unexpected(SystemError::bad_request("secretAccessKey is required for accessKey auth method"));
  return {};
}

kalvex_providers::BedrockControlSettings build_aws_config(const kalvex::api::BedrockConfig& c,
                                                          const ConnectionTestSettings& settings) {
  kalvex_providers::BedrockControlSettings out;
  out.region = c.region;
  if (c.auth_method == kalvex::api::BedrockAuthMethod::Profile) {
    out.credentials = kalvex_providers::AwsProfile{c.profile.value_or("")};
  } else {
    out.credentials = kalvex_providers::AwsStaticCredentials{c.access_key_id.value_or(""),
                                                             c.secret_access_key.value_or(""), std::nullopt};
  }
  out.endpoint = settings.endpoint;
  out.timeout = std::max(settings.timeout, std::chrono::milliseconds(1));
  out.http = settings.http;
  return out;
}

auto ConnectionTestService::test_bedrock_connection(kalvex::api::BedrockConfig config) const
    -> boost::asio::awaitable<std::expected<void, SystemError>> {
  if (auto valid = validate_bedrock_config(config); !valid) co_return std::unexpected(std::move(valid.error()));
  auto found = co_await kalvex_providers::get_foundation_model(build_aws_config(config, settings_), std::string(kTestModel));
  if (!found) {
    // Only the kind of failure: the service's own text stays out of the
    // answer and the log.
    const std::string kind(found.error().short_text());
    kalvex::log::warn(kProbeTarget, "Bedrock connection test failed", {{"error", kind}});
    co_return std::unexpected(SystemError::unprocessable("Bedrock credentials invalid: " + kind));
  }
  kalvex::log::info(kProbeTarget, "Bedrock connection test passed");
  co_return std::expected<void, SystemError>{};
}

namespace routes {
namespace {

boost::asio::awaitable<kalvex::http::Response> test_bedrock(ConnectionTestRouterState& st, kalvex::http::Request& req) {
  using kalvex::http::Response;
  auto user = kalvex::http::extension<kalvex::auth::CurrentUser>(req);
  if (!user) co_return std::move(user.error());
  auto body = kalvex::http::record_body<kalvex::api::TestBedrockConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto tested = co_await st.service.test_bedrock_connection(std::move(body->bedrock_config));
  if (!tested) co_return Response::from(tested.error().to_api_error().into_response());
  co_return Response::from(kalvex::api::ApiResponse<>::message_only("Connection successful").into_response());
}

}  // namespace

kalvex::http::RouteGroup connection_test_routes(std::shared_ptr<ConnectionTestRouterState> state) {
  kalvex::http::RouteGroup g;
  g.post("/api/bedrock/test-connection", kalvex::http::with_state(std::move(state), test_bedrock));
  return g;
}

}  // namespace routes
}  // namespace kalvexcore_system::bedrock_probe
