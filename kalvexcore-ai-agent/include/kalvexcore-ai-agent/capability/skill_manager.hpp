#pragma once
// AcpSkillManager: the process-wide skill manager of ACP sessions. It looks
// up the skills a conversation chose (by name) among the skills the library
// lists, for the skills index of a new session's first message.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvexcore-db/repos/skills.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvexcore_ai_agent {

// The skill directories computed at start-up, shared by handle.
struct SkillPaths {
  std::filesystem::path data_dir;
  std::filesystem::path user_skills;
  std::filesystem::path cron_skills;
  std::filesystem::path builtin_skills;
  std::filesystem::path builtin_rules;
  std::filesystem::path assistant_rules;
  std::filesystem::path assistant_skills;
};

struct SkillDefinition {
  std::string name;
  std::string description;
  std::string location;
  bool auto_inject = false;
  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

// The modification time of `path` itself (a final symbolic link is not
// followed); the Unix epoch when it cannot be read. Blocking (one lstat).
std::chrono::system_clock::time_point skill_modified_time(const std::filesystem::path& path);

// How a skill's location is dated for the order of the listing; blocking,
// called on the blocking pool.
using SkillTimeReader = std::function<std::chrono::system_clock::time_point(const std::filesystem::path&)>;

// The skill library's listing of the skills an agent can be offered.
class SkillLister {
 public:
  virtual ~SkillLister() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<SkillDefinition>, std::string>> list_available_skills() = 0;
};

// Lists the stored skills of the repository (enabled, not deleted).
class RepositorySkillLister final : public SkillLister {
 public:
  explicit RepositorySkillLister(std::shared_ptr<kalvex::db::ISkillRepository> repo) : repo_(std::move(repo)) {}
  boost::asio::awaitable<std::expected<std::vector<SkillDefinition>, std::string>> list_available_skills() override;

 private:
  std::shared_ptr<kalvex::db::ISkillRepository> repo_;
};

class AcpSkillManager {
 public:
  static std::shared_ptr<AcpSkillManager> new_with_repo(std::shared_ptr<const SkillPaths> paths,
                                                        std::shared_ptr<kalvex::db::ISkillRepository> repo);
  // With another listing (the skill library's, or a test's); `repo` is only
  // handed out by repo(). `read_time` dates the locations (empty:
  // skill_modified_time); tests hold it to stand for a slow directory.
  static std::shared_ptr<AcpSkillManager> with_lister(std::shared_ptr<const SkillPaths> paths,
                                                      std::shared_ptr<SkillLister> lister,
                                                      std::shared_ptr<kalvex::db::ISkillRepository> repo = nullptr,
                                                      SkillTimeReader read_time = {});

  // The definitions of the named skills that exist, newest first by the
  // modification time of their location, equal times by name; the cache is
  // rebuilt from scratch each time. The locations are dated after both
  // locks are let go, on a copy of what was found.
  boost::asio::awaitable<std::vector<SkillDefinition>> discover_by_names(std::vector<std::string> names);

  const std::shared_ptr<const SkillPaths>& paths() const { return paths_; }
  const std::shared_ptr<kalvex::db::ISkillRepository>& repo() const { return repo_; }

 private:
  AcpSkillManager() = default;
  std::shared_ptr<const SkillPaths> paths_;
  kalvexcore_runtime::AsyncRwLock cache_lock_;
  std::unordered_map<std::string, SkillDefinition> cache_;
  kalvexcore_runtime::AsyncRwLock discovered_lock_;
  bool discovered_ = false;
  std::shared_ptr<kalvex::db::ISkillRepository> repo_;
  std::shared_ptr<SkillLister> lister_;
  SkillTimeReader read_time_ = skill_modified_time;
};

}  // namespace kalvexcore_ai_agent
