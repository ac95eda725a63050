#pragma once
// Records of the model-provider routes under /api/providers: saved providers,
// model listing and API protocol detection. `BedrockConfig`, the capability
// list and the per-model health map are also stored as JSON text in the
// provider's row and read back with these same rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// One capability of a model. The last text is camelCase on the wire.
enum class ModelType {
  Text,
  Vision,
  FunctionCalling,
  ImageGeneration,
  WebSearch,
  Reasoning,
  Embedding,
  Rerank,
  ExcludeFromPrimary,
};
KALVEX_ENUM(ModelType, "text", "vision", "function_calling", "image_generation", "web_search", "reasoning",
            "embedding", "rerank", "excludeFromPrimary");

enum class HealthStatus { Unknown, Healthy, Unhealthy };
KALVEX_ENUM(HealthStatus, "unknown", "healthy", "unhealthy");

// How AWS Bedrock credentials are given: a key pair or a named local profile.
enum class BedrockAuthMethod { AccessKey, Profile };
KALVEX_ENUM(BedrockAuthMethod, "accessKey", "profile");

// The kind of advice that comes with a protocol detection.
enum class SuggestionType { None, CheckKey, SwitchPlatform };
KALVEX_ENUM(SuggestionType, "none", "check_key", "switch_platform");

struct BedrockConfig {
  BedrockAuthMethod auth_method = BedrockAuthMethod::AccessKey;
  std::string region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> profile;
  friend bool operator==(const BedrockConfig&, const BedrockConfig&) = default;
};
KALVEX_RECORD(BedrockConfig);

struct ModelCapability {
  ModelType type = ModelType::Text;
  std::optional<bool> is_user_selected;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};
KALVEX_RECORD(ModelCapability);

// The last health check of one model.
struct ModelHealthStatus {
  HealthStatus status = HealthStatus::Unknown;
  std::optional<std::int64_t> last_check;
  std::optional<std::int64_t> latency;  // milliseconds
  std::optional<std::string> error;
  friend bool operator==(const ModelHealthStatus&, const ModelHealthStatus&) = default;
};
KALVEX_RECORD(ModelHealthStatus);

// Keyed by model id.
using ModelProtocolMap = std::map<std::string, std::string>;
using ModelEnabledMap = std::map<std::string, bool>;
using ModelHealthMap = std::map<std::string, ModelHealthStatus>;

// The properties of a provider that the user chooses.
struct ProviderSettings {
  std::string platform;  // vendor platform name
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;  // model ids chosen for the provider
  bool enabled = true;
  std::vector<ModelCapability> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<ModelProtocolMap> model_protocols;
  std::optional<ModelEnabledMap> model_enabled;
  std::optional<ModelHealthMap> model_health;
  std::optional<BedrockConfig> bedrock_config;
  bool is_full_url = false;  // base_url is the complete request URL rather than a base
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// One saved provider as the server shows it, API key included.
struct ProviderResponse : ProviderSettings {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const ProviderResponse&, const ProviderResponse&) = default;
};
KALVEX_RECORD(ProviderResponse);

struct CreateProviderRequest : ProviderSettings {
  std::optional<std::string> id;
  friend bool operator==(const CreateProviderRequest&, const CreateProviderRequest&) = default;
};
KALVEX_RECORD(CreateProviderRequest);

// Only the given properties change; absent and null both mean "keep".
struct UpdateProviderRequest {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::vector<std::string>> models;
  std::optional<bool> enabled;
  std::optional<std::vector<ModelCapability>> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<ModelProtocolMap> model_protocols;
  std::optional<ModelEnabledMap> model_enabled;
  std::optional<ModelHealthMap> model_health;
  std::optional<BedrockConfig> bedrock_config;
  std::optional<bool> is_full_url;
  friend bool operator==(const UpdateProviderRequest&, const UpdateProviderRequest&) = default;
};
KALVEX_RECORD(UpdateProviderRequest);

// Models of a saved provider.
struct FetchModelsRequest {
  bool try_fix = false;  // let the service try corrected variants of the base URL
  friend bool operator==(const FetchModelsRequest&, const FetchModelsRequest&) = default;
};
KALVEX_RECORD(FetchModelsRequest);

// Models of a provider that is not saved.
struct FetchModelsAnonymousRequest {
  std::string platform;
  std::string base_url;
  std::string api_key;
  std::optional<BedrockConfig> bedrock_config;
  bool try_fix = false;
  friend bool operator==(const FetchModelsAnonymousRequest&, const FetchModelsAnonymousRequest&) = default;
};
KALVEX_RECORD(FetchModelsAnonymousRequest);

// One offered model: written as the bare id when it has no display name,
// otherwise as {"id", "name"}.
struct ModelInfo {
  std::string id;
  std::optional<std::string> name;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct FetchModelsResponse {
  std::vector<ModelInfo> models;
  std::optional<std::string> fixed_base_url;  // only when it differs from the given one
  friend bool operator==(const FetchModelsResponse&, const FetchModelsResponse&) = default;
};
KALVEX_RECORD(FetchModelsResponse);

struct DetectProtocolRequest {
  std::string base_url;
  std::string api_key;  // one key, or several one per line
  std::optional<std::uint64_t> timeout;
  bool test_all_keys = false;
  std::optional<ProtocolType> preferred_protocol;
  friend bool operator==(const DetectProtocolRequest&, const DetectProtocolRequest&) = default;
};
KALVEX_RECORD(DetectProtocolRequest);

struct DetectionSuggestion {
  SuggestionType type = SuggestionType::None;
  std::string message;
  std::optional<std::string> i18n_key;
  friend bool operator==(const DetectionSuggestion&, const DetectionSuggestion&) = default;
};
KALVEX_RECORD(DetectionSuggestion);

struct KeyTestResult {
  std::uint64_t index = 0;  // position of the key in the given list
  std::string masked_key;   // never the key itself
  bool valid = false;
  std::optional<std::int64_t> latency;
  std::optional<std::string> error;
  friend bool operator==(const KeyTestResult&, const KeyTestResult&) = default;
};
KALVEX_RECORD(KeyTestResult);

struct MultiKeyResult {
  std::uint64_t total = 0;
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  std::vector<KeyTestResult> details;
  friend bool operator==(const MultiKeyResult&, const MultiKeyResult&) = default;
};
KALVEX_RECORD(MultiKeyResult);

struct ProtocolDetectionResponse {
  ProtocolType protocol = ProtocolType::Unknown;
  std::uint8_t confidence = 0;
  std::optional<std::string> fixed_base_url;
  std::optional<std::vector<std::string>> models;
  std::optional<DetectionSuggestion> suggestion;
  std::optional<MultiKeyResult> multi_key_result;
  friend bool operator==(const ProtocolDetectionResponse&, const ProtocolDetectionResponse&) = default;
};
KALVEX_RECORD(ProtocolDetectionResponse);

}  // namespace kalvex::api

namespace kalvex::record {

template <>
struct Codec<api::ModelInfo> {
  static bool read(const json& v, api::ModelInfo& out, ReadCtx& c);
  static void write(const api::ModelInfo& v, std::string& out);
  static void to_value(const api::ModelInfo& v, json& out);
};

}  // namespace kalvex::record
