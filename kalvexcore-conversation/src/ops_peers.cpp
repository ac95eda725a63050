#include "ops_peers.hpp"

#include <ctime>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_conversation::ops_peers {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// TODO(conv): the sending area's dated parent once merged.
fs::path auto_workspace_parent(const fs::path& base_dir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char dated[64];
  std::snprintf(dated, sizeof dated, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return base_dir / "conversations" / dated;
}

// TODO(conv): the sending area's label and path once merged.
fs::path expected_auto_workspace_path(const fs::path& base_dir, const std::string& conversation_id,
                                      kalvex::AgentType agent_type, const std::optional<kalvex::json>& backend) {
  std::string label(kalvex::enum_text(agent_type));
  if (agent_type == kalvex::AgentType::Acp) {
    label = backend && backend->is_string() && !backend->get_ref<const std::string&>().empty()
                ? backend->get<std::string>()
                : "acp";
  }
  return auto_workspace_parent(base_dir) / (label + "-temp-" + conversation_id);
}

// TODO(conv): the creation area's normalize_workspace_path once merged.
std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& workspace) {
  if (kalvex::text::trim(workspace).empty()) return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  std::error_code ec;
  if (!fs::is_directory(fs::path(workspace), ec)) {
    return std::unexpected(ConversationError::workspace_path_unavailable(workspace));
  }
  return workspace;
}

// TODO(conv): the sending area's ensure_runtime_agent once merged.
asio::awaitable<std::expected<kalvexcore_ai_agent::AgentInstance, ConversationError>> ensure_runtime_agent(
    const ConversationService& service, std::string conversation_id, std::string, std::string) {
  if (auto agent = service.task_manager()->get_task(conversation_id)) co_return *agent;
  co_return std::unexpected(ConversationError::active_agent_not_found(conversation_id));
}

// TODO(conv): the sending area's build_task_options and runtime context once merged.
asio::awaitable<std::expected<kalvexcore_ai_agent::BuildTaskOptions, ConversationError>> build_options_for_row(
    const ConversationService&, kalvex::db::ConversationRow row) {
  co_return std::unexpected(ConversationError::internal("task options unavailable for " + row.id));
}

// TODO(conv): the creation area's runtime write-back once merged.
asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_snapshot(const ConversationService&,
                                                                                           std::string, WriteBackRole,
                                                                                           std::string) {
  co_return std::expected<void, ConversationError>{};
}

// TODO(conv): the creation area's runtime write-back once merged.
asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_preferences(
    const ConversationService&, std::string, WriteBackRole, std::string) {
  co_return std::expected<void, ConversationError>{};
}

}  // namespace kalvexcore_conversation::ops_peers
