#include "kalvexcore-ai-agent/types.hpp"

#include <algorithm>
#include <string_view>

namespace kalvexcore_ai_agent {

void BuildTaskOptions::apply_conversation_runtime_context(const std::string& user_id,
                                                          const std::string& conversation_id,
                                                          const std::optional<std::string>& helper_bin,
                                                          const std::optional<std::string>& base_url,
                                                          const std::optional<std::string>& runtime_token) {
  auto& env = session.env;
  std::erase_if(env, [](const EnvVar& var) {
    return std::any_of(std::begin(kRuntimeEnvNames), std::end(kRuntimeEnvNames),
                       [&](const char* name) { return var.name == name; });
  });
  env.push_back({"KALVEX_USER_ID", user_id});
  env.push_back({"KALVEX_CONVERSATION_ID", conversation_id});
  if (helper_bin) env.push_back({"KALVEX_HELPER_BIN", *helper_bin});
  if (base_url) env.push_back({"KALVEX_BASE_URL", *base_url});
  if (runtime_token) env.push_back({"KALVEX_RUNTIME_TOKEN", *runtime_token});
  capability_version = kRuntimeCapabilityVersion;
}

kalvex::api::ModelInfoPayload map_sdk_model_to_payload(acp::SessionModelState state) {
  kalvex::api::ModelInfoPayload payload;
  if (state.available_models) {
    for (const auto& model : *state.available_models) payload.available_models.push_back({model.model_id, model.name});
  }
  payload.current_model_id = state.current_model_id;
  const auto it = std::find_if(payload.available_models.begin(), payload.available_models.end(),
                               [&](const auto& entry) { return entry.id == state.current_model_id; });
  payload.current_model_label = it != payload.available_models.end() ? it->label : state.current_model_id;
  return payload;
}

std::optional<kalvex::api::ModelInfoPayload> merge_model_info(std::optional<kalvex::api::ModelInfoPayload> first,
                                                              std::optional<kalvex::api::ModelInfoPayload> second) {
  return first ? std::move(first) : std::move(second);
}

}  // namespace kalvexcore_ai_agent
