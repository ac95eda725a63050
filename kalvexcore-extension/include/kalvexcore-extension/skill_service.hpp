#pragma once
// The skill library over the file-level steps of the conversation package
// (`kalvexcore_conversation::skill_service`: folder walk, frontmatter,
// resolution, workspace links): the skill folders of this server, the
// catalogue sync at start-up, import, export and retirement of skills, and
// the assistant rule and skill texts kept as files. Every operation reports
// an ExtensionError; file work runs on the blocking pool.
//
//   auto paths = std::make_shared<const SkillPaths>(skill_service::resolve_skill_paths(exe_dir, data_dir));
//   auto synced = co_await skill_service::sync_skill_catalog_into_repo(paths, repo);
//   auto outcome = co_await skill_service::import_skills_with_repo(repo, paths, "/home/u/my-skill.zip");
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/skill.hpp"
#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-conversation/assistant_dispatch.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvexcore-db/repos/skills.hpp"
#include "kalvexcore-extension/error.hpp"

namespace kalvexcore_extension::skill_service {

using kalvexcore_ai_agent::SkillPaths;
// Lives with the agent package's skill manager, which orders by it and is
// built before this package.
using kalvexcore_ai_agent::skill_modified_time;
using kalvexcore_conversation::ResolvedAgentSkill;
using kalvexcore_conversation::skill_service::ScannedSkill;
using SkillRepo = std::shared_ptr<kalvex::db::ISkillRepository>;

template <class T = void>
using Result = boost::asio::awaitable<std::expected<T, ExtensionError>>;

inline constexpr std::uint64_t kMaxImportFileBytes = 52'428'800;
inline constexpr std::uint64_t kMaxImportTotalBytes = 209'715'200;
// What one zip may unpack to before its import is refused (the budget of the
// copy applies after); `KALVEX_SKILL_IMPORT_MAX_UNPACKED_BYTES` overrides it.
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = 4ull << 30;
std::uint64_t max_unpacked_bytes();

ExtensionError from_skill_service_error(const kalvexcore_conversation::skill_service::SkillServiceError& error);
ExtensionError from_dispatch_error(const kalvexcore_conversation::AssistantDispatchError& error);

// ---- folders and checks

// The seven folders from the executable's folder and the data directory;
// `KALVEX_BUILTIN_SKILLS_PATH` (non-empty UTF-8) replaces "builtin-skills".
SkillPaths resolve_skill_paths(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir);
kalvex::api::SkillPathsResponse get_skill_paths(const SkillPaths& paths);

std::expected<void, ExtensionError> validate_filename(std::string_view name);
// A relative "/"-separated path without "\", "..", a root or empty segments.
std::expected<void, ExtensionError> validate_builtin_skill_path(std::string_view path);
// A folder of that name (links followed) in the builtin folder or its
// "auto-inject" folder.
bool builtin_skill_exists(const SkillPaths& paths, std::string_view name);

kalvex::api::SkillListItemResponse skill_row_to_list_item(const kalvex::db::SkillRow& row, const SkillPaths& paths,
                                                          std::string description);

// ---- reading

Result<std::vector<ScannedSkill>> scan_skill_dirs(std::filesystem::path root);
// (name, description) of a skill folder or of its SKILL.md itself.
Result<std::pair<std::string, std::string>> read_skill_info(std::filesystem::path path);
// "" for a missing file.
Result<std::string> read_file_or_empty(std::filesystem::path path);

// ---- catalogue sync

Result<> sync_managed_skill_into_repo(SkillRepo repo, ScannedSkill skill, std::string source);
Result<std::size_t> sync_disk_user_skills_into_repo(std::filesystem::path user_skills_dir, SkillRepo repo);
Result<> purge_stale_builtin_skills(SkillRepo repo, std::set<std::string> keep);
Result<> sync_builtin_skills_into_repo(std::shared_ptr<const SkillPaths> paths, SkillRepo repo);
// What imports that died left in the user skill folder (start-up only):
// copy staging folders and zip unpacking folders whose process is gone are
// removed; a replaced skill parked as "<staging>.old" goes back to its name
// when nothing took its place. Blocking; the number removed.
std::size_t recover_interrupted_imports(const SkillPaths& paths);
// At start-up: recover_interrupted_imports, the backfill, then the builtin,
// auto-inject and scheduled-job passes and the purge (skipped when the
// builtin folder could not be scanned: every builtin row would look stale).
Result<> sync_skill_catalog_into_repo(std::shared_ptr<const SkillPaths> paths, SkillRepo repo);

Result<std::vector<ResolvedAgentSkill>> materialize_skills_for_agent_with_repo(std::shared_ptr<const SkillPaths> paths,
                                                                               SkillRepo repo, std::string caller,
                                                                               std::vector<std::string> names);

// The skills an agent can be offered: the builtin skills on disk (the
// "auto-inject" folder is not one), the auto-inject skills, then the stored
// skills whose names those did not give. A failed table read is the error.
class LibrarySkillLister final : public kalvexcore_ai_agent::SkillLister {
 public:
  LibrarySkillLister(std::shared_ptr<const SkillPaths> paths, SkillRepo repo)
      : paths_(std::move(paths)), repo_(std::move(repo)) {}
  boost::asio::awaitable<std::expected<std::vector<kalvexcore_ai_agent::SkillDefinition>, std::string>>
  list_available_skills() override;

