#pragma once
// Pure helpers of the configuration operations: the extra merge, the readers
// of agent build options, the model selection classification, the provider
// reference decoder, catalogue rejections and the slash-command merge.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_conversation {

// One level deep: every key of an object patch replaces the target's value
// (null included); anything but two objects, or an empty patch, changes
// nothing.
void merge_json(kalvex::json& target, const kalvex::json& patch);

std::optional<std::string_view> context_agent_id(const kalvexcore_ai_agent::BuildTaskOptions& options);
std::vector<std::string> context_skill_names(const kalvexcore_ai_agent::BuildTaskOptions& options);
std::optional<kalvex::json> context_backend_value(const kalvexcore_ai_agent::BuildTaskOptions& options);

// How an extra patch changes the stored model selection.
struct ExtraModelSelectionChange {
  bool selection_in_patch = false;
  bool selection_changed = false;
  bool provider_switch = false;
  std::optional<std::string> acp_model_target;
  // The patch's "model_selection"."model_id" when it is a JSON string.
  std::optional<std::string> patch_model_id;
  kalvex::json previous_extra = kalvex::json::object();
};

// The "model_selection" of an extra or patch; none when absent, null or not
// a selection.
std::optional<kalvex::api::ModelSelection> read_model_selection(const kalvex::json& value);
ExtraModelSelectionChange classify_selection_change(const kalvex::json& stored_extra, const kalvex::json& patch);

// "__provider__:<provider>:<model>" gives <model>; any other text comes back.
std::string decode_provider_ref(std::string_view text);

// The agent refused a value that is not in its catalogue.
bool is_catalog_rejection(const kalvexcore_ai_agent::AgentError& error);
bool is_catalog_rejection_text(std::string_view text);

// Appends one "built-in assistant skill" item per name no item has yet
// (ASCII case folded).
void merge_slash_command_items(std::vector<kalvex::api::SlashCommandItem>& items,
                               const std::vector<std::string>& names);

}  // namespace kalvexcore_conversation
