#include "kalvexcore/app/stale_messages.hpp"

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kRecoveryTarget = "kalvexcore::conversation::startup_recovery";

}  // namespace

std::string_view to_string(StartupRecoveryAction action) {
  switch (action) {
    case StartupRecoveryAction::FinishVisibleOutput: return "FinishVisibleOutput";
    case StartupRecoveryAction::FinishEmptyPlaceholder: return "FinishEmptyPlaceholder";
    case StartupRecoveryAction::FailInterruptedTool: return "FailInterruptedTool";
  }
  return "FinishEmptyPlaceholder";
}

std::optional<std::string> failed_tool_content(std::string_view type, std::string_view content) {
  json v = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (type == "tool_call" && v.is_object()) {
    v["status"] = "error";
  } else if (type == "acp_tool_call" && v.is_object() && v.contains("update") && v["update"].is_object()) {
    v["update"]["status"] = "failed";
  } else if (type == "tool_group" && v.is_array()) {
    for (auto& entry : v) {
      if (entry.is_object() && entry.value("status", "") == "running") entry["status"] = "error";
    }
  } else {
    return std::nullopt;
  }
  return dump_json(v);
}

StartupRecoveryAction classify_recovery_action(std::string_view content) {
  bool visible = false;
  const json parsed = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    visible = !text::is_blank(content);
  } else if (parsed.is_object()) {
    const auto it = parsed.find("content");
    visible = it != parsed.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>());
  }
  return visible ? StartupRecoveryAction::FinishVisibleOutput : StartupRecoveryAction::FinishEmptyPlaceholder;
}

boost::asio::awaitable<void> recover_stale_runtime_messages(db::IConversationRepository& repo,
                                                            StartupRecoveryPolicy allows) {
  auto stale = co_await repo.list_stale_runtime_messages();
  if (!stale) {
    log::warn(kRecoveryTarget, "startup recovery skipped because stale runtime message query failed",
              {{"error", stale.error().message()}});
    co_return;
  }
  std::uint64_t recovered = 0;
  for (const db::MessageRow& row : *stale) {
    if (allows && !allows(row.conversation_id)) continue;
    const bool tool = row.type == "tool_call" || row.type == "acp_tool_call" || row.type == "tool_group";
    const StartupRecoveryAction action =
        tool ? StartupRecoveryAction::FailInterruptedTool : classify_recovery_action(row.content);
    db::MessageRowUpdate changes;
    if (tool) {
      changes.status = Patch<std::string>::set("error");
      changes.content = failed_tool_content(row.type, row.content);
    } else {
      changes.status = Patch<std::string>::set("finish");
      changes.hidden = action == StartupRecoveryAction::FinishEmptyPlaceholder;
    }
    auto updated = co_await repo.update_message(row.id, std::move(changes));
    const std::string msg_id = row.msg_id.value_or(row.id);
    if (!updated) {
      log::warn(kRecoveryTarget, "startup recovery failed to close stale runtime message",
                {{"conversation_id", row.conversation_id}, {"msg_id", msg_id}, {"error", updated.error().message()}});
      continue;
    }
    ++recovered;
    log::info(kRecoveryTarget, "startup recovery closed stale runtime message",
              {{"conversation_id", row.conversation_id},
               {"msg_id", msg_id},
               {"message_type", row.type},
               {"recovery_action", to_string(action)}});
  }
  if (recovered > 0)
    log::info(kRecoveryTarget, "startup recovery completed for stale runtime messages", {{"recovered", recovered}});
}

}  // namespace kalvex::app
