#include "kalvexcore-ai-agent/capability/skill_manager.hpp"

#include <unordered_set>

#include "kalvexcore-common/log.hpp"

namespace kalvexcore_ai_agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kSkillTarget = "kalvexcore_ai_agent::capability::skill_manager";
}

asio::awaitable<std::expected<std::vector<SkillDefinition>, std::string>>
RepositorySkillLister::list_available_skills() {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(rows.error().message());
  std::vector<SkillDefinition> out;
  for (auto& row : *rows) {
    if (!row.enabled || row.deleted_at) continue;
    out.push_back(SkillDefinition{std::move(row.name), row.description.value_or(""), std::move(row.path), false});
  }
  co_return out;
}

std::shared_ptr<AcpSkillManager> AcpSkillManager::new_with_repo(std::shared_ptr<const SkillPaths> paths,
                                                                std::shared_ptr<kalvex::db::ISkillRepository> repo) {
  std::shared_ptr<AcpSkillManager> m(new AcpSkillManager());
  m->paths_ = std::move(paths);
  m->repo_ = repo;
  if (repo) m->lister_ = std::make_shared<RepositorySkillLister>(std::move(repo));
  return m;
}

std::shared_ptr<AcpSkillManager> AcpSkillManager::with_lister(std::shared_ptr<const SkillPaths> paths,
                                                              std::shared_ptr<SkillLister> lister,
                                                              std::shared_ptr<kalvex::db::ISkillRepository> repo) {
  std::shared_ptr<AcpSkillManager> m(new AcpSkillManager());
  m->paths_ = std::move(paths);
  m->lister_ = std::move(lister);
  m->repo_ = std::move(repo);
  return m;
}

asio::awaitable<std::vector<SkillDefinition>> AcpSkillManager::discover_by_names(std::vector<std::string> names) {
  if (names.empty()) {
    auto cache = co_await cache_lock_.write();
    auto flag = co_await discovered_lock_.write();
    cache_.clear();
    discovered_ = true;
    co_return std::vector<SkillDefinition>{};
  }
  std::vector<SkillDefinition> listed;
  if (lister_) {
    auto r = co_await lister_->list_available_skills();
    if (r) {
      listed = std::move(*r);
    } else {
      kalvex::log::warn(kSkillTarget, "discover_by_names: list_available_skills failed", {{"error", r.error()}});
    }
  }
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  auto cache = co_await cache_lock_.write();
  cache_.clear();
  for (auto& skill : listed) {
    if (wanted.contains(skill.name)) cache_.insert_or_assign(skill.name, std::move(skill));
  }
  auto flag = co_await discovered_lock_.write();
  discovered_ = true;
  std::vector<SkillDefinition> out;
  out.reserve(cache_.size());
  for (const auto& [name, def] : cache_) out.push_back(def);
  co_return out;
}

}  // namespace kalvexcore_ai_agent
