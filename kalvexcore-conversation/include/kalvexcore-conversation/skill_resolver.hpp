#pragma once
// The one way the conversation code reaches skills: which are injected into
// every agent, where named skills live, their instruction bodies, and links
// of skill folders into an agent workspace. No operation fails towards its
// caller: failures are logged and give an empty result.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kalvexcore_conversation {

struct ResolvedAgentSkill {
  std::string name;
  std::filesystem::path path;  // the folder holding the skill's SKILL.md
  friend bool operator==(const ResolvedAgentSkill&, const ResolvedAgentSkill&) = default;
};

struct LoadedAgentSkill {
  std::string name;
  std::string body;  // SKILL.md without its frontmatter
  friend bool operator==(const LoadedAgentSkill&, const LoadedAgentSkill&) = default;
};

class SkillResolver {
 public:
  virtual ~SkillResolver() = default;

  // Names in ascending byte order.
  virtual boost::asio::awaitable<std::vector<std::string>> auto_inject_names() = 0;
  virtual boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string> names) = 0;
  // In the order of the resolved skills.
  virtual boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names) = 0;
  // The number of entries made across all directories.
  virtual boost::asio::awaitable<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                                   std::vector<std::filesystem::path> skill_dirs,
                                                                   std::vector<ResolvedAgentSkill> skills) = 0;
};

}  // namespace kalvexcore_conversation
