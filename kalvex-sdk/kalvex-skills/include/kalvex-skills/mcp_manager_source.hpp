#pragma once
// The engine's MCP manager as the source of "skill://" skills.
//
//   McpManagerSkillSource source(manager);
//   auto skills = co_await load_mcp_skills(source);
#include <memory>

#include "kalvex-mcp/manager.hpp"
#include "kalvex-skills/mcp.hpp"

namespace kalvex_skills {

class McpManagerSkillSource final : public McpSkillSource {
 public:
  explicit McpManagerSkillSource(std::shared_ptr<const kalvex_mcp::McpManager> manager) : manager_(std::move(manager)) {}

  std::vector<std::string> server_names() const override { return manager_->server_names(); }
  bool server_supports_resources(const std::string& server) const override {
    return manager_->server_supports_resources(server);
  }
  boost::asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> list_resources(
      std::string server) override;
  // The text of the first content that has one.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string server,
                                                                               std::string uri) override;

 private:
  std::shared_ptr<const kalvex_mcp::McpManager> manager_;
};

}  // namespace kalvex_skills
