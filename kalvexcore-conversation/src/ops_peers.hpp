#pragma once
// What the configuration operations call of the sending and creation areas
// (the dated auto workspace path, the agent bring-up, the task options, the
// workspace check and the assistant write-back), gathered in one place.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"

namespace kalvexcore_conversation {

class ConversationService;

namespace ops_peers {

// <base>/conversations/<yyyy>/<mm>/<dd> of the local date.
std::filesystem::path auto_workspace_parent(const std::filesystem::path& base_dir);
// Today's auto workspace of the conversation.
std::filesystem::path expected_auto_workspace_path(const std::filesystem::path& base_dir,
                                                   const std::string& conversation_id, kalvex::AgentType agent_type,
                                                   const std::optional<kalvex::json>& backend);
// Accepts an existing directory text unchanged.
std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& workspace);

// Brings the conversation's agent up (building it when none runs).
boost::asio::awaitable<std::expected<kalvexcore_ai_agent::AgentInstance, ConversationError>> ensure_runtime_agent(
    const ConversationService& service, std::string conversation_id, std::string user_id, std::string phase);
// The agent build options of a stored conversation, with the runtime context
// of its user applied.
boost::asio::awaitable<std::expected<kalvexcore_ai_agent::BuildTaskOptions, ConversationError>> build_options_for_row(
    const ConversationService& service, kalvex::db::ConversationRow row);

enum class WriteBackRole { Model, Mode, ThoughtLevel };
// The runtime write-back of a confirmed change into the assistant snapshot
// and into the assistant preferences.
boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_snapshot(
    const ConversationService& service, std::string conversation_id, WriteBackRole role, std::string value);
boost::asio::awaitable<std::expected<void, ConversationError>> persist_runtime_assistant_preferences(
    const ConversationService& service, std::string conversation_id, WriteBackRole role, std::string value);

}  // namespace ops_peers
}  // namespace kalvexcore_conversation
