#include "api-types/agent_build_extra.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(SessionMcpStdio) {
  f.field(&R::command, "command");
  f.field(&R::args, "args").defaulted();
  f.field(&R::env, "env").defaulted();
}

KALVEX_RECORD_FIELDS(SessionMcpHttp) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted();
}

KALVEX_RECORD_FIELDS(SessionMcpSse) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted();
}

KALVEX_RECORD_FIELDS(SessionMcpStreamableHttp) {
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").defaulted();
}

std::string_view transport_type_text(const SessionMcpTransport& transport) {
  return kalvex_union_texts(record::Tag<SessionMcpTransport>{})[transport.index()];
}

const SessionMcpUrl* url_of(const SessionMcpTransport& transport) {
  return std::visit(
      [](const auto& t) -> const SessionMcpUrl* {
        if constexpr (std::is_base_of_v<SessionMcpUrl, std::decay_t<decltype(t)>>) {
          return &t;
        } else {
          return nullptr;
        }
      },
      transport);
}

KALVEX_RECORD_FIELDS(SessionMcpServer) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::transport, "transport");
}

KALVEX_RECORD_FIELDS(FollowSystemModel) {}

KALVEX_RECORD_FIELDS(OtherProviderModel) {
  f.field(&R::provider_id, "provider_id");
  f.field(&R::model_id, "model_id");
}

KALVEX_RECORD_FIELDS(AcpBuildExtra) {
  f.field(&R::agent_id, "agent_id").null_when_absent();
  f.field(&R::backend, "backend").null_when_absent();
  f.field(&R::cli_path, "cli_path").null_when_absent();
  f.field(&R::agent_name, "agent_name").null_when_absent();
  f.field(&R::custom_agent_id, "custom_agent_id").null_when_absent();
  f.field(&R::preset_context, "preset_context").null_when_absent();
  f.field(&R::skills, "skills").defaulted();
  f.field(&R::preset_assistant_id, "preset_assistant_id").null_when_absent();
  f.field(&R::session_mode, "session_mode").null_when_absent();
  f.field(&R::current_model_id, "current_model_id").null_when_absent();
  f.field(&R::model_selection, "model_selection");
  f.field(&R::thought_level, "thought_level").null_when_absent();
  f.field(&R::cron_job_id, "cron_job_id").null_when_absent();
  f.field(&R::team_mcp_stdio_config, "team_mcp_stdio_config").null_when_absent();
  f.field(&R::mcp_server_ids, "mcp_server_ids").null_when_absent();
  f.field(&R::session_mcp_servers, "session_mcp_servers").defaulted();
  f.field(&R::user_id, "user_id").null_when_absent();
}

KALVEX_RECORD_FIELDS(KalvexngBuildExtra) {
  f.field(&R::system_prompt, "system_prompt");
  f.field(&R::preset_rules, "preset_rules");
  f.field(&R::skills, "skills").defaulted();
  f.field(&R::max_turns, "max_turns");
  f.field(&R::max_tool_call_malformed_turns, "max_tool_call_malformed_turns");
  f.field(&R::max_tool_call_failure_turns, "max_tool_call_failure_turns");
  f.field(&R::session_mode, "session_mode");
  f.field(&R::team_mcp_stdio_config, "team_mcp_stdio_config");
  f.field(&R::mcp_server_ids, "mcp_server_ids");
  f.field(&R::session_mcp_servers, "session_mcp_servers").defaulted();
  f.field(&R::backend, "backend");
  f.field(&R::user_id, "user_id");
}

KALVEX_RECORD_FIELDS(SlashCommandItem) {
  f.field(&R::command, "command");
  f.field(&R::description, "description");
  f.field(&R::completion_behavior, "completion_behavior");
  f.field(&R::empty_turn_tip_code, "empty_turn_tip_code");
  f.field(&R::empty_turn_tip_params, "empty_turn_tip_params");
}

}  // namespace kalvex::api
