#pragma once
// The skill library's file-level steps that conversations need before an
// agent starts: finding the folders of named skills, linking them into the
// agent's native skill directories of a workspace, and writing the managed
// block of a workspace context file. The extension package builds on top of
// this one and reuses these steps for its own skill routes.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-db/repos/skills.hpp"

namespace kalvexcore_conversation::skill_service {

using kalvexcore_ai_agent::SkillPaths;

// The error of these steps, shown the way the extension layer shows its own.
class SkillServiceError {
 public:
  enum class Kind { Internal, Io, Database, PathTraversal };

  static SkillServiceError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static SkillServiceError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static SkillServiceError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static SkillServiceError database(kalvex::db::DbError error);
  static SkillServiceError path_traversal(std::string name) { return {Kind::PathTraversal, std::move(name)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The repository's own error of a Database kind made from one.
  const std::optional<kalvex::db::DbError>& db_error() const { return db_; }
  // "Internal extension error: …", the operating-system text, the database
  // text, "Path traversal detected: …".
  std::string to_string() const;

  friend bool operator==(const SkillServiceError& a, const SkillServiceError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  SkillServiceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<kalvex::db::DbError> db_;
};

template <class T = void>
using SkillResult = std::expected<T, SkillServiceError>;

enum class SkillSource { Builtin, User, Cron, Extension };

// One row of the skill list as the resolver reads it.
struct SkillListItem {
  std::string name;
  std::string description;
  SkillSource source = SkillSource::User;
  // Builtin skills only: the SKILL.md path relative to the builtin skills
  // directory, "/"-separated.
  std::optional<std::string> relative_location;
  friend bool operator==(const SkillListItem&, const SkillListItem&) = default;
};

// A file name: not empty, no "/", "\" or "..".
SkillResult<> validate_filename(std::string_view name);

// One skill folder found on disk.
struct ScannedSkill {
  std::string name;  // the frontmatter name, else the folder's name
  std::string description;
  std::string path;  // the folder, as text
  friend bool operator==(const ScannedSkill&, const ScannedSkill&) = default;
};

// Every folder holding a SKILL.md below `root` (a skill folder's subfolders
// are not searched), links followed but each folder entered once, read and
// sorted by name (stable over the path order). A missing root is empty; an
// existing folder that cannot be listed is an Io error. An unreadable
// SKILL.md is logged and left out; one without usable frontmatter is left
// out silently.
boost::asio::awaitable<SkillResult<std::vector<ScannedSkill>>> scan_skill_dirs(std::filesystem::path root);

// The skill import's work folders in the user skill folder: copy staging
// (".import-staging-<name>-<pid>-<nanos>", and the replaced skill parked as
// that name with ".old") and the zip unpacking root ".import-tmp". What lies
// there is half made or superseded, never a user skill.
bool is_import_work_folder(std::string_view name);

// Adds a "user" row for every skill folder of `user_skills_dir` whose name is
// valid and not stored in any state (a retired row stays retired); the
// import's work folders are left out. Returns the number of rows added.
boost::asio::awaitable<SkillResult<std::size_t>> sync_disk_user_skills_into_repo(
    std::filesystem::path user_skills_dir, std::shared_ptr<kalvex::db::ISkillRepository> repo);

// Every stored skill, in repository order.
boost::asio::awaitable<SkillResult<std::vector<SkillListItem>>> list_skills_from_repo(
    std::shared_ptr<const SkillPaths> paths, std::shared_ptr<kalvex::db::ISkillRepository> repo);

// The folders of the named skills (builtin, auto-inject builtin, stored row,
// scheduled-job skill), sorted by name; unknown and invalid names are left
// out with a warning. `caller` must be a valid file name. The user skill
// folders are backfilled into the table first, so a folder dropped there by
// hand resolves.
boost::asio::awaitable<SkillResult<std::vector<ResolvedAgentSkill>>> materialize_skills_for_agent_with_repo(
    std::shared_ptr<const SkillPaths> paths, std::shared_ptr<kalvex::db::ISkillRepository> repo, std::string caller,
    std::vector<std::string> names);

// Makes every skill folder visible as <workspace>/<dir>/<name> in each native
// directory (a symbolic link, a recursive copy when linking fails). An
// existing entry is never replaced. Returns the number of entries made;
// fails only when a receiving directory cannot be created.
boost::asio::awaitable<SkillResult<std::size_t>> link_workspace_skills(std::filesystem::path workspace,
                                                                       std::vector<std::string> skill_dirs,
                                                                       std::vector<ResolvedAgentSkill> skills);

inline constexpr std::string_view kManagedSkillContextMarker = "<!-- kalvex-managed-skill-context -->";

// Rewrites the managed block (from the marker to the end of the file) of
// <workspace>/<relative_path>, keeping the user's text before it. Returns the
// written file.
boost::asio::awaitable<SkillResult<std::filesystem::path>> write_workspace_context_file(
    std::filesystem::path workspace, std::string relative_path, std::vector<ResolvedAgentSkill> skills);

// The managed block for these skills and descriptions (same order; an empty
// description adds no line), with the office tool note when `vqdx_cli_path`
// is given.
std::string render_workspace_context_block(const std::vector<ResolvedAgentSkill>& skills,
                                           const std::vector<std::string>& descriptions,
                                           const std::optional<std::string>& vqdx_cli_path);

// (name, description) of a SKILL.md front matter, both trimmed. The text
// opens with a line "---"; the first later line that is exactly "---" closes
// it; between them one YAML mapping without repeated keys. None without
// those, without a text "description" or with an empty one.
std::optional<std::pair<std::string, std::string>> parse_frontmatter_fields(std::string_view text);

// KALVEX_VQDX_CLI_PATH when set (even empty), invalid UTF-8 replaced.
std::optional<std::string> bundled_vqdxcli_env_path();

}  // namespace kalvexcore_conversation::skill_service
