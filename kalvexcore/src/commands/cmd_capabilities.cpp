#include <unistd.h>

#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/json_output.hpp"
#include "kalvexcore/port_policy.hpp"

namespace kalvex::app {

namespace capability_records {

json words(const std::vector<std::string_view>& words) {
  json out = json::array();
  for (auto w : words) out.push_back(w);
  return out;
}

std::string label(std::string_view family, const std::vector<std::string_view>& path) {
  std::string out(family);
  for (auto w : path) {
    out += ' ';
    out += w;
  }
  return out;
}

json domain(std::string_view name, std::vector<json> commands) {
  json list = json::array();
  for (auto& c : commands) list.push_back(std::move(c));
  return json{{"commands", std::move(list)}, {"name", name}};
}

}  // namespace capability_records

namespace cmd_capabilities {
namespace {

json index_domain(std::string_view name, std::string_view mode, std::string_view description, json runtime_required,
                  json safety) {
  const std::string n(name);
  return json{
      {"contract", "agent-facing-" + n + "-cli"},
      {"contract_command", n + " capabilities"},
      {"description", description},
      {"invocation", "kalvexcore " + n + " capabilities"},
      {"mode", mode},
      {"name", name},
      {"runtime_required", std::move(runtime_required)},
      {"safety", std::move(safety)},
  };
}

json index_domains() {
  const json context = json::array({"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"});
  json team_context = context;
  team_context.push_back("KALVEX_RUNTIME_TOKEN");

  json config = index_domain(
      "config", "read-write",
      "Manage Kalvex configuration: assistants, assistant rules, skills, MCP servers, providers, settings, agents, "
      "and scheduled tasks.",
      context, {{"can_write", true}, {"read_before_write", true}, {"redacted_by_default", true}});
  json diagnose = index_domain(
      "diagnose", "read-only",
      "Diagnose a running Kalvex installation: backend health, conversations, provider health, MCP, cron, teams, "
      "logs, and controlled GET reads.",
      context,
      {{"can_write", false}, {"escape_hatch", "diagnose http get"}, {"read_only", true}, {"redacted_by_default", true}});
  diagnose["optional_runtime"] = json::array({"KALVEX_LOG_DIR"});
  json team = index_domain("team", "team-collaboration",
                           "Engine-facing Team collaboration CLI fallback for engines without MCP injection.",
                           std::move(team_context),
                           {{"can_write", true},
                            {"does_not_accept_identity_authority_from_stdin", true},
                            {"runtime_token_required_for_context_and_call", true}});
  team["runtime_free_commands"] = json::array({"team capabilities", "team help"});
  return json::array({std::move(config), std::move(diagnose), std::move(team)});
}

json subcommand(std::string_view name, std::string_view description) {
  return json{{"description", description}, {"name", name}};
}

}  // namespace

json data() {
  return json{
      {"contract", "agent-facing-kalvexcore-cli"},
      {"domains", index_domains()},
      {"entrypoint", "kalvexcore capabilities"},
      {"input",
       {{"business_flags", false},
        {"default_mode", "stdin_json"},
        {"domain_contracts", "Use each domain's capabilities command for exact stdin fields and safety metadata."}}},
      {"non_agent_subcommands",
       json::array({subcommand("doctor", "Human/developer self-check for agent backend availability."),
                    subcommand("mcp-bridge", "Internal stdio to TCP bridge for team MCP."),
                    subcommand("mcp-team-stdio", "Internal team MCP stdio server."),
                    subcommand("prepare-managed-resources", "Packaging helper for managed runtime resources.")})},
      {"output",
       {{"stderr", "single stable ..._FAILED error line when output cannot be written"},
        {"stdout", "JSON envelope"},
        {"success_shape", {{"data", json::object()}, {"meta", {{"schema_version", 1}}}, {"success", true}}}}},
      {"purpose", "Top-level index for agent-facing KalvexCore CLI domains."},
      {"runtime_context",
       {{"environment", json::array({"KALVEX_HELPER_BIN", "KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID",
                                     "KALVEX_USER_ID", "KALVEX_VQDX_CLI_PATH"})},
        {"primary", "KALVEX_CONVERSATION_ID"},
        {"selectors",
         {{"assistant_id", {{"current", "resolve via current conversation"}}},
          {"conversation_id", {{"current", "resolve from KALVEX_CONVERSATION_ID"}}},
          {"user_id", {{"current", "resolve from KALVEX_USER_ID"}}}}}}},
      {"schema_version", 1},
      {"stability", "stable"},
  };
}

std::uint8_t run_capabilities() {
  const json envelope{{"data", data()}, {"meta", {{"schema_version", 1}}}, {"success", true}};
  if (print_json(envelope)) return 0;
  // The same line whatever the cause: the index announces exactly this.
  (void)write_all(STDERR_FILENO,
                  "CAPABILITIES_STDOUT_WRITE_FAILED command=\"capabilities\": failed to write JSON output\n");
  return 1;
}

}  // namespace cmd_capabilities
}  // namespace kalvex::app
