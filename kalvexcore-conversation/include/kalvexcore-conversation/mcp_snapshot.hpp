#pragma once
// The MCP servers frozen into a new conversation's extra: which transports
// its agent takes, the state of each server (stored or request-only), and
// the list of states kept one per server name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/models/agents.hpp"

namespace kalvexcore_conversation {

struct McpSupportPolicy {
  bool stdio = false;
  bool http = false;
  bool sse = false;
  bool streamable_http = false;

  static McpSupportPolicy all() { return {true, true, true, true}; }
  static McpSupportPolicy stdio_only() { return {true, false, false, false}; }
  friend bool operator==(const McpSupportPolicy&, const McpSupportPolicy&) = default;
};

// None when the command can be started, else why not. Asks the file system.
std::optional<std::string> validate_stdio_command(std::string_view command);

kalvex::api::ConversationMcpStatus classify_repo_mcp_status(const kalvex::db::McpServerRow& row,
                                                            const McpSupportPolicy& policy);
kalvex::api::ConversationMcpStatus classify_session_mcp_status(const kalvex::api::SessionMcpServer& server,
                                                               const McpSupportPolicy& policy);

// A status for a name already listed replaces it in place; a new name is
// appended and indexed.
void upsert_conversation_mcp_status(std::vector<kalvex::api::ConversationMcpStatus>& statuses,
                                    std::unordered_map<std::string, std::size_t>& index,
                                    kalvex::api::ConversationMcpStatus status);

}  // namespace kalvexcore_conversation
