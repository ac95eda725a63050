#pragma once
// Finding skills: skill folders (a folder holding a regular file named
// exactly SKILL.md), commands folders (also single "*.md" files), bundled
// definitions and MCP resources, then the two de-duplication passes.
//
// A folder scan is plain blocking work; the async entry points run it on the
// blocking pool. Scans follow directory links and remember the folders they
// entered, so a link back to a parent ends instead of recursing forever.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-skills/mcp.hpp"
#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

namespace fs = std::filesystem;

std::string build_namespace(const fs::path& root, const fs::path& skill_dir);

// A regular file (not a link) named exactly `name` in `dir`.
std::optional<fs::path> find_exact_file(const fs::path& dir, std::string_view name);

// `canonical_file`, when the caller knows it, spares resolving the path again.
std::optional<LoadedSkill> load_skill_file(const fs::path& file, const fs::path& skill_dir, const fs::path& root,
                                           SkillSource source, LoadedFrom loaded_from,
                                           const std::optional<fs::path>& canonical_file = std::nullopt);

// Blocking scans of one root.
std::vector<LoadedSkill> scan_skills_dir(const fs::path& root, SkillSource source,
                                         LoadedFrom loaded_from = LoadedFrom::SkillsDir);
std::vector<LoadedSkill> scan_commands_dir(const fs::path& root, SkillSource source);

boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_dir(fs::path dir, SkillSource source,
                                                                      LoadedFrom loaded_from = LoadedFrom::SkillsDir);
boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_commands_dir(fs::path dir, SkillSource source);

std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills);
std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills);

// Every skill the engine of `cwd` can use, in precedence order: bundled,
// MCP, user skills, project skills (nearest first), additional folders, user
// commands, project commands. Never fails; a failure drops only what it
// concerns.
boost::asio::awaitable<std::vector<SkillMetadata>> load_all_skills(fs::path cwd, std::vector<fs::path> additional_dirs,
                                                                   std::shared_ptr<McpSkillSource> mcp = nullptr);

}  // namespace kalvex_skills
