#include "kalvex-skills/paths.hpp"

#include <sys/stat.h>

#include "kalvex-config/config.hpp"
#include "kalvexcore-runtime/cache.hpp"

namespace kalvex_skills {

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Same parent and equality stops as the walk: none at the top.
std::optional<fs::path> parent_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent;
}

}  // namespace

bool is_existing_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> find_git_root(const fs::path& start) {
  fs::path current = start;
  while (true) {
    if (entry_exists(current / ".git")) return current;
    auto parent = parent_of(current);
    if (!parent) return std::nullopt;
    current = std::move(*parent);
  }
}

std::optional<fs::path> stop_boundary(const fs::path& start) {
  if (auto root = find_git_root(start)) return root;
  return kalvexcore_runtime::cache::home_dir();
}

std::vector<fs::path> walk_up_dirs(const fs::path& start, std::string_view sub) {
  const auto boundary = stop_boundary(start);
  std::vector<fs::path> out;
  fs::path current = start;
  while (true) {
    fs::path candidate = current / sub;
    if (is_existing_dir(candidate)) out.push_back(std::move(candidate));
    if (boundary && current == *boundary) break;
    auto parent = parent_of(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  return out;
}

std::optional<fs::path> user_skills_dir() {
  auto base = kalvex_config::app_config_dir();
  if (!base) return std::nullopt;
  return *base / "skills";
}

std::optional<fs::path> user_commands_dir() {
  auto base = kalvex_config::app_config_dir();
  if (!base) return std::nullopt;
  return *base / "commands";
}

std::vector<fs::path> project_skills_dirs(const fs::path& cwd) { return walk_up_dirs(cwd, ".kalvex/skills"); }
std::vector<fs::path> project_commands_dirs(const fs::path& cwd) { return walk_up_dirs(cwd, ".kalvex/commands"); }

ProjectDirs project_dirs(const fs::path& cwd) {
  // One walk for both: the boundary is found once, and a level without a
  // ".kalvex" folder (nearly every one) costs one stat, not two.
  const auto boundary = stop_boundary(cwd);
  ProjectDirs out;
  fs::path current = cwd;
  while (true) {
    const fs::path base = current / ".kalvex";
    if (is_existing_dir(base)) {
      if (fs::path skills = base / "skills"; is_existing_dir(skills)) out.skills.push_back(std::move(skills));
      if (fs::path commands = base / "commands"; is_existing_dir(commands)) out.commands.push_back(std::move(commands));
    }
    if (boundary && current == *boundary) break;
    auto parent = parent_of(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  return out;
}
std::vector<fs::path> additional_skills_dirs(const std::vector<fs::path>& dirs) { return dirs; }

std::string normalize_path_separators(std::string_view path) { return std::string(path); }

}  // namespace kalvex_skills
