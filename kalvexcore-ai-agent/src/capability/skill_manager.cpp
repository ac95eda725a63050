#include "kalvexcore-ai-agent/capability/skill_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvexcore_ai_agent {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kSkillTarget = "kalvexcore_ai_agent::capability::skill_manager";
}

std::chrono::system_clock::time_point skill_modified_time(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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
                                                              std::shared_ptr<kalvex::db::ISkillRepository> repo,
                                                              SkillTimeReader read_time) {
  std::shared_ptr<AcpSkillManager> m(new AcpSkillManager());
  m->paths_ = std::move(paths);
  m->lister_ = std::move(lister);
  m->repo_ = std::move(repo);
  if (read_time) m->read_time_ = std::move(read_time);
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
  std::vector<std::pair<std::chrono::system_clock::time_point, SkillDefinition>> dated;
  {
    auto cache = co_await cache_lock_.write();
    cache_.clear();
    for (auto& skill : listed) {
      if (wanted.contains(skill.name)) cache_.insert_or_assign(skill.name, std::move(skill));
    }
    auto flag = co_await discovered_lock_.write();
    discovered_ = true;
    dated.reserve(cache_.size());
    for (const auto& [name, def] : cache_) dated.emplace_back(std::chrono::system_clock::time_point{}, def);
  }
  // Dated on the copy with both locks let go: a home directory that is slow
  // to answer (a network mount) holds up only this call, not every session
  // that looks up its skills meanwhile.
  auto stat_all = [&dated, &read_time = read_time_] {
    for (auto& [time, def] : dated) time = read_time(def.location);
  };
  co_await kalvex::blocking(stat_all);
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.name < b.second.name;
  });
  std::vector<SkillDefinition> out;
  out.reserve(dated.size());
  for (auto& [time, def] : dated) out.push_back(std::move(def));
  co_return out;
}

}  // namespace kalvexcore_ai_agent
