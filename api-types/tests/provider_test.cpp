#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/connection_test.hpp"
#include "api-types/lifecycle.hpp"
#include "api-types/provider.hpp"
#include "record_checks.hpp"

namespace kalvex::api::provider_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;
using record_checks::expect_enum_texts;

TEST(ProviderRecords, EnumTexts) {
  expect_enum_texts<ProtocolType>({"openai", "anthropic", "gemini", "unknown"});
  expect_enum_texts<ModelType>({"text", "vision", "function_calling", "image_generation", "web_search", "reasoning",
                           "embedding", "rerank", "excludeFromPrimary"});
  expect_enum_texts<HealthStatus>({"unknown", "healthy", "unhealthy"});
  expect_enum_texts<BedrockAuthMethod>({"accessKey", "profile"});
  expect_enum_texts<SuggestionType>({"none", "check_key", "switch_platform"});
  expect_enum_texts<ProviderHealthCheckErrorKind>({"timeout", "invalid_authorization_header", "unauthorized",
                                              "forbidden", "not_found", "insufficient_quota", "aws_credentials",
                                              "invalid_request", "rate_limited", "connection_error", "api_error",
                                              "unknown"});
  for (const char* wrong : {"exclude_from_primary", "ExcludeFromPrimary", "Text", "text "}) {
    EXPECT_FALSE(enum_from_text<ModelType>(wrong)) << wrong;
  }
  for (const char* wrong : {"Profile", "access_key", "AccessKey"}) {
    EXPECT_FALSE(enum_from_text<BedrockAuthMethod>(wrong)) << wrong;
  }
}

TEST(ProviderRecords, CreateRequestDefaults) {
  auto r = from_json_text<CreateProviderRequest>(
      R"({"platform":"openai","name":"N","base_url":"https://x","api_key":"k"})");
  ASSERT_TRUE(r) << r.error().to_string();
  CreateProviderRequest expected;
  expected.platform = "openai";
  expected.name = "N";
  expected.base_url = "https://x";
  expected.api_key = "k";
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->is_full_url);

  struct Case {
    const char* body;
    Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","enabled":null})", Kind::WrongType, "$.enabled"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","models":null})", Kind::WrongType, "$.models"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","is_full_url":"true"})", Kind::WrongType,
       "$.is_full_url"},
      {R"({"platform":"p","name":"n","base_url":"u"})", Kind::MissingField, "$.api_key"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","capabilities":[{"type":"exclude_from_primary"}]})",
       Kind::InvalidValue, "$.capabilities[0].type"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","bedrock_config":{"auth_method":"profile"}})",
       Kind::MissingField, "$.bedrock_config.region"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","context_limit":1.5})", Kind::WrongType,
       "$.context_limit"},
      {R"({"platform":"p","name":"n","base_url":"u","api_key":"k","model_health":{"m":{"status":"ok"}}})",
       Kind::InvalidValue, "$.model_health.m.status"},
  };
  for (const auto& c : cases) {
    const auto e = read_failure<CreateProviderRequest>(c.body);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.path, c.path) << c.body;
  }
}

TEST(ProviderRecords, UpdateRequestChangesOnlyWhatIsGiven) {
  auto empty = from_json_text<UpdateProviderRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UpdateProviderRequest{});
  auto nulls = from_json_text<UpdateProviderRequest>(R"({"enabled":null,"models":null,"id":"ignored"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, UpdateProviderRequest{});

  auto some = from_json_text<UpdateProviderRequest>(
      R"({"enabled":false,"models":[],"capabilities":[{"type":"vision","is_user_selected":true}],"is_full_url":true})");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->enabled, false);
  EXPECT_EQ(some->models, std::vector<std::string>{});
  ASSERT_TRUE(some->capabilities);
  EXPECT_EQ(*some->capabilities, (std::vector<ModelCapability>{{ModelType::Vision, true}}));
  EXPECT_EQ(some->is_full_url, true);
  EXPECT_EQ(some->name, std::nullopt);
}

