#pragma once
// A skill resolver over a temporary folder of skills (<root>/<name>/SKILL.md),
// standing in for the skill library in creation tests: the auto-injected
// names are given, named skills resolve when their folder exists, links are
// symbolic links made in each native directory.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kalvexcore-conversation/skill_resolver.hpp"

namespace kalvexcore_conversation::testing {

class FolderSkillResolver final : public SkillResolver {
 public:
  FolderSkillResolver(std::filesystem::path root, std::vector<std::string> auto_inject)
      : root_(std::move(root)), auto_inject_(std::move(auto_inject)) {}

  // A skill folder with a SKILL.md carrying a frontmatter description.
  void add_skill(const std::string& name) const {
    std::filesystem::create_directories(root_ / name);
    std::ofstream(root_ / name / "SKILL.md") << "---\nname: " << name << "\ndescription: The " << name
                                             << " skill.\n---\nDo " << name << " things.\n";
  }

  boost::asio::awaitable<std::vector<std::string>> auto_inject_names() override { co_return auto_inject_; }

  boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string> names) override {
    std::vector<ResolvedAgentSkill> out;
    for (auto& n : names) {
      if (std::filesystem::is_regular_file(root_ / n / "SKILL.md")) out.push_back({n, root_ / n});
    }
    co_return out;
  }

  boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string>) override {
    co_return std::vector<LoadedAgentSkill>{};
  }

  boost::asio::awaitable<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                           std::vector<std::filesystem::path> dirs,
                                                           std::vector<ResolvedAgentSkill> skills) override {
    std::size_t links = 0;
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::create_directories(workspace / d, ec);
      for (const auto& s : skills) {
        std::filesystem::create_directory_symlink(s.path, workspace / d / s.name, ec);
        if (!ec) ++links;
      }
    }
    co_return links;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::string> auto_inject_;
};

}  // namespace kalvexcore_conversation::testing
