#pragma once
// Typed views of a conversation's extra JSON that the agent back ends need,
// the model choice of a conversation or scheduled job, the MCP servers handed
// to an agent session in full, and the slash commands an agent offers.
//
// The extra object is shared by many writers and readers: every view takes
// the keys it knows and skips the rest, so none of these records refuses a key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api-types/team_mcp.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// ---------------------------------------------------------------------------
// Session MCP servers, tagged by "type".

struct SessionMcpStdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const SessionMcpStdio&, const SessionMcpStdio&) = default;
};
KALVEX_RECORD(SessionMcpStdio);

// The three URL transports share their fields and differ in how the
// consumers connect.
struct SessionMcpUrl {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const SessionMcpUrl&, const SessionMcpUrl&) = default;
};
struct SessionMcpHttp : SessionMcpUrl {
  friend bool operator==(const SessionMcpHttp&, const SessionMcpHttp&) = default;
};
KALVEX_RECORD(SessionMcpHttp);
struct SessionMcpSse : SessionMcpUrl {
  friend bool operator==(const SessionMcpSse&, const SessionMcpSse&) = default;
};
KALVEX_RECORD(SessionMcpSse);
struct SessionMcpStreamableHttp : SessionMcpUrl {
  friend bool operator==(const SessionMcpStreamableHttp&, const SessionMcpStreamableHttp&) = default;
};
KALVEX_RECORD(SessionMcpStreamableHttp);

using SessionMcpTransport = std::variant<SessionMcpStdio, SessionMcpHttp, SessionMcpSse, SessionMcpStreamableHttp>;
KALVEX_UNION(SessionMcpTransport, "type", "stdio", "http", "sse", "streamable_http");

// The tag text of a transport ("stdio", "http", "sse", "streamable_http"), the
// name under which callers check what an agent supports.
std::string_view transport_type_text(const SessionMcpTransport& transport);
// The URL fields of a URL transport; null for stdio.
const SessionMcpUrl* url_of(const SessionMcpTransport& transport);

struct SessionMcpServer {
  std::string id;
  std::string name;
  SessionMcpTransport transport;
  friend bool operator==(const SessionMcpServer&, const SessionMcpServer&) = default;
};
KALVEX_RECORD(SessionMcpServer);

// ---------------------------------------------------------------------------
// Model selection, tagged by "kind".

struct FollowSystemModel {
  friend bool operator==(const FollowSystemModel&, const FollowSystemModel&) = default;
};
KALVEX_RECORD(FollowSystemModel);

struct OtherProviderModel {
  std::string provider_id;
  std::optional<std::string> model_id;
  friend bool operator==(const OtherProviderModel&, const OtherProviderModel&) = default;
};
KALVEX_RECORD(OtherProviderModel);

// Follow the system default at the time of use, or a fixed provider and
// optionally a fixed model of it.
using ModelSelection = std::variant<FollowSystemModel, OtherProviderModel>;
KALVEX_UNION(ModelSelection, "kind", "follow_system", "other_provider");

// ---------------------------------------------------------------------------
// Build-extra views.

// The ACP back end's view; written back only into a JSON value.
struct AcpBuildExtra {
  std::optional<std::string> agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> cli_path;
  std::optional<std::string> agent_name;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> preset_context;
  std::vector<std::string> skills;
  std::optional<std::string> preset_assistant_id;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;
  std::optional<ModelSelection> model_selection;
  std::optional<std::string> thought_level;
  std::optional<std::string> cron_job_id;
  std::optional<TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<std::vector<std::string>> mcp_server_ids;  // absent differs from empty
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> user_id;
  friend bool operator==(const AcpBuildExtra&, const AcpBuildExtra&) = default;
};
KALVEX_RECORD(AcpBuildExtra);

// The built-in engine's view; read only.
struct KalvexngBuildExtra {
  std::optional<std::string> system_prompt;
  std::optional<std::string> preset_rules;
  std::vector<std::string> skills;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::optional<std::string> session_mode;
  std::optional<TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> backend;
  std::optional<std::string> user_id;
  friend bool operator==(const KalvexngBuildExtra&, const KalvexngBuildExtra&) = default;
};
KALVEX_RECORD(KalvexngBuildExtra);

// ---------------------------------------------------------------------------
// Slash commands.

enum class SlashCommandCompletionBehavior { Normal, NeutralTipOnEmpty };
KALVEX_ENUM(SlashCommandCompletionBehavior, "normal", "neutral_tip_on_empty");

struct SlashCommandItem {
  std::string command;
  std::string description;
  std::optional<SlashCommandCompletionBehavior> completion_behavior;
  std::optional<std::string> empty_turn_tip_code;
  std::optional<json> empty_turn_tip_params;  // a present null is written as null
  friend bool operator==(const SlashCommandItem&, const SlashCommandItem&) = default;
};
KALVEX_RECORD(SlashCommandItem);

}  // namespace kalvex::api
