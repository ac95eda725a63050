#pragma once
// Enumerations shared across the server. Their texts are the JSON form, the
// database column form and the form inside realtime events alike, so changing
// one breaks stored rows and every client: the texts are fixed.
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

// Kind of agent back end.
enum class AgentType { Acp, OpenclawGateway, Nanobot, Remote, Kalvexng, Gemini, Codex };
KALVEX_ENUM(AgentType, "acp", "openclaw-gateway", "nanobot", "remote", "kalvexng", "gemini", "codex");

// Where a conversation was started: this server's own API or an IM channel.
enum class ConversationSource { Kalvexcore, Telegram, Lark, Dingtalk, Weixin };
KALVEX_ENUM(ConversationSource, "kalvexcore", "telegram", "lark", "dingtalk", "weixin");

enum class ConversationStatus { Pending, Running, Finished };
KALVEX_ENUM(ConversationStatus, "pending", "running", "finished");

// Kind of a stored message.
enum class MessageType {
  Text,
  Tips,
  ToolCall,
  ToolGroup,
  AgentStatus,
  Permission,
  AcpToolCall,
  Plan,
  Thinking,
  AvailableCommands,
  SkillSuggest,
  CronTrigger,
};
KALVEX_ENUM(MessageType, "text", "tips", "tool_call", "tool_group", "agent_status", "permission",
            "acp_tool_call", "plan", "thinking", "available_commands", "skill_suggest", "cron_trigger");

enum class MessageStatus { Finish, Pending, Error, Work };
KALVEX_ENUM(MessageStatus, "finish", "pending", "error", "work");

// Side on which a message is shown.
enum class MessagePosition { Right, Left, Center, Pop };
KALVEX_ENUM(MessagePosition, "right", "left", "center", "pop");

// The agent configuration an MCP server entry is synchronised with.
enum class McpSource { Claude, Gemini, Qwen, Codex, Codebuddy, Opencode, Kalvexng, Nanobot, Kalvexcore };
KALVEX_ENUM(McpSource, "claude", "gemini", "qwen", "codex", "codebuddy", "opencode", "kalvexng", "nanobot",
            "kalvexcore");

enum class McpServerStatus { Connected, Disconnected, Error, Testing };
KALVEX_ENUM(McpServerStatus, "connected", "disconnected", "error", "testing");

// Why an agent process is stopped. Only ever logged, and logged by its name,
// so its texts are the enumerator names.
enum class AgentKillReason {
  IdleTimeout,
  AgentErrorRecovery,
  TeamMcpRebuild,
  TeamDeleted,
  ConversationDeleted,
  UserCancelTimeout,
  RuntimeCapabilityChanged,
  ProviderCredentialChanged,
};
KALVEX_ENUM(AgentKillReason, "IdleTimeout", "AgentErrorRecovery", "TeamMcpRebuild", "TeamDeleted",
            "ConversationDeleted", "UserCancelTimeout", "RuntimeCapabilityChanged", "ProviderCredentialChanged");


// The API protocol of an LLM endpoint.
enum class ProtocolType { OpenAi, Anthropic, Gemini, Unknown };
KALVEX_ENUM(ProtocolType, "openai", "anthropic", "gemini", "unknown");

enum class RemoteAgentStatus { Unknown, Connected, Pending, Error };
KALVEX_ENUM(RemoteAgentStatus, "unknown", "connected", "pending", "error");

enum class RemoteAgentAuthType { Bearer, Password, None };
KALVEX_ENUM(RemoteAgentAuthType, "bearer", "password", "none");

enum class RemoteAgentProtocol { Openclaw, Zeroclaw, Acp };
KALVEX_ENUM(RemoteAgentProtocol, "openclaw", "zeroclaw", "acp");

}  // namespace kalvex
