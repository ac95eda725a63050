#include "kalvex-skills/mcp.hpp"

#include "kalvex-skills/frontmatter.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex_skills {

namespace {
constexpr std::string_view kMcpSkillsTarget = "kalvex_skills::mcp";
constexpr std::string_view kSkillScheme = "skill://";
}  // namespace

std::string uri_to_skill_name(std::string_view server, std::string_view uri) {
  if (uri.starts_with(kSkillScheme)) uri.remove_prefix(kSkillScheme.size());
  std::string rest(uri);
  for (char& c : rest) {
    if (c == '/') c = ':';
  }
  return std::string(server) + ":" + rest;
}

boost::asio::awaitable<std::vector<LoadedSkill>> load_mcp_skills(McpSkillSource& source) {
  std::vector<LoadedSkill> out;
  for (const std::string& server : source.server_names()) {
    if (!source.server_supports_resources(server)) continue;
    auto listed = co_await source.list_resources(server);
    if (!listed) {
      kalvex::log::warn(kMcpSkillsTarget, "failed to list mcp resources", {{"server", server}, {"error", listed.error()}});
      continue;
    }
    for (const auto& resource : *listed) {
      if (!resource.uri.starts_with(kSkillScheme)) continue;
      auto text = co_await source.read_resource(server, resource.uri);
      if (!text) {
        kalvex::log::warn(kMcpSkillsTarget, "failed to read mcp resource",
                          {{"server", server}, {"uri", resource.uri}, {"error", text.error()}});
        continue;
      }
      std::string name = uri_to_skill_name(server, resource.uri);
      auto parsed = parse_frontmatter(*text);
      std::string key = "<mcp:" + name + ">";
      out.push_back(LoadedSkill{parse_skill_fields(parsed.frontmatter, parsed.body, std::move(name), SkillSource::Mcp,
                                                   LoadedFrom::Mcp, std::nullopt),
                                std::move(key)});
    }
  }
  co_return out;
}

}  // namespace kalvex_skills
