#pragma once
// Skills compiled into the program. Nothing in this system registers one;
// a component that wants bundled skills appends to registry() before skills
// are loaded. A skill's extra files are written below the system temporary
// directory so that its commands can use them.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

struct BundledSkillFile {
  std::string relative_path;
  std::string content;
};

struct BundledSkillDefinition {
  std::string name;
  std::string description;
  std::string content;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> when_to_use;
  std::optional<std::string> argument_hint;
  std::optional<std::string> model;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  bool hide_from_slash_command_tool = false;
  bool user_invocable = true;
  std::vector<BundledSkillFile> files;
};

struct BundledRegistry {
  std::mutex mutex;
  std::vector<BundledSkillDefinition> definitions;
};

BundledRegistry& registry();

SkillMetadata definition_to_metadata(const BundledSkillDefinition& def);
std::vector<SkillMetadata> get_bundled_skills();

// <temp>/kalvex-bundled-skills-<pid>/<name>
std::filesystem::path get_bundled_skill_extract_dir(std::string_view name);

struct BundledFileError {
  std::error_code code;
  std::string message;
};
std::expected<std::filesystem::path, BundledFileError> resolve_skill_file_path(const std::filesystem::path& dir,
                                                                               std::string_view relative);

// Writes the files below the skill's extraction folder (blocking). The
// per-process folder is created 0700 and refused when it is a link or not
// ours; nothing is written outside it, files are 0600.
std::expected<void, BundledFileError> extract_bundled_skill_files(std::string_view skill_name,
                                                                  const std::vector<BundledSkillFile>& files);

// The bundled records, each with its extraction folder once its files are
// written.
boost::asio::awaitable<std::vector<SkillMetadata>> prepare_bundled_skills();

}  // namespace kalvex_skills
