#pragma once
// MCP tools as engine tools: each proxy forwards its calls as "tools/call"
// through the shared manager.
//
//   auto existing = registry.tool_names();            // the built-in tools
//   register_mcp_tools(registry, manager, existing, config.mcp.servers);
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kalvex-mcp/manager.hpp"
#include "kalvex-tools/tool.hpp"

namespace kalvex_mcp {

class McpToolProxy final : public kalvex_tools::Tool {
 public:
  McpToolProxy(std::string name, std::string tool_name, std::string server_name, std::string description,
               kalvex::json input_schema, std::shared_ptr<const McpManager> manager, bool deferred);

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  kalvex::json input_schema() const override { return input_schema_; }
  bool is_concurrency_safe() const override { return false; }
  // Text items as they are, "[image: <type>]", "[resource]", one per line;
  // a failure is "MCP tool error: <error>".
  boost::asio::awaitable<kalvex_types::ToolResult> execute(kalvex::json input) const override;
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Mcp; }
  bool is_deferred() const override { return deferred_; }
  // "MCP server/tool: {compact input}"
  std::string describe(const kalvex::json& input) const override;

  const std::string& tool_name() const { return tool_name_; }
  const std::string& server_name() const { return server_name_; }

 private:
  std::string name_, tool_name_, server_name_, description_;
  kalvex::json input_schema_;
  std::shared_ptr<const McpManager> manager_;
  bool deferred_;
};

// One proxy per tool of every connected server. A tool named like one of
// `existing_names`, or offered by more than one server, is registered as
// "mcp__<server>_<tool>"; a server's proxies are deferred unless its
// configuration sets `deferred` to false.
void register_mcp_tools(kalvex_tools::ToolRegistry& registry, const std::shared_ptr<const McpManager>& manager,
                        const std::vector<std::string>& existing_names,
                        const std::map<std::string, McpServerConfig>& servers);

}  // namespace kalvex_mcp