 private:
  std::shared_ptr<const SkillPaths> paths_;
  SkillRepo repo_;
};

// ---- import, export, deletion

struct SkillImportBatchFailure {
  std::string source_name;
  std::string code;
  std::optional<std::string> error_path;
  std::optional<std::int64_t> actual_bytes;
  std::optional<std::int64_t> limit_bytes;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  friend auto operator<=>(const SkillImportBatchFailure&, const SkillImportBatchFailure&) = default;
};

struct SkillImportOutcome {
  std::string operation_id;
  std::vector<std::string> skill_names;  // sorted, unique
  std::vector<SkillImportBatchFailure> failures;  // by source name, then code
};

struct ImportedSkill {
  std::string name;
  std::optional<std::string> skill_id;
  std::uint64_t copied_bytes = 0;
  bool overwritten = false;  // a live, enabled row of the name existed
};

std::string import_source_label(const std::filesystem::path& path);
std::string import_source_name(const std::filesystem::path& path);
std::filesystem::path import_staging_dir(const SkillPaths& paths, std::string_view skill_name);
std::expected<std::filesystem::path, ExtensionError> normalize_import_source_path(const std::filesystem::path& path);
// The running total raised by `size`, or the file or total budget failure.
std::expected<std::uint64_t, ExtensionError> enforce_skill_import_budget(std::uint64_t size, std::uint64_t total,
                                                                        std::optional<std::string> path);
SkillImportBatchFailure skill_import_failure_from_error(std::string source_name, const ExtensionError& error);
// Unpacks strictly: a link entry, an unsafe name, an unreadable entry or
// more than `max_bytes` unpacked fails. Blocking.
std::expected<void, ExtensionError> extract_zip_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination,
                                                        std::uint64_t max_bytes);
kalvex::api::ImportSkillResponse to_response(const SkillImportOutcome& outcome);

Result<ImportedSkill> import_skill_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths,
                                             std::filesystem::path folder);
Result<SkillImportOutcome> import_skill_dirs_batch_with_repo(std::vector<std::filesystem::path> folders,
                                                             std::shared_ptr<const SkillPaths> paths, SkillRepo repo,
                                                             std::string operation_id, std::string source_label,
                                                             std::optional<std::string> source_path);
Result<SkillImportOutcome> import_skills_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths,
                                                   std::filesystem::path source);

Result<> export_skill_with_symlink(std::filesystem::path skill_path, std::filesystem::path target_dir);
Result<> delete_skill_with_repo(SkillRepo repo, std::shared_ptr<const SkillPaths> paths, std::string name);

// ---- assistant rule and skill texts (the fallback of the dispatcher)

Result<std::string> read_assistant_resource(std::filesystem::path folder, std::string assistant_id,
                                            std::optional<std::string> locale);
// Written through a sibling and a rename: a reader sees the old or the new text.
Result<> write_assistant_resource(std::filesystem::path folder, std::string assistant_id,
                                  std::optional<std::string> locale, std::string content);
Result<bool> delete_assistant_resource(std::filesystem::path folder, std::string assistant_id);

}  // namespace kalvexcore_extension::skill_service
