#include "kalvexcore-conversation/workspace.hpp"

#include <cerrno>
#include <system_error>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/error.hpp"

namespace kalvexcore_conversation {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceTarget = "kalvexcore_conversation::service";

bool all_ascii_digits_ws(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The components of a relative path, or none when one is not UTF-8.
std::optional<std::vector<std::string>> utf8_components_ws(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const auto& text = part.native();
    if (text.empty()) continue;
    if (!kalvex::text::is_utf8(text)) return std::nullopt;
    parts.push_back(text);
  }
  return parts;
}

bool is_dated_relative_ws(const std::vector<std::string>& parts) {
  return parts.size() == 4 && all_ascii_digits_ws(parts[0], 4) && all_ascii_digits_ws(parts[1], 2) &&
         all_ascii_digits_ws(parts[2], 2);
}

// `path` relative to `root` when it lies strictly below_ws it (both already
// in canonical or comparable form).
std::optional<fs::path> below_ws(const fs::path& root, const fs::path& path) {
  auto root_it = root.begin();
  auto path_it = path.begin();
  for (; root_it != root.end(); ++root_it, ++path_it) {
    if (root_it->empty()) continue;
    if (path_it == path.end() || *root_it != *path_it) return std::nullopt;
  }
  fs::path rest;
  for (; path_it != path.end(); ++path_it) rest /= *path_it;
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& workspace) {
  auto checked = kalvex::validate_workspace_path_availability(workspace);
  if (checked) return workspace;
  if (checked.error().kind == kalvex::WorkspacePathValidationError::Kind::Empty) {
    return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  }
  return std::unexpected(ConversationError::workspace_path_unavailable(workspace, checked.error().to_string()));
}

std::expected<void, ConversationError> normalize_workspace_extra(const kalvex::json& extra) {
  if (!extra.is_object()) return {};
  auto it = extra.find("workspace");
  if (it == extra.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
  auto normalized = normalize_workspace_path(it->get<std::string>());
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return {};
}

bool is_auto_workspace_relative_path(const fs::path& relative) {
  const auto parts = utf8_components_ws(relative);
  if (!parts) return false;
  return parts->size() == 1 || is_dated_relative_ws(*parts);
}

std::optional<fs::path> auto_provisioned_workspace_to_delete(const fs::path& base_dir,
                                                            const kalvex::db::ConversationRow& row,
                                                            std::string_view conversation_id) {
  auto extra = kalvex::parse_json(row.extra);
  if (!extra || !extra->is_object()) return std::nullopt;
  auto it = extra->find("workspace");
  if (it == extra->end() || !it->is_string()) return std::nullopt;
  const auto trimmed = kalvex::text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  const fs::path workspace{std::string(trimmed)};
  if (!workspace.is_absolute()) return std::nullopt;
  std::error_code ec;
  const auto root = fs::canonical(base_dir / "conversations", ec);
  if (ec) return std::nullopt;
  const auto canonical = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  const std::string name = canonical.filename().native();
  if (!kalvex::text::is_utf8(name)) return std::nullopt;
  const std::string suffix = "-temp-" + std::string(conversation_id);
  if (!name.ends_with(suffix)) return std::nullopt;
  const auto relative = below_ws(root, canonical);
  if (!relative || !is_auto_workspace_relative_path(*relative)) return std::nullopt;
  return canonical;
}

std::optional<std::array<fs::path, 3>> date_workspace_parent_dirs(const fs::path& base_dir, const fs::path& workspace) {
  std::error_code ec;
  const auto root = fs::canonical(base_dir / "conversations", ec);
  if (ec) return std::nullopt;
  const auto relative = below_ws(root, workspace);
  if (!relative) return std::nullopt;
  const auto parts = utf8_components_ws(*relative);
  if (!parts || !is_dated_relative_ws(*parts)) return std::nullopt;
  const auto day = workspace.parent_path();
  const auto month = day.parent_path();
  return std::array<fs::path, 3>{day, month, month.parent_path()};
}

asio::awaitable<void> cleanup_empty_date_workspace_parents(fs::path base_dir, fs::path workspace) {
  const auto parents = date_workspace_parent_dirs(base_dir, workspace);
  if (!parents) co_return;
  for (const auto& dir : *parents) {
    std::error_code ec;
    try {
      auto remove = [dir]() -> std::error_code {
        std::error_code e;
        // fs::remove takes an empty directory only; a full one fails with
        // "directory not empty" and is left alone.
        if (!fs::remove(dir, e) && !e) e = std::make_error_code(std::errc::no_such_file_or_directory);
        return e;
      };
      ec = co_await kalvex::blocking(std::move(remove));
    } catch (const std::exception&) {
      kalvex::log::warn(kWorkspaceTarget, "Failed to remove empty auto-provisioned workspace date directory",
                        {{"workspace_parent", kalvex::text::lossy_utf8(dir.native())},
                         {"error", "background task failed"}});
      co_return;
    }
    if (!ec) continue;
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::directory_not_empty) co_return;
    kalvex::log::warn(kWorkspaceTarget, "Failed to remove empty auto-provisioned workspace date directory",
                      {{"workspace_parent", kalvex::text::lossy_utf8(dir.native())}, {"error", ec.message()}});
    co_return;
  }
}

asio::awaitable<std::expected<void, std::error_code>> remove_workspace_tree(fs::path path) {
  auto remove = [path = std::move(path)] { return kalvex::remove_path_no_follow(path); };
  std::error_code ec;
  try {
    ec = co_await kalvex::blocking(std::move(remove));
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::optional<std::vector<std::string>>> native_skills_dirs(
    std::optional<std::string> agent_id, std::optional<kalvex::json> backend,
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo, kalvex::AgentType agent_type) {
  if (agent_type == kalvex::AgentType::Kalvexng) co_return std::vector<std::string>{".kalvex/skills"};
  if (agent_type != kalvex::AgentType::Acp) co_return std::nullopt;
  if (!backend || !backend->is_string() || backend->get_ref<const std::string&>().empty() || !repo) {
    co_return std::nullopt;
  }
  std::optional<kalvex::db::AgentMetadataRow> by_id;
  if (agent_id && !agent_id->empty()) {
    auto found = co_await repo->get(*agent_id);
    if (found && *found) by_id = std::move(**found);
  }
  auto by_backend = co_await repo->find_builtin_by_backend(backend->get<std::string>());
  std::optional<kalvex::db::AgentMetadataRow> chosen = std::move(by_id);
  if (!chosen && by_backend && *by_backend) chosen = std::move(**by_backend);
  if (!chosen || !chosen->native_skills_dirs) co_return std::nullopt;
  auto parsed = kalvex::parse_json(*chosen->native_skills_dirs);
  if (!parsed || !parsed->is_array()) co_return std::nullopt;
  std::vector<std::string> dirs;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) co_return std::nullopt;
    const auto& dir = entry.get_ref<const std::string&>();
    // The directories come from agent definitions that extensions supply and
    // are meant below_ws the workspace: an absolute path or a ".." component
    // would let one reach anywhere on disk.
    const fs::path p(dir);
    bool escapes = p.is_absolute();
    for (const auto& part : p) escapes = escapes || part == "..";
    if (escapes) {
      kalvex::log::warn(kWorkspaceTarget, "ignoring native skills dir outside the workspace",
                        {{"agent_id", chosen->id}, {"dir", dir}});
      continue;
    }
    dirs.push_back(dir);
  }
  co_return dirs;
}

}  // namespace kalvexcore_conversation
