#pragma once
// Skills offered by MCP servers as "skill://" resources. The engine's MCP
// client is adapted to McpSkillSource.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

struct McpResourceRef {
  std::string uri;
};

class McpSkillSource {
 public:
  virtual ~McpSkillSource() = default;
  virtual std::vector<std::string> server_names() const = 0;
  virtual bool server_supports_resources(const std::string& server) const = 0;
  // Errors are the display texts of the client's errors.
  virtual boost::asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> list_resources(
      std::string server) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string server,
                                                                                       std::string uri) = 0;
};

std::string uri_to_skill_name(std::string_view server, std::string_view uri);

boost::asio::awaitable<std::vector<LoadedSkill>> load_mcp_skills(McpSkillSource& source);

}  // namespace kalvex_skills
