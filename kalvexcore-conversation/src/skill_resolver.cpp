#include "kalvexcore-conversation/skill_resolver.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-conversation/shared_skill_resolver.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvex-skills/file_cache.hpp"

namespace kalvexcore_conversation {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResolverTarget = "kalvexcore_conversation::skill_resolver";

std::expected<std::string, std::string> read_skill_file_res(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  auto text = std::move(out).str();
  if (!kalvex::text::is_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool is_unicode_space_res(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string extract_skill_body(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = kalvex::text::next_code_point(text, next);
    if (!is_unicode_space_res(c)) break;
    i = next;
  }
  const auto trimmed = text.substr(i);
  if (!trimmed.starts_with("---")) return std::string(text);
  const auto after_open = trimmed.substr(3);
  const auto close = after_open.find("---");
  if (close == std::string_view::npos) return std::string(text);
  auto body = after_open.substr(close + 3);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return std::string(body);
}

asio::awaitable<std::vector<LoadedAgentSkill>> load_resolved_skill_bodies(std::vector<ResolvedAgentSkill> skills) {
  // Most conversations start with the same skills: a body is read again only
  // when its file changed.
  static kalvex_skills::StampedCache<std::string> bodies;
  std::vector<LoadedAgentSkill> loaded;
  for (auto& skill : skills) {
    const auto file = skill.path / "SKILL.md";
    std::expected<std::string, std::string> text = std::unexpected(std::string("background task failed"));
    try {
      auto read = [&file]() -> std::expected<std::string, std::string> {
        std::string failure;
        auto body = bodies.get_or_load(file.native(), file, [&]() -> std::optional<std::string> {
          auto read = read_skill_file_res(file);
          if (!read) {
            failure = std::move(read.error());
            return std::nullopt;
          }
          return std::move(*read);
        });
        if (!body) return std::unexpected(std::move(failure));
        return std::move(*body);
      };
      text = co_await kalvex::blocking(read);
    } catch (const std::exception&) {
    }
    if (!text) {
      kalvex::log::warn(kResolverTarget, "Failed to read requested skill body",
                        {{"skill", skill.name},
                         {"path", kalvex::text::lossy_utf8(file.native())},
                         {"error", text.error()}});
      continue;
    }
    loaded.push_back(LoadedAgentSkill{std::move(skill.name), extract_skill_body(*text)});
  }
  co_return loaded;
}

asio::awaitable<std::vector<LoadedAgentSkill>> SkillResolver::load_skill_bodies(std::vector<std::string> names) {
  auto resolved = co_await resolve_skills(std::move(names));
  co_return co_await load_resolved_skill_bodies(std::move(resolved));
}

asio::awaitable<std::vector<std::string>> ExtensionSkillResolver::auto_inject_names() {
  auto items = co_await skill_service::list_skills_from_repo(paths_, repo_);
  if (!items) {
    kalvex::log::warn(kResolverTarget, "auto_inject_names: skill catalog lookup failed, falling back to empty",
                      {{"error", items.error().to_string()}});
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  for (auto& item : *items) {
    if (item.source != skill_service::SkillSource::Builtin || !item.relative_location) continue;
    if (!item.relative_location->starts_with("auto-inject/")) continue;
    names.push_back(std::move(item.name));
  }
  std::stable_sort(names.begin(), names.end());
  co_return names;
}

asio::awaitable<std::vector<ResolvedAgentSkill>> ExtensionSkillResolver::resolve_skills(
    std::vector<std::string> names) {
  if (names.empty()) co_return std::vector<ResolvedAgentSkill>{};
  auto resolved =
      co_await skill_service::materialize_skills_for_agent_with_repo(paths_, repo_, "workspace-link", std::move(names));
  if (!resolved) {
    kalvex::log::warn(kResolverTarget, "resolve_skills failed; returning empty list",
                      {{"error", resolved.error().to_string()}});
    co_return std::vector<ResolvedAgentSkill>{};
  }
  co_return std::move(*resolved);
}

asio::awaitable<std::size_t> ExtensionSkillResolver::link_workspace_skills(fs::path workspace,
                                                                          std::vector<fs::path> skill_dirs,
                                                                          std::vector<ResolvedAgentSkill> skills) {
  if (skill_dirs.empty() || skills.empty()) co_return 0;
  std::vector<std::string> dirs;
  dirs.reserve(skill_dirs.size());
  for (const auto& dir : skill_dirs) dirs.push_back(dir.string());
  const auto workspace_text = kalvex::text::lossy_utf8(workspace.native());
  auto linked = co_await skill_service::link_workspace_skills(std::move(workspace), std::move(dirs), std::move(skills));
  if (!linked) {
    kalvex::log::warn(kResolverTarget, "link_workspace_skills failed",
                      {{"workspace", workspace_text}, {"error", linked.error().to_string()}});
    co_return 0;
  }
  co_return *linked;
}

asio::awaitable<std::vector<LoadedAgentSkill>> SharedSkillResolver::load_skill_bodies(
    std::vector<std::string> requested) {
  if (allowed_skill_names_.empty()) co_return std::vector<LoadedAgentSkill>{};
  std::vector<std::string> selected;
  for (auto& name : requested) {
    if (std::find(allowed_skill_names_.begin(), allowed_skill_names_.end(), name) != allowed_skill_names_.end()) {
      selected.push_back(std::move(name));
    }
  }
  co_return co_await resolver_->load_skill_bodies(std::move(selected));
}

}  // namespace kalvexcore_conversation
