// What only a conversation's live agent can tell: its context usage, the
// slash commands it offers and (not yet) answers to side questions.
#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/service_ops.hpp"

namespace kalvexcore_conversation {

auto ConversationService::load_owned_conversation(std::string user_id, std::string conversation_id) const
    -> HttpResult<kalvex::db::ConversationRow> {
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::internal("Failed to load conversation: " + row.error().message()));
  if (!*row || (*row)->user_id != user_id) co_return std::unexpected(ConversationError::not_found(conversation_id));
  co_return std::move(**row);
}

auto ConversationService::get_usage(std::string user_id, std::string conversation_id) const
    -> HttpResult<kalvex::json> {
  auto owned = co_await load_owned_conversation(std::move(user_id), conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  std::optional<kalvex::json> usage;
  {
    auto agent = task(conversation_id);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    usage = co_await agent->get_usage();
  }
  if (!usage) co_return kalvex::json(nullptr);
  kalvex::case_convert::normalize_keys_to_snake_case(*usage);
  co_return std::move(*usage);
}

auto ConversationService::get_slash_commands(std::string user_id, std::string conversation_id) const
    -> HttpResult<std::vector<kalvex::api::SlashCommandItem>> {
  auto owned = co_await load_owned_conversation(std::move(user_id), conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  std::vector<kalvex::api::SlashCommandItem> items;
  {
    auto agent = task(conversation_id);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    items = co_await agent->get_slash_commands();
  }
  auto skills = injected_skill_names(owned->extra);
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  merge_slash_command_items(items, *skills);
  co_return items;
}

auto ConversationService::handle_side_question(std::string user_id, std::string conversation_id,
                                               std::string question) const
    -> HttpResult<kalvex::api::SideQuestionResponse> {
  auto owned = co_await load_owned_conversation(std::move(user_id), conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = task(conversation_id);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  const auto trimmed = kalvex::text::trim(question);
  if (trimmed.empty()) co_return std::unexpected(ConversationError::bad_request("question must not be empty"));
  co_return agent->handle_side_question(trimmed);
}

std::expected<std::vector<std::string>, ConversationError> ConversationService::injected_skill_names(
    std::string_view extra) {
  kalvex::json parsed;
  try {
    parsed = kalvex::json::parse(extra);
  } catch (const kalvex::json::exception& e) {
    return std::unexpected(ConversationError::internal(std::string("Failed to parse conversation extra: ") + e.what()));
  }
  std::vector<std::string> names;
  if (!parsed.is_object()) return names;
  const auto skills = parsed.find("skills");
  if (skills == parsed.end() || !skills->is_array()) return names;
  for (const auto& item : *skills) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace kalvexcore_conversation
