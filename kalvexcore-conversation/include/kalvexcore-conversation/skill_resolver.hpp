#pragma once
// The one way the conversation code reaches skills: which are injected into
// every agent, where named skills live, their instruction bodies, and links
// of skill folders into an agent workspace. No operation fails towards its
// caller: failures are logged and give an empty result.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-db/repos/skills.hpp"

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
  // In the order of the resolved skills. The default resolves the names with
  // this resolver's own resolve_skills and reads each SKILL.md; an unreadable
  // one is logged and left out.
  virtual boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names);
  // The number of entries made across all directories.
  virtual boost::asio::awaitable<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                                   std::vector<std::filesystem::path> skill_dirs,
                                                                   std::vector<ResolvedAgentSkill> skills) = 0;
};

// The second half of the default load_skill_bodies: reads each skill's
// SKILL.md on the blocking pool, in order.
boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_resolved_skill_bodies(
    std::vector<ResolvedAgentSkill> skills);

// A SKILL.md text without its front matter: after the opening "---" (leading
// white space allowed) up to the next "---" and the line feeds right after
// it. A text without both markers comes back unchanged.
std::string extract_skill_body(std::string_view text);

// The resolver over the skill library's directories and the skill table. It
// keeps no state besides the two handles.
class ExtensionSkillResolver final : public SkillResolver {
 public:
  ExtensionSkillResolver(std::shared_ptr<const kalvexcore_ai_agent::SkillPaths> paths,
                         std::shared_ptr<kalvex::db::ISkillRepository> repo)
      : paths_(std::move(paths)), repo_(std::move(repo)) {}

  boost::asio::awaitable<std::vector<std::string>> auto_inject_names() override;
  boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string> names) override;
  boost::asio::awaitable<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                           std::vector<std::filesystem::path> skill_dirs,
                                                           std::vector<ResolvedAgentSkill> skills) override;

 private:
  std::shared_ptr<const kalvexcore_ai_agent::SkillPaths> paths_;
  std::shared_ptr<kalvex::db::ISkillRepository> repo_;
};

}  // namespace kalvexcore_conversation
