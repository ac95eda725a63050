#include "kalvexcore-ai-agent/factory/acp_prompt_dump.hpp"

#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvexcore_ai_agent::factory {

namespace {

constexpr std::string_view kDumpTarget = "kalvexcore_ai_agent::dev_prompt_dump";
using kalvex::json;

// Environment and header values of MCP servers carry credentials.
json redacted_mcp_servers(const std::vector<::kalvexcore_ai_agent::acp::McpServer>& servers) {
  json out = json::array();
  for (const auto& server : servers) {
    json v = kalvex::to_json_value(server);
    for (const char* key : {"env", "headers"}) {
      if (auto it = v.find(key); it != v.end() && it->is_array()) {
        for (auto& entry : *it) {
          if (entry.is_object() && entry.contains("value")) entry["value"] = dev_prompt_dump::kRedacted;
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

json acp_resolved_context(const AcpSessionParams& params) {
  json config = kalvex::to_json_value(params.extra);
  if (auto team = config.find("team_mcp_stdio_config"); team != config.end() && team->is_object()) {
    if (team->contains("token")) (*team)["token"] = dev_prompt_dump::kRedacted;
  }
  json context = json::object();
  context["agent_id"] = params.metadata.id;
  context["agent_backend"] = params.metadata.backend ? json(*params.metadata.backend) : json(nullptr);
  context["workspace"] = json{{"path", params.cwd}, {"is_custom", params.is_custom}};
  context["preset_context"] = params.preset_context ? json(*params.preset_context) : json(nullptr);
  context["skills"] = params.extra.skills;
  context["mcp_servers"] = redacted_mcp_servers(params.mcp_servers);
  context["config"] = std::move(config);
  return context;
}

void dump_acp_final_input(const AcpSessionParams& params, const std::string& session_id, const SendMessageData& message,
                          const std::string& final_prompt) {
  if (!params.dump_prompts) return;
  dev_prompt_dump::AgentFinalInputDump dump;
  dump.input = json{{"content", final_prompt}};
  dump.resolved_context = acp_resolved_context(params);
  dump.kind = "acp-final-input";
  dump.backend = "acp";
  dump.conversation_id = params.conversation_id;
  dump.session_id = session_id;
  dump.msg_id = message.msg_id;
  if (message.turn_id) dump.turn_id = *message.turn_id;
  auto written = dev_prompt_dump::dump_agent_final_input(dev_prompt_dump::dump_dir(params.data_dir), std::move(dump));
  if (written) {
    kalvex::log::debug(kDumpTarget, "DEV agent final input dump written",
                       {{"conversation_id", params.conversation_id},
                        {"msg_id", message.msg_id},
                        {"path", written->string()}});
  } else {
    kalvex::log::warn(kDumpTarget, "DEV agent final input dump failed",
                      {{"conversation_id", params.conversation_id}, {"msg_id", message.msg_id}, {"error", written.error()}});
  }
}

}  // namespace kalvexcore_ai_agent::factory
