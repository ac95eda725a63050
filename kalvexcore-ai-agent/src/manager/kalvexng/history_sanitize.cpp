#include "kalvexcore-ai-agent/manager/kalvexng/history_sanitize.hpp"

#include <algorithm>
#include <variant>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::manager::kalvexng::history_sanitize {

using kalvex_types::ContentBlock;
using kalvex_types::Message;
using kalvex_types::TextBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

namespace {

std::unordered_set<std::string> nameless_call_ids(const std::vector<Message>& messages) {
  std::unordered_set<std::string> ids;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&b); use != nullptr && kalvex::text::is_blank(use->name)) {
        ids.insert(use->id);
      }
    }
  }
  return ids;
}

std::unordered_set<std::string> answered_call_ids(const std::vector<Message>& messages) {
  std::unordered_set<std::string> ids;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* result = std::get_if<ToolResultBlock>(&b)) ids.insert(result->tool_use_id);
    }
  }
  return ids;
}

}  // namespace

bool is_orphaned_assistant_tool_call(const Message& message, const std::unordered_set<std::string>& answered_ids) {
  if (message.role != kalvex_types::Role::Assistant) return false;
  bool has_call = false;
  bool unanswered = false;
  for (const auto& b : message.content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&b)) {
      has_call = true;
      if (!answered_ids.contains(use->id)) unanswered = true;
    } else if (const auto* text = std::get_if<TextBlock>(&b); text != nullptr && !kalvex::text::is_blank(text->text)) {
      return false;
    }
  }
  return has_call && unanswered;
}

std::size_t sanitize_session_messages(std::vector<Message>& messages) {
  if (messages.empty()) return 0;
  const std::size_t before = messages.size();

  const auto nameless = nameless_call_ids(messages);
  if (!nameless.empty()) {
    for (auto& m : messages) {
      std::erase_if(m.content, [&](const ContentBlock& b) {
        if (const auto* use = std::get_if<ToolUseBlock>(&b)) return kalvex::text::is_blank(use->name);
        if (const auto* result = std::get_if<ToolResultBlock>(&b)) return nameless.contains(result->tool_use_id);
        return false;
      });
    }
    std::erase_if(messages, [](const Message& m) { return m.content.empty(); });
  }

  const auto answered = answered_call_ids(messages);
  std::erase_if(messages, [&](const Message& m) { return is_orphaned_assistant_tool_call(m, answered); });
  return before - messages.size();
}

}  // namespace kalvexcore_ai_agent::manager::kalvexng::history_sanitize
