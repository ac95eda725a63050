#include "kalvex-mcp/tool_proxy.hpp"

#include "kalvexcore-common/record.hpp"

namespace kalvex_mcp {

McpToolProxy::McpToolProxy(std::string name, std::string tool_name, std::string server_name, std::string description,
                           kalvex::json input_schema, std::shared_ptr<const McpManager> manager, bool deferred)
    : name_(std::move(name)),
      tool_name_(std::move(tool_name)),
      server_name_(std::move(server_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      manager_(std::move(manager)),
      deferred_(deferred) {}

boost::asio::awaitable<kalvex_types::ToolResult> McpToolProxy::execute(kalvex::json input) const {
  auto result = co_await manager_->call_tool(server_name_, tool_name_, std::move(input));
  if (!result) co_return kalvex_types::ToolResult::error("MCP tool error: " + result.error().display());
  std::string text;
  bool first = true;
  for (const auto& item : result->content) {
    if (!first) text += '\n';
    first = false;
    if (const auto* t = std::get_if<McpTextContent>(&item)) {
      text += t->text;
    } else if (const auto* img = std::get_if<McpImageContent>(&item)) {
      text += "[image: " + img->mime_type + "]";
    } else {
      text += "[resource]";
    }
  }
  co_return kalvex_types::ToolResult::success(std::move(text));
}

std::string McpToolProxy::describe(const kalvex::json& input) const {
  return "MCP " + server_name_ + "/" + tool_name_ + ": " + kalvex::dump_json(input);
}

void register_mcp_tools(kalvex_tools::ToolRegistry& registry, const std::shared_ptr<const McpManager>& manager,
                        const std::vector<std::string>& existing_names,
                        const std::map<std::string, McpServerConfig>& servers) {
  const auto tools = manager->all_tools();
  std::map<std::string, std::size_t> offered;  // tool name -> servers offering it
  for (const auto& [server, tool] : tools) ++offered[tool->name];
  for (const auto& [server, tool] : tools) {
    const bool collides = offered[tool->name] > 1 ||
                          std::find(existing_names.begin(), existing_names.end(), tool->name) != existing_names.end();
    std::string name = collides ? "mcp__" + server + "_" + tool->name : tool->name;
    auto cfg = servers.find(server);
    const bool deferred = cfg == servers.end() || cfg->second.is_deferred();
    registry.register_tool(std::make_shared<McpToolProxy>(std::move(name), tool->name, server,
                                                          tool->description.value_or(""), tool->input_schema, manager,
                                                          deferred));
  }
}

}  // namespace kalvex_mcp
