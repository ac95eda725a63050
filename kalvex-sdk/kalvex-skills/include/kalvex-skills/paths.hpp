#pragma once
// Where skills live: the per-user "skills" and "commands" folders, and the
// ".kalvex/skills" and ".kalvex/commands" folders met walking up from the
// working directory to the git root (else the home directory).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex_skills {

namespace fs = std::filesystem;

// A directory, symbolic links followed.
bool is_existing_dir(const fs::path& p);

std::optional<fs::path> find_git_root(const fs::path& start);
// The git root of `start`, else the user's home directory.
std::optional<fs::path> stop_boundary(const fs::path& start);
// Existing directories `dir/sub`, from `start` up to and including the stop
// boundary (to the root when the walk never meets it), nearest first.
std::vector<fs::path> walk_up_dirs(const fs::path& start, std::string_view sub);

std::optional<fs::path> user_skills_dir();
std::optional<fs::path> user_commands_dir();
std::vector<fs::path> project_skills_dirs(const fs::path& cwd);
std::vector<fs::path> project_commands_dirs(const fs::path& cwd);
// Both lists above from one walk.
struct ProjectDirs {
  std::vector<fs::path> skills;
  std::vector<fs::path> commands;
};
ProjectDirs project_dirs(const fs::path& cwd);
std::vector<fs::path> additional_skills_dirs(const std::vector<fs::path>& dirs);

// "/" is already the separator here.
std::string normalize_path_separators(std::string_view path);

}  // namespace kalvex_skills
