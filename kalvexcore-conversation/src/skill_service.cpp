#include "kalvexcore-conversation/skill_service.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvex-skills/yaml_keys.hpp"

namespace kalvexcore_conversation::skill_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillServiceTarget = "kalvexcore_extension::skill_service";
constexpr std::string_view kContextHeading =
    "This workspace has the following assistant skills injected by Kalvex. Read the listed SKILL.md files and "
    "follow their instructions when the user asks for those capabilities.";
constexpr std::string_view kVqdxNote =
    "> **Binary location** \xE2\x80\x94 Kalvex injects the VQDX-CLI executable path as `KALVEX_VQDX_CLI_PATH` in "
    "the backend environment. If your tool execution environment strips custom environment variables, use the "
    "absolute path below instead of the variable:";

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

// Never throws: any error is "not a directory".
bool path_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A relative directory that stays below the workspace.
bool stays_below(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
}

fs::path resolve_workspace_skills_dir(const fs::path& workspace, const fs::path& relative) {
  auto candidate = workspace / relative;
  if (path_is_dir(candidate)) return candidate;
  if (relative.filename() == "skills" && relative.has_parent_path()) {
    auto alternative = workspace / relative.parent_path() / "skill";
    if (path_is_dir(alternative)) return alternative;
  }
  return candidate;
}

// A folder by device and inode: a walk that follows links enters each once,
// so links that form a cycle end it.
struct DirId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const DirId&, const DirId&) = default;
};

// True when `p` is a directory (following links) not entered before.
bool enter_dir(const fs::path& p, std::set<DirId>& visited) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return visited.insert(DirId{st.st_dev, st.st_ino}).second;
}

bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code copy_dir_recursive(const fs::path& src, const fs::path& dst, bool top, std::set<DirId>& visited) {
  std::error_code ec;
  if (top) {
    // The entry must be new: a concurrent run that made it first keeps it.
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return ec;
    if (!fs::create_directory(dst, ec)) return ec ? ec : std::make_error_code(std::errc::file_exists);
    enter_dir(src, visited);
  } else {
    fs::create_directories(dst, ec);
    if (ec) return ec;
  }
  fs::directory_iterator it(src, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const auto child = dst / it->path().filename();
    if (is_dir_following(it->path())) {
      // A folder met again through a link is left out, not copied forever.
      if (!enter_dir(it->path(), visited)) continue;
      if (auto nested = copy_dir_recursive(it->path(), child, false, visited)) return nested;
    } else {
      fs::copy_file(it->path(), child, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
  }
  return {};
}

// Creates one entry; true when it was made.
bool link_skill_or_fallback_copy(const ResolvedAgentSkill& skill, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(skill.path, target, ec);
  if (!ec) {
    kalvex::log::debug(kSkillServiceTarget, "linked workspace skill", {{"skill", skill.name}, {"target", path_text(target)}});
    return true;
  }
  // Someone else made the entry since the check: keep theirs.
  if (ec == std::errc::file_exists) return false;
  kalvex::log::warn(kSkillServiceTarget, "create_symlink failed; falling back to copy_dir_recursive",
                    {{"src", path_text(skill.path)},
                     {"dst", path_text(target)},
                     {"error", ec.message()},
                     {"raw_os_error", ec.category() == std::generic_category() || ec.category() == std::system_category()
                                          ? kalvex::json(ec.value())
                                          : kalvex::json()}});
  std::set<DirId> visited;
  if (auto copy_error = copy_dir_recursive(skill.path, target, true, visited)) {
    if (copy_error == std::errc::file_exists) return false;
    kalvex::log::warn(kSkillServiceTarget, "failed to link workspace skill",
                      {{"skill", skill.name}, {"target", path_text(target)}, {"error", copy_error.message()}});
    return false;
  }
  kalvex::log::debug(kSkillServiceTarget, "linked workspace skill", {{"skill", skill.name}, {"target", path_text(target)}});
  return true;
}

SkillResult<std::size_t> link_blocking(const fs::path& workspace, const std::vector<std::string>& skill_dirs,
                                       const std::vector<ResolvedAgentSkill>& skills) {
  std::size_t made = 0;
  for (const auto& dir_text : skill_dirs) {
    const fs::path relative(dir_text);
    if (!stays_below(relative)) {
      kalvex::log::warn(kSkillServiceTarget, "skipping skills dir outside the workspace", {{"dir", dir_text}});
      continue;
    }
    const auto receiving = resolve_workspace_skills_dir(workspace, relative);
    std::error_code ec;
    fs::create_directories(receiving, ec);
    if (ec) return std::unexpected(SkillServiceError::io(ec.message()));
    for (const auto& skill : skills) {
      if (!validate_filename(skill.name)) continue;
      const auto target = receiving / skill.name;
      std::error_code stat_error;
      const auto status = fs::symlink_status(target, stat_error);
      if (stat_error && stat_error != std::errc::no_such_file_or_directory) {
        kalvex::log::warn(kSkillServiceTarget, "skipping skill link: failed to stat target",
                          {{"target", path_text(target)}, {"error", stat_error.message()}});
        continue;
      }
      if (fs::exists(status)) continue;
      if (link_skill_or_fallback_copy(skill, target)) ++made;
    }
  }
  return made;
}

// A SKILL.md may lie in a folder a user names: a named pipe there is
// refused instead of holding the thread.
std::expected<std::string, std::error_code> read_text_file(const fs::path& path) { return kalvex::read_file_bytes(path); }

SkillResult<fs::path> write_context_blocking(const fs::path& workspace, const std::string& relative_path,
                                             const std::vector<ResolvedAgentSkill>& skills,
                                             const std::optional<std::string>& vqdx) {
  std::vector<std::string> descriptions;
  descriptions.reserve(skills.size());
  for (const auto& skill : skills) {
    std::string description;
    if (auto text = read_text_file(skill.path / "SKILL.md"); text && kalvex::text::is_utf8(*text)) {
      if (auto fields = parse_frontmatter_fields(*text)) description = std::move(fields->second);
    }
    descriptions.push_back(std::move(description));
  }
  const auto block = render_workspace_context_block(skills, descriptions, vqdx);
  const auto target = workspace / relative_path;

  std::string kept;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto existing = read_text_file(target);
    // A file we cannot read as text is the user's: never replace it by the
    // block alone.
    if (!existing) return std::unexpected(SkillServiceError::io(existing.error().message()));
    if (!kalvex::text::is_utf8(*existing)) {
      return std::unexpected(SkillServiceError::io("existing context file is not valid UTF-8: " + path_text(target)));
    }
    kept = std::move(*existing);
    if (auto at = kept.find(kManagedSkillContextMarker); at != std::string::npos) kept.resize(at);
  }
  kept += block;

  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(SkillServiceError::io(ec.message()));
  // Replaced whole: two writers never interleave their bytes, a reader sees
  // the old or the new file, and a writer killed part way leaves nothing in
  // the workspace. A link there gives way rather than leading the write out
  // of the workspace.
  kalvex::ReplaceFileOptions options;
  options.follow_links = false;
  if (auto w = kalvex::replace_file_atomically(target, kept, options)) {
    return std::unexpected(SkillServiceError::io(w.message()));
  }
  kalvex::log::debug(kSkillServiceTarget, "wrote workspace context file",
                     {{"target", path_text(target)}, {"skills", skills.size()}});
  return target;
}

// Plain YAML scalars that the core schema reads as something else than text
// (null, booleans, numbers).
bool is_plain_non_string(const YAML::Node& node) {
  if (node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  static constexpr std::string_view kWords[] = {"~",     "null",  "Null", "NULL", "true",  "True",  "TRUE",
                                                "false", "False", "FALSE", ".inf", "-.inf", "+.inf", ".nan",
                                                ".Inf",  "-.Inf", "+.Inf", ".INF", "-.INF", "+.INF", ".NaN",
                                                ".NAN"};
  if (s.empty() || std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords)) return true;
  std::string_view digits = s;
  if (digits.starts_with("0x") || digits.starts_with("0o")) {
    const int base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
    unsigned long long v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    return !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size() &&
         digits.find_first_of("0123456789") != std::string_view::npos;
}

// Component-wise path order, as the folder walk sorts its finds.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// The skill folders below `folder` into `out` (unsorted).
std::error_code collect_skill_dirs(const fs::path& folder, std::vector<fs::path>& out, std::set<DirId>& visited) {
  std::error_code ec;
  if (fs::exists(folder / "SKILL.md", ec)) {
    out.push_back(folder);
    return {};
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  std::vector<fs::path> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // a failing read ends the listing as if complete
    children.push_back(it->path());
  }
  for (const auto& child : children) {
    if (!enter_dir(child, visited)) continue;
    if (auto nested = collect_skill_dirs(child, out, visited)) return nested;
  }
  return {};
}

SkillResult<std::vector<ScannedSkill>> scan_blocking(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::set<DirId> visited;
  enter_dir(root, visited);
  if (auto ec = collect_skill_dirs(root, dirs, visited)) return std::unexpected(SkillServiceError::io(ec.message()));
  std::stable_sort(dirs.begin(), dirs.end(), path_less);
  std::vector<ScannedSkill> out;
  for (const auto& dir : dirs) {
    const auto file = dir / "SKILL.md";
    auto text = read_text_file(file);
    std::string error;
    if (!text) {
      error = text.error().message();
    } else if (is_dir_following(file)) {
      error = std::make_error_code(std::errc::is_a_directory).message();
    } else if (!kalvex::text::is_utf8(*text)) {
      error = "stream did not contain valid UTF-8";
    }
    if (!error.empty()) {
      kalvex::log::warn(kSkillServiceTarget, "failed to read SKILL.md", {{"path", path_text(file)}, {"error", error}});
      continue;
    }
    auto fields = parse_frontmatter_fields(*text);
    if (!fields) continue;
    std::string name = std::move(fields->first);
    if (name.empty()) name = path_text(dir.filename());
    out.push_back(ScannedSkill{std::move(name), std::move(fields->second), path_text(dir)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScannedSkill& a, const ScannedSkill& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::string SkillServiceError::to_string() const {
  switch (kind_) {
    case Kind::Internal: return "Internal extension error: " + message_;
    case Kind::PathTraversal: return "Path traversal detected: " + message_;
    case Kind::Io:
    case Kind::Database: return message_;
  }
  return message_;
}

SkillServiceError SkillServiceError::database(kalvex::db::DbError error) {
  auto out = database(error.message());
  out.db_ = std::move(error);
  return out;
}

asio::awaitable<SkillResult<std::vector<ScannedSkill>>> scan_skill_dirs(fs::path root) {
  auto work = [&] { return scan_blocking(root); };
  try {
    co_return co_await kalvex::blocking(work);
  } catch (const std::exception&) {
    co_return std::unexpected(SkillServiceError::io("background task failed"));
  }
}

bool is_import_work_folder(std::string_view name) {
  return name.starts_with(".import-staging-") || name == ".import-tmp";
}

asio::awaitable<SkillResult<std::size_t>> sync_disk_user_skills_into_repo(
    fs::path user_skills_dir, std::shared_ptr<kalvex::db::ISkillRepository> repo) {
  auto scanned = co_await scan_skill_dirs(user_skills_dir);
  if (!scanned) co_return std::unexpected(scanned.error());
  std::size_t added = 0;
  for (auto& skill : *scanned) {
    const auto relative = fs::path(skill.path).lexically_relative(user_skills_dir);
    if (!relative.empty() && is_import_work_folder(relative.begin()->native())) continue;
    if (auto valid = validate_filename(skill.name); !valid) {
      kalvex::log::warn(kSkillServiceTarget, "skipping existing user skill with invalid name during database backfill",
                        {{"skill", skill.name}, {"error", valid.error().to_string()}});
      continue;
    }
    auto row = co_await repo->find_by_name_any(skill.name);
    if (!row) co_return std::unexpected(SkillServiceError::database(std::move(row.error())));
    if (*row) continue;
    kalvex::db::UpsertSkillParams params;
    params.name = skill.name;
    params.description = skill.description;
    params.path = skill.path;
    params.source = "user";
    params.enabled = true;
    auto stored = co_await repo->upsert(std::move(params));
    if (!stored) co_return std::unexpected(SkillServiceError::database(std::move(stored.error())));
    ++added;
  }
  if (added > 0) {
    kalvex::log::info(kSkillServiceTarget, "backfilled existing user skill directories into skill database",
                      {{"count", added}});
  }
  co_return added;
}

SkillResult<> validate_filename(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::unexpected(SkillServiceError::path_traversal(std::string(name)));
  }
  return {};
}

asio::awaitable<SkillResult<std::vector<SkillListItem>>> list_skills_from_repo(
    std::shared_ptr<const SkillPaths> paths, std::shared_ptr<kalvex::db::ISkillRepository> repo) {
  auto rows = co_await repo->list();
  if (!rows) co_return std::unexpected(SkillServiceError::database(std::move(rows.error())));
  std::vector<SkillListItem> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    SkillListItem item;
    item.name = std::move(row.name);
    item.description = row.description.value_or("");
    if (row.source == "builtin") {
      item.source = SkillSource::Builtin;
      const auto relative = (fs::path(row.path) / "SKILL.md").lexically_relative(paths->builtin_skills);
      if (!relative.empty() && *relative.begin() != "..") item.relative_location = relative.generic_string();
    } else if (row.source == "cron") {
      item.source = SkillSource::Cron;
    } else if (row.source == "extension") {
      item.source = SkillSource::Extension;
    } else {
      item.source = SkillSource::User;
    }
    items.push_back(std::move(item));
  }
  co_return items;
}

asio::awaitable<SkillResult<std::vector<ResolvedAgentSkill>>> materialize_skills_for_agent_with_repo(
    std::shared_ptr<const SkillPaths> paths, std::shared_ptr<kalvex::db::ISkillRepository> repo, std::string caller,
    std::vector<std::string> names) {
  if (auto valid = validate_filename(caller); !valid) co_return std::unexpected(valid.error());
  if (auto backfill = co_await sync_disk_user_skills_into_repo(paths->user_skills, repo); !backfill) {
    co_return std::unexpected(backfill.error());
  }
  std::vector<ResolvedAgentSkill> resolved;
  for (auto& name : names) {
    if (name.empty()) continue;
    if (!validate_filename(name)) {
      kalvex::log::warn(kSkillServiceTarget, "skipping skill with invalid name", {{"skill", name}});
      continue;
    }
    std::optional<fs::path> found;
    if (auto builtin = paths->builtin_skills / name; path_is_dir(builtin)) {
      found = builtin;
    } else if (auto auto_inject = paths->builtin_skills / "auto-inject" / name; path_is_dir(auto_inject)) {
      found = auto_inject;
    } else {
      auto row = co_await repo->find_by_name_any(name);
      if (!row) co_return std::unexpected(SkillServiceError::database(std::move(row.error())));
      if (*row) {
        if (path_is_dir((*row)->path)) {
          found = fs::path((*row)->path);
        } else {
          kalvex::log::warn(kSkillServiceTarget, "skill row points at a missing directory",
                            {{"skill", name}, {"path", (*row)->path}, {"deleted", (*row)->deleted_at.has_value()}});
        }
      } else if (auto cron = paths->cron_skills / name; path_is_dir(cron)) {
        found = cron;
      }
    }
    if (!found) {
      kalvex::log::warn(kSkillServiceTarget, "skill not found in any source", {{"skill", name}});
      continue;
    }
    resolved.push_back(ResolvedAgentSkill{std::move(name), std::move(*found)});
  }
  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const ResolvedAgentSkill& a, const ResolvedAgentSkill& b) { return a.name < b.name; });
  co_return resolved;
}

asio::awaitable<SkillResult<std::size_t>> link_workspace_skills(fs::path workspace, std::vector<std::string> skill_dirs,
                                                                std::vector<ResolvedAgentSkill> skills) {
  if (skill_dirs.empty()) co_return std::size_t{0};
  auto work = [&] { return link_blocking(workspace, skill_dirs, skills); };
  try {
    co_return co_await kalvex::blocking(work);
  } catch (const std::exception&) {
    co_return std::unexpected(SkillServiceError::io("background task failed"));
  }
}

asio::awaitable<SkillResult<fs::path>> write_workspace_context_file(fs::path workspace, std::string relative_path,
                                                                    std::vector<ResolvedAgentSkill> skills) {
  if (skills.empty()) {
    co_return std::unexpected(SkillServiceError::internal("write_workspace_context_file: empty skills"));
  }
  const auto vqdx = bundled_vqdxcli_env_path();
  auto work = [&] { return write_context_blocking(workspace, relative_path, skills, vqdx); };
  try {
    co_return co_await kalvex::blocking(work);
  } catch (const std::exception&) {
    co_return std::unexpected(SkillServiceError::io("background task failed"));
  }
}

std::string render_workspace_context_block(const std::vector<ResolvedAgentSkill>& skills,
                                           const std::vector<std::string>& descriptions,
                                           const std::optional<std::string>& vqdx_cli_path) {
  std::string out;
  out.append(kManagedSkillContextMarker).append("\n\n").append(kContextHeading).append("\n\n");
  for (std::size_t i = 0; i < skills.size(); ++i) {
    out.append("## ").append(skills[i].name).append("\n");
    if (i < descriptions.size() && !descriptions[i].empty()) out.append(descriptions[i]).append("\n");
    out.append("- Skill file: `").append(path_text(skills[i].path)).append("/SKILL.md`\n\n");
  }
  // Joining the lines leaves one line feed after the last (empty) line.
  out.pop_back();
  if (vqdx_cli_path) {
    out.append("\n").append(kVqdxNote).append("\n> `").append(*vqdx_cli_path).append("`\n");
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_frontmatter_fields(std::string_view text) {
  std::size_t body_start = 0;
  if (text.starts_with("---\n")) {
    body_start = 4;
  } else if (text.starts_with("---\r\n")) {
    body_start = 5;
  } else {
    return std::nullopt;
  }
  // The first later line that is exactly three hyphens closes it.
  std::size_t line = body_start;
  std::optional<std::size_t> close;
  while (line <= text.size()) {
    auto end = text.find('\n', line);
    auto content = text.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
    if (end != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
    if (content == "---") {
      close = line;
      break;
    }
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  if (!close) return std::nullopt;
  const std::string yaml(text.substr(body_start, *close - body_start));
  try {
    const auto documents = YAML::LoadAll(yaml);
    if (documents.size() != 1) return std::nullopt;
    const YAML::Node& root = documents.front();
    if (!root.IsMap() || kalvex_skills::find_duplicate_key(root)) return std::nullopt;
    const YAML::Node description = root["description"];
    if (!description || !description.IsScalar() || is_plain_non_string(description)) return std::nullopt;
    std::string name;
    if (const YAML::Node n = root["name"]; n && !n.IsNull()) {
      if (!n.IsScalar() || is_plain_non_string(n)) return std::nullopt;
      name = std::string(kalvex::text::trim(n.Scalar()));
    }
    auto trimmed = std::string(kalvex::text::trim(description.Scalar()));
    if (trimmed.empty()) return std::nullopt;
    return std::pair{std::move(name), std::move(trimmed)};
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> bundled_vqdxcli_env_path() {
  const char* value = std::getenv("KALVEX_VQDX_CLI_PATH");
  if (value == nullptr) return std::nullopt;
  return kalvex::text::lossy_utf8(value);
}

}  // namespace kalvexcore_conversation::skill_service
