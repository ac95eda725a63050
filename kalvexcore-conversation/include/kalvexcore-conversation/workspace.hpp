#pragma once
// The auto workspace tree (<base>/conversations/<yyyy>/<mm>/<dd>/<label>-temp-<id>):
// which workspace may be removed with its conversation, the clean-up of the
// dated parents it leaves empty, and the native skill directories an agent
// reads inside its workspace.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvexcore_conversation {

// A workspace text a user supplied: blank is BadRequest "Workspace directory
// is empty"; missing, not a directory or not inspectable is
// WorkspacePathUnavailable with the text; otherwise the text unchanged
// (untrimmed, no tilde expansion).
std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& workspace);

// Checks a "workspace" text of an extra object; anything but a non-empty
// string there is left alone.
std::expected<void, ConversationError> normalize_workspace_extra(const kalvex::json& extra);

// One component, or four whose first three are 4, 2 and 2 ASCII digits.
bool is_auto_workspace_relative_path(const std::filesystem::path& relative);

// The canonical auto workspace of the conversation that may be removed with
// it, or none (user workspaces never qualify).
std::optional<std::filesystem::path> auto_provisioned_workspace_to_delete(const std::filesystem::path& base_dir,
                                                                          const kalvex::db::ConversationRow& row,
                                                                          std::string_view conversation_id);

// Day, month and year directories above a dated workspace, innermost first.
std::optional<std::array<std::filesystem::path, 3>> date_workspace_parent_dirs(const std::filesystem::path& base_dir,
                                                                               const std::filesystem::path& workspace);

// Removes the dated parents of a removed workspace while they are empty;
// stops at the first one that is not.
boost::asio::awaitable<void> cleanup_empty_date_workspace_parents(std::filesystem::path base_dir,
                                                                  std::filesystem::path workspace);

// Removes a path without following symbolic links: a link is removed itself,
// never what it points at. Missing is success.
boost::asio::awaitable<std::expected<void, std::error_code>> remove_workspace_tree(std::filesystem::path path);

// The skill directories (relative to the workspace) that the agent reads
// natively, or none. Never fails.
boost::asio::awaitable<std::optional<std::vector<std::string>>> native_skills_dirs(
    std::optional<std::string> agent_id, std::optional<kalvex::json> backend,
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo, kalvex::AgentType agent_type);

}  // namespace kalvexcore_conversation
