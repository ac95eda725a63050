#include "kalvex-skills/mcp_manager_source.hpp"

namespace kalvex_skills {

boost::asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> McpManagerSkillSource::list_resources(
    std::string server) {
  auto listed = co_await manager_->list_resources(std::move(server));
  if (!listed) co_return std::unexpected(listed.error().display());
  std::vector<McpResourceRef> out;
  out.reserve(listed->size());
  for (auto& r : *listed) out.push_back(McpResourceRef{std::move(r.uri)});
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> McpManagerSkillSource::read_resource(std::string server,
                                                                                                    std::string uri) {
  auto contents = co_await manager_->read_resource(std::move(server), uri);
  if (!contents) co_return std::unexpected(contents.error().display());
  for (auto& c : *contents) {
    if (c.text) co_return std::move(*c.text);
  }
  co_return std::unexpected("No text content in resource '" + uri + "'");
}

}  // namespace kalvex_skills