TEST(ProviderRecords, StoredColumnsRoundTrip) {
  // The capability list, the health map and the Bedrock settings are kept as
  // JSON text in the provider row and read back by the same readers.
  const std::vector<ModelCapability> caps{{ModelType::ExcludeFromPrimary, std::nullopt}, {ModelType::Text, false}};
  const std::string caps_text = to_json_text(caps);
  EXPECT_EQ(caps_text, R"([{"type":"excludeFromPrimary"},{"type":"text","is_user_selected":false}])");
  auto caps_back = from_json_text<std::vector<ModelCapability>>(caps_text);
  ASSERT_TRUE(caps_back);
  EXPECT_EQ(*caps_back, caps);

  const ModelHealthMap health{{"m1", {HealthStatus::Healthy, 10, 250, std::nullopt}},
                              {"m0", {HealthStatus::Unhealthy, std::nullopt, std::nullopt, "401"}}};
  const std::string health_text = to_json_text(health);
  EXPECT_EQ(health_text,
            R"({"m0":{"status":"unhealthy","error":"401"},"m1":{"status":"healthy","last_check":10,"latency":250}})");
  auto health_back = from_json_text<ModelHealthMap>(health_text);
  ASSERT_TRUE(health_back);
  EXPECT_EQ(*health_back, health);

  auto profile = from_json_text<BedrockConfig>(R"({"region":"us-east-1","auth_method":"profile","profile":"dev"})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->auth_method, BedrockAuthMethod::Profile);
  EXPECT_EQ(to_json_text(*profile), R"({"auth_method":"profile","region":"us-east-1","profile":"dev"})");
  EXPECT_EQ(read_failure<BedrockConfig>(R"({"auth_method":"Profile","region":"r"})").kind, Kind::InvalidValue);
  EXPECT_EQ(read_failure<BedrockConfig>(R"({"auth_method":"accessKey"})").path, "$.region");
  EXPECT_EQ(read_failure<ModelCapability>(R"({"is_user_selected":true})").path, "$.type");
  EXPECT_EQ(read_failure<ModelCapability>(R"({"type":"text","type":"vision"})").kind, Kind::DuplicateKey);
}

TEST(ProviderRecords, ProviderResponseText) {
  ProviderResponse p;
  p.id = "id";
  p.platform = "anthropic";
  p.name = "A";
  p.base_url = "https://a";
  p.api_key = "sk";
  p.created_at = 1;
  p.updated_at = 2;
  EXPECT_EQ(to_json_text(p),
            R"({"id":"id","platform":"anthropic","name":"A","base_url":"https://a","api_key":"sk","models":[],)"
            R"("enabled":true,"capabilities":[],"is_full_url":false,"created_at":1,"updated_at":2})");

  p.models = {"m"};
  p.context_limit = 200000;
  p.model_protocols = ModelProtocolMap{};
  p.model_enabled = ModelEnabledMap{};
  p.model_health = ModelHealthMap{{"m", {}}};
  p.bedrock_config = BedrockConfig{BedrockAuthMethod::AccessKey, "eu", "AK", "SK", std::nullopt};
  EXPECT_EQ(to_json_text(p),
            R"({"id":"id","platform":"anthropic","name":"A","base_url":"https://a","api_key":"sk","models":["m"],)"
            R"("enabled":true,"capabilities":[],"context_limit":200000,"model_protocols":{},"model_enabled":{},)"
            R"("model_health":{"m":{"status":"unknown"}},"bedrock_config":{"auth_method":"accessKey","region":"eu",)"
            R"("access_key_id":"AK","secret_access_key":"SK"},"is_full_url":false,"created_at":1,"updated_at":2})");
}

TEST(ProviderRecords, ModelListing) {
  auto plain = from_json_text<FetchModelsRequest>("{}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->try_fix);
  EXPECT_EQ(read_failure<FetchModelsRequest>(R"({"try_fix":null})").kind, Kind::WrongType);

  auto anon = from_json_text<FetchModelsAnonymousRequest>(
      R"({"platform":"bedrock","base_url":"","api_key":"","bedrock_config":null,"try_fix":true})");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->bedrock_config, std::nullopt);
  EXPECT_TRUE(anon->try_fix);

  FetchModelsResponse r{{{"gpt-4o", std::nullopt}, {"claude", "Claude"}}, std::nullopt};
  EXPECT_EQ(to_json_text(r), R"({"models":["gpt-4o",{"id":"claude","name":"Claude"}]})");
  r.fixed_base_url = "https://x/v1";
  EXPECT_EQ(dump_json(to_json_value(r)),
            R"({"fixed_base_url":"https://x/v1","models":["gpt-4o",{"id":"claude","name":"Claude"}]})");
  auto back = from_json_text<FetchModelsResponse>(to_json_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(ProviderRecords, ProtocolDetection) {
  auto r = from_json_text<DetectProtocolRequest>(
      R"({"base_url":"u","api_key":"k1\nk2","timeout":5000,"preferred_protocol":"anthropic"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timeout, 5000u);
  EXPECT_FALSE(r->test_all_keys);
  EXPECT_EQ(r->preferred_protocol, ProtocolType::Anthropic);
  for (const char* body : {R"({"base_url":"u","api_key":"k","preferred_protocol":"OPENAI"})",
                           R"({"base_url":"u","api_key":"k","timeout":-1})",
                           R"({"base_url":"u","api_key":"k","timeout":3.0})",
                           R"({"base_url":"u","api_key":"k","timeout":"20"})"}) {
    EXPECT_FALSE(from_json_text<DetectProtocolRequest>(body)) << body;
  }

  ProtocolDetectionResponse d;
  d.protocol = ProtocolType::OpenAi;
  d.confidence = 255;
  EXPECT_EQ(to_json_text(d), R"({"protocol":"openai","confidence":255})");
  d.models = std::vector<std::string>{};
  d.suggestion = DetectionSuggestion{SuggestionType::CheckKey, "Check the key", std::nullopt};
  d.multi_key_result = MultiKeyResult{2, 1, 1, {{0, "sk-…ab", true, 120, std::nullopt}, {1, "sk-…cd", false,
                                                                                          std::nullopt, "401"}}};
  EXPECT_EQ(to_json_text(d),
            R"({"protocol":"openai","confidence":255,"models":[],"suggestion":{"type":"check_key",)"
            R"("message":"Check the key"},"multi_key_result":{"total":2,"valid":1,"invalid":1,"details":[)"
            R"({"index":0,"masked_key":"sk-…ab","valid":true,"latency":120},)"
            R"({"index":1,"masked_key":"sk-…cd","valid":false,"error":"401"}]}})");
}

TEST(ProviderRecords, HealthCheckAndBedrockTest) {
  auto req = from_json_text<ProviderHealthCheckRequest>(R"({"model":"m","provider_id":"p"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (ProviderHealthCheckRequest{"p", "m"}));
  EXPECT_EQ(read_failure<ProviderHealthCheckRequest>(R"({"provider_id":"p"})").path, "$.model");

  ProviderHealthCheckResponse ok{"p", "openai", "m", HealthStatus::Healthy, 42, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(ok), R"({"provider_id":"p","platform":"openai","model":"m","status":"healthy","elapsed_ms":42})");
  ProviderHealthCheckResponse failed{"p",  "openai",   "m", HealthStatus::Unhealthy, 30000, "timed out",
                                     ProviderHealthCheckErrorKind::Timeout, 504, "first_byte"};
  EXPECT_EQ(to_json_text(failed),
            R"({"provider_id":"p","platform":"openai","model":"m","status":"unhealthy","elapsed_ms":30000,)"
            R"("message":"timed out","error_kind":"timeout","http_status":504,"timeout_stage":"first_byte"})");

  auto test = from_json_text<TestBedrockConnectionRequest>(
      R"({"bedrock_config":{"auth_method":"accessKey","region":"us-west-2","access_key_id":"A","secret_access_key":"S"}})");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->bedrock_config.access_key_id, "A");
  EXPECT_EQ(read_failure<TestBedrockConnectionRequest>("{}").path, "$.bedrock_config");
  EXPECT_EQ(read_failure<TestBedrockConnectionRequest>(R"({"bedrock_config":null})").kind, Kind::WrongType);
}

}  // namespace kalvex::api::provider_test
