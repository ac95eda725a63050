#include "api-types/provider.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(BedrockConfig) {
  f.field(&R::auth_method, "auth_method");
  f.field(&R::region, "region");
  f.field(&R::access_key_id, "access_key_id");
  f.field(&R::secret_access_key, "secret_access_key");
  f.field(&R::profile, "profile");
}

KALVEX_RECORD_FIELDS(ModelCapability) {
  f.field(&R::type, "type");
  f.field(&R::is_user_selected, "is_user_selected");
}

KALVEX_RECORD_FIELDS(ModelHealthStatus) {
  f.field(&R::status, "status");
  f.field(&R::last_check, "last_check");
  f.field(&R::latency, "latency");
  f.field(&R::error, "error");
}

namespace provider_fields {

// The keys of a provider's settings, between its id and its times.
template <class T>
void settings(record::Builder<T>& f) {
  f.field(&T::platform, "platform");
  f.field(&T::name, "name");
  f.field(&T::base_url, "base_url");
  f.field(&T::api_key, "api_key");
  f.field(&T::models, "models").defaulted();
  f.field(&T::enabled, "enabled").defaulted();
  f.field(&T::capabilities, "capabilities").defaulted();
  f.field(&T::context_limit, "context_limit");
  f.field(&T::model_protocols, "model_protocols");
  f.field(&T::model_enabled, "model_enabled");
  f.field(&T::model_health, "model_health");
  f.field(&T::bedrock_config, "bedrock_config");
  f.field(&T::is_full_url, "is_full_url").defaulted();
}

}  // namespace provider_fields

KALVEX_RECORD_FIELDS(ProviderResponse) {
  f.field(&R::id, "id");
  provider_fields::settings(f);
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
}

KALVEX_RECORD_FIELDS(CreateProviderRequest) {
  f.field(&R::id, "id");
  provider_fields::settings(f);
}

KALVEX_RECORD_FIELDS(UpdateProviderRequest) {
  f.field(&R::platform, "platform");
  f.field(&R::name, "name");
  f.field(&R::base_url, "base_url");
  f.field(&R::api_key, "api_key");
  f.field(&R::models, "models");
  f.field(&R::enabled, "enabled");
  f.field(&R::capabilities, "capabilities");
  f.field(&R::context_limit, "context_limit");
  f.field(&R::model_protocols, "model_protocols");
  f.field(&R::model_enabled, "model_enabled");
  f.field(&R::model_health, "model_health");
  f.field(&R::bedrock_config, "bedrock_config");
  f.field(&R::is_full_url, "is_full_url");
}

KALVEX_RECORD_FIELDS(FetchModelsRequest) { f.field(&R::try_fix, "try_fix").defaulted(); }

KALVEX_RECORD_FIELDS(FetchModelsAnonymousRequest) {
  f.field(&R::platform, "platform");
  f.field(&R::base_url, "base_url");
  f.field(&R::api_key, "api_key");
  f.field(&R::bedrock_config, "bedrock_config");
  f.field(&R::try_fix, "try_fix").defaulted();
}

KALVEX_RECORD_FIELDS(FetchModelsResponse) {
  f.field(&R::models, "models");
  f.field(&R::fixed_base_url, "fixed_base_url");
}

KALVEX_RECORD_FIELDS(DetectProtocolRequest) {
  f.field(&R::base_url, "base_url");
  f.field(&R::api_key, "api_key");
  f.field(&R::timeout, "timeout");
  f.field(&R::test_all_keys, "test_all_keys").defaulted();
  f.field(&R::preferred_protocol, "preferred_protocol");
}

KALVEX_RECORD_FIELDS(DetectionSuggestion) {
  f.field(&R::type, "type");
  f.field(&R::message, "message");
  f.field(&R::i18n_key, "i18n_key");
}

KALVEX_RECORD_FIELDS(KeyTestResult) {
  f.field(&R::index, "index");
  f.field(&R::masked_key, "masked_key");
  f.field(&R::valid, "valid");
  f.field(&R::latency, "latency");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(MultiKeyResult) {
  f.field(&R::total, "total");
  f.field(&R::valid, "valid");
  f.field(&R::invalid, "invalid");
  f.field(&R::details, "details");
}

KALVEX_RECORD_FIELDS(ProtocolDetectionResponse) {
  f.field(&R::protocol, "protocol");
  f.field(&R::confidence, "confidence");
  f.field(&R::fixed_base_url, "fixed_base_url");
  f.field(&R::models, "models");
  f.field(&R::suggestion, "suggestion");
  f.field(&R::multi_key_result, "multi_key_result");
}

namespace model_info_form {

// The object form of a model that has a display name.
struct Named {
  std::string id;
  std::string name;
};
KALVEX_RECORD(Named);

KALVEX_RECORD_FIELDS(Named) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
}

}  // namespace model_info_form

}  // namespace kalvex::api

namespace kalvex::record {

bool Codec<api::ModelInfo>::read(const json& v, api::ModelInfo& out, ReadCtx& c) {
  if (v.is_string()) {
    out.id = v.get<std::string>();
    out.name.reset();
    return true;
  }
  if (!v.is_object()) return c.wrong_type(v, "a string or an object");
  api::model_info_form::Named named;
  if (!read_record(info_of<api::model_info_form::Named>(), v, &named, c)) return false;
  out.id = std::move(named.id);
  out.name = std::move(named.name);
  return true;
}

void Codec<api::ModelInfo>::write(const api::ModelInfo& v, std::string& out) {
  if (!v.name) {
    write_string(v.id, out);
    return;
  }
  const api::model_info_form::Named named{v.id, *v.name};
  write_record(info_of<api::model_info_form::Named>(), &named, out);
}

void Codec<api::ModelInfo>::to_value(const api::ModelInfo& v, json& out) {
  if (!v.name) {
    out = v.id;
    return;
  }
  const api::model_info_form::Named named{v.id, *v.name};
  record_to_value(info_of<api::model_info_form::Named>(), &named, out);
}

}  // namespace kalvex::record
