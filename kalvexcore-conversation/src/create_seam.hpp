#pragma once
// TODO(conv): the workspace helpers of the configuration area (workspace
// check, native skill directories, managed context file).
// Creation calls them through this seam until that area's declarations are
// merged; then these go and the calls name the real ones.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvexcore_conversation::create_seam {

inline std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& text) {
  auto checked = kalvex::validate_workspace_path_availability(text);
  if (checked) return std::move(*checked);
  if (checked.error().kind == kalvex::WorkspacePathValidationError::Kind::Empty) {
    return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  }
  return std::unexpected(ConversationError::workspace_path_unavailable(text, checked.error().to_string()));
}

inline std::optional<std::vector<std::filesystem::path>> dirs_of(const std::optional<std::string>& column) {
  if (!column || column->empty()) return std::nullopt;
  auto parsed = kalvex::from_json_text<std::vector<std::string>>(*column);
  if (!parsed) return std::nullopt;
  return std::vector<std::filesystem::path>(parsed->begin(), parsed->end());
}

inline boost::asio::awaitable<std::optional<std::vector<std::filesystem::path>>> native_skills_dirs(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents, std::optional<std::string> agent_id,
    std::optional<std::string> backend, kalvex::AgentType type) {
  if (type == kalvex::AgentType::Kalvexng) co_return std::vector<std::filesystem::path>{".kalvex/skills"};
  if (type != kalvex::AgentType::Acp || !agents || !backend || backend->empty()) co_return std::nullopt;
  std::optional<kalvex::db::AgentMetadataRow> row;
  if (agent_id) {
    auto by_id = co_await agents->get(*agent_id);
    if (by_id && *by_id) row = std::move(**by_id);
  }
  auto builtin = co_await agents->find_builtin_by_backend(*backend);
  if (!row && builtin && *builtin) row = std::move(**builtin);
  if (!row) co_return std::nullopt;
  co_return dirs_of(row->native_skills_dirs);
}

inline boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> write_workspace_context_file(
    std::filesystem::path, std::filesystem::path, std::vector<ResolvedAgentSkill>) {
  co_return std::unexpected(std::string("workspace context file writer not wired"));
}

}  // namespace kalvexcore_conversation::create_seam
