#include <algorithm>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/service_ops.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kProviderRefPrefix = "__provider__:";

bool ascii_iequal_help(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

const kalvexcore_ai_agent::AcpSessionBuildContext* acp_context_help(const kalvexcore_ai_agent::BuildTaskOptions& options) {
  return options.session.acp();
}

}  // namespace

void merge_json(kalvex::json& target, const kalvex::json& patch) {
  if (!target.is_object() || !patch.is_object() || patch.empty()) return;
  for (const auto& [key, value] : patch.items()) target[key] = value;
}

std::optional<std::string_view> context_agent_id(const kalvexcore_ai_agent::BuildTaskOptions& options) {
  const auto* acp = acp_context_help(options);
  if (acp == nullptr || !acp->extra.agent_id || acp->extra.agent_id->empty()) return std::nullopt;
  return std::string_view(*acp->extra.agent_id);
}

std::vector<std::string> context_skill_names(const kalvexcore_ai_agent::BuildTaskOptions& options) {
  return options.session.skills;
}

std::optional<kalvex::json> context_backend_value(const kalvexcore_ai_agent::BuildTaskOptions& options) {
  const auto* acp = acp_context_help(options);
  if (acp == nullptr || !acp->extra.backend || acp->extra.backend->empty()) return std::nullopt;
  return kalvex::json(*acp->extra.backend);
}

std::optional<kalvex::api::ModelSelection> read_model_selection(const kalvex::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("model_selection");
  if (it == value.end() || it->is_null()) return std::nullopt;
  auto selection = kalvex::from_json<kalvex::api::ModelSelection>(*it);
  if (!selection) return std::nullopt;
  return std::move(*selection);
}

ExtraModelSelectionChange classify_selection_change(const kalvex::json& stored_extra, const kalvex::json& patch) {
  ExtraModelSelectionChange change;
  const auto requested = read_model_selection(patch);
  const auto previous = read_model_selection(stored_extra);
  change.selection_in_patch = patch.is_object() && patch.contains("model_selection");
  change.selection_changed = change.selection_in_patch && requested != previous;
  const auto* req_other = requested ? std::get_if<kalvex::api::OtherProviderModel>(&*requested) : nullptr;
  const auto* prev_other = previous ? std::get_if<kalvex::api::OtherProviderModel>(&*previous) : nullptr;
  const bool same_provider = req_other && prev_other && req_other->provider_id == prev_other->provider_id;
  change.provider_switch = change.selection_changed && !same_provider;
  if (change.selection_changed && same_provider && req_other->model_id && !req_other->model_id->empty()) {
    change.acp_model_target = decode_provider_ref(*req_other->model_id);
  }
  if (change.selection_in_patch) {
    const auto& value = patch["model_selection"];
    if (value.is_object()) {
      if (auto it = value.find("model_id"); it != value.end() && it->is_string()) change.patch_model_id = it->get<std::string>();
    }
  }
  change.previous_extra = stored_extra;
  return change;
}

std::string decode_provider_ref(std::string_view text) {
  if (text.size() >= kProviderRefPrefix.size() && text.starts_with(kProviderRefPrefix)) {
    const auto rest = text.substr(kProviderRefPrefix.size());
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon + 1 < rest.size()) {
      return std::string(rest.substr(colon + 1));
    }
  }
  return std::string(text);
}

bool is_catalog_rejection_text(std::string_view text) {
  return text.find("not selectable") != std::string_view::npos ||
         text.find("ValueNotSelectable") != std::string_view::npos;
}

bool is_catalog_rejection(const kalvexcore_ai_agent::AgentError& error) {
  return is_catalog_rejection_text(error.to_string());
}

void merge_slash_command_items(std::vector<kalvex::api::SlashCommandItem>& items,
                               const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const bool present = std::any_of(items.begin(), items.end(),
                                     [&](const kalvex::api::SlashCommandItem& item) {
                                       return ascii_iequal_help(item.command, name);
                                     });
    if (present) continue;
    kalvex::api::SlashCommandItem item;
    item.command = name;
    item.description = "built-in assistant skill";
    items.push_back(std::move(item));
  }
}

}  // namespace kalvexcore_conversation
