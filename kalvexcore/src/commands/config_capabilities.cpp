#include <utility>

#include "kalvexcore/capabilities.hpp"

namespace kalvex::app::config_capabilities {
namespace {

using Words = std::vector<std::string_view>;

// Field lists that several rows share.
const Words kMcpRedacted{"transport.headers", "transport.env"};
const Words kProviderRedacted{"api_key", "access_key", "secret_key"};
const Words kContent{"content"};
const Words kEnv{"env"};
const Words kAgentOverrideRedacted{"env", "secret overrides"};

std::vector<json> rows(std::initializer_list<CommandRecord> records) {
  std::vector<json> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(command(r));
  return out;
}

// Rows read as: path, description, input, stdin fields, selectors, redacted
// fields, readback, destructive.
std::vector<json> core_commands() {
  return rows({
      {{"capabilities"}, "Print this agent-readable capability contract.", "none", {}, {}, {}, false, false},
      {{"context"}, "Read the current runtime context and current conversation assistant.", "none", {}, {}, {}, false,
       false},
  });
}

std::vector<json> conversation_commands() {
  return rows({
      {{"conversation", "rename"}, "Rename a conversation.", "stdin_json", {"conversation_id", "name"},
       {"conversation_id"}, {}, true, false},
  });
}

std::vector<json> assistant_commands() {
  const Words id_locale{"assistant_id", "locale"};
  const Words id_locale_content{"assistant_id", "locale", "content"};
  const Words assistant{"assistant_id"};
  return rows({
      {{"assistants", "list"}, "List assistants.", "none", {}, {}, {}, false, false},
      {{"assistants", "get"}, "Read an assistant.", "stdin_json", id_locale, assistant, {}, false, false},
      {{"assistants", "create"}, "Create an assistant.", "stdin_json",
       {"name", "description", "agent_id", "prompts", "enabled_skills"}, {}, {}, true, false},
      {{"assistants", "update"}, "Update assistant metadata, defaults, or enabled skills.", "stdin_json", id_locale,
       assistant, {}, true, false},
      {{"assistants", "delete"}, "Delete an assistant.", "stdin_json", assistant, assistant, {}, true, true},
      // The server reads an import as {"assistants": [...]}: the contract names
      // that key so that an agent following it is not refused.
      {{"assistants", "import"}, "Import assistants.", "stdin_json", {"assistants"}, {}, {}, true, false},
      {{"assistants", "state"}, "Enable, disable, or reorder an assistant.", "stdin_json",
       {"assistant_id", "enabled", "sort_order"}, assistant, {}, true, false},
      {{"assistants", "rule", "read"}, "Read an assistant rule.", "stdin_json", id_locale, assistant, {}, false, false},
      {{"assistants", "rule", "write"}, "Write an assistant rule.", "stdin_json", id_locale_content, assistant,
       kContent, true, false},
      {{"assistants", "rule", "delete"}, "Delete an assistant rule.", "stdin_json", id_locale, assistant, kContent,
       true, true},
      {{"assistants", "skill", "read"}, "Read an assistant skill.", "stdin_json", id_locale, assistant, {}, false,
       false},
      {{"assistants", "skill", "write"}, "Write an assistant skill.", "stdin_json", id_locale_content, assistant,
       kContent, true, false},
      {{"assistants", "skill", "delete"}, "Delete an assistant skill.", "stdin_json", id_locale, assistant, kContent,
       true, true},
  });
}

std::vector<json> skill_commands() {
  return rows({
      {{"skills", "list"}, "List skills.", "none", {}, {}, {}, false, false},
      {{"skills", "info"}, "Read a skill's information.", "stdin_json", {"skill_path"}, {}, {}, false, false},
      {{"skills", "paths"}, "List the skill paths.", "none", {}, {}, {}, false, false},
      {{"skills", "import"}, "Import a skill.", "stdin_json", {"skill_path"}, {}, {}, true, false},
      {{"skills", "delete"}, "Delete a skill.", "stdin_json", {"skill_name"}, {}, {}, true, true},
      {{"skills", "scan"}, "Scan a folder for skills.", "stdin_json", {"folder_path"}, {}, {}, false, false},
      {{"skills", "external-paths", "list"}, "List external skill paths.", "none", {}, {}, {}, false, false},
      {{"skills", "external-paths", "add"}, "Add an external skill path.", "stdin_json", {"name", "path"}, {}, {},
       true, false},
      {{"skills", "external-paths", "remove"}, "Remove an external skill path.", "stdin_json", {"path"}, {}, {}, true,
       true},
      {{"skills", "market", "enable"}, "Enable the skill market.", "none", {}, {}, {}, true, false},
      {{"skills", "market", "disable"}, "Disable the skill market.", "none", {}, {}, {}, true, false},
  });
}

std::vector<json> mcp_commands() {
  const Words server{"server_id"};
  const Words url{"server_url"};
  return rows({
      {{"mcp", "servers", "list"}, "List MCP servers.", "none", {}, {}, kMcpRedacted, false, false},
      {{"mcp", "servers", "get"}, "Read an MCP server.", "stdin_json", server, {}, kMcpRedacted, false, false},
      {{"mcp", "servers", "create"}, "Create an MCP server.", "stdin_json", {"name", "transport"}, {}, kMcpRedacted,
       true, false},
      {{"mcp", "servers", "update"}, "Update an MCP server.", "stdin_json", {"server_id", "transport"}, {},
       kMcpRedacted, true, false},
      {{"mcp", "servers", "delete"}, "Delete an MCP server.", "stdin_json", server, {}, kMcpRedacted, true, true},
      {{"mcp", "servers", "toggle"}, "Toggle an MCP server.", "stdin_json", server, {}, kMcpRedacted, true, false},
      {{"mcp", "servers", "import"}, "Import MCP servers.", "stdin_json", {"servers"}, {}, kMcpRedacted, true, false},
      {{"mcp", "test-connection"}, "Test an MCP server connection.", "stdin_json", {"name", "transport"}, {},
       kMcpRedacted, false, false},
      {{"mcp", "agent-configs"}, "List the MCP configurations of installed agents.", "none", {}, {}, kMcpRedacted,
       false, false},
      {{"mcp", "oauth", "check-status"}, "Check the OAuth status of an MCP server.", "stdin_json", url, {}, {}, false,
       false},
      {{"mcp", "oauth", "login"}, "Log in to an MCP server with OAuth.", "stdin_json", url, {}, {}, true, false},
      {{"mcp", "oauth", "logout"}, "Log out of an MCP server's OAuth session.", "stdin_json", url, {}, {}, true,
       false},
      {{"mcp", "oauth", "authenticated"}, "List the MCP servers with OAuth sessions.", "none", {}, {}, {}, false,
       false},
  });
}

std::vector<json> provider_commands() {
  const Words provider{"provider_id"};
  return rows({
      {{"providers", "list"}, "List model providers.", "none", {}, {}, kProviderRedacted, false, false},
      {{"providers", "create"}, "Create a model provider.", "stdin_json", {"name", "platform", "base_url", "api_key"},
       {}, kProviderRedacted, true, false},
      {{"providers", "update"}, "Update a model provider.", "stdin_json", provider, {}, kProviderRedacted, true, false},
      {{"providers", "delete"}, "Delete a model provider.", "stdin_json", provider, {}, kProviderRedacted, true, true},
      {{"providers", "detect-protocol"}, "Detect a provider's API protocol.", "stdin_json", {"base_url", "api_key"},
       {}, kProviderRedacted, false, false},
      {{"providers", "fetch-models"}, "Fetch provider models from a raw provider config.", "stdin_json",
       {"platform", "base_url", "api_key"}, {}, kProviderRedacted, false, false},
      {{"providers", "models", "fetch"}, "Fetch and save models for a configured provider.", "stdin_json", provider,
       {}, kProviderRedacted, true, false},
      {{"providers", "health-check"}, "Check a provider model's health.", "stdin_json", {"provider_id", "model"}, {},
       kProviderRedacted, false, false},
  });
}

std::vector<json> settings_commands() {
  const Words secrets{"secrets"};
  return rows({
      {{"settings", "get"}, "Read the settings.", "none", {}, {}, {}, false, false},
      {{"settings", "patch"}, "Change settings.", "stdin_json",
       {"language", "notification_enabled", "cron_notification_enabled", "command_queue_enabled",
        "save_upload_to_workspace"},
       {"user_id"}, {}, true, false},
      {{"settings", "client", "get"}, "Read the client preferences.", "none", {}, {}, secrets, false, false},
      {{"settings", "client", "put"}, "Replace client preferences (free-form key-value map; null value removes a key).",
       "stdin_json", {}, {"user_id"}, secrets, true, false},
  });
}

std::vector<json> agent_commands() {
  const Words agent{"agent_id"};
  return rows({
      {{"agents", "list"}, "List agent catalog and custom agents.", "none", {}, {}, kEnv, false, false},
      {{"agents", "enable"}, "Enable or disable an agent.", "stdin_json", {"agent_id", "enabled"}, {}, kEnv, true,
       false},
      {{"agents", "overrides", "get"}, "Read an agent's overrides.", "stdin_json", agent, {}, kAgentOverrideRedacted,
       false, false},
      {{"agents", "overrides", "set"}, "Set an agent's overrides.", "stdin_json", agent, {}, kAgentOverrideRedacted,
       true, false},
      {{"agents", "custom", "create"}, "Create a custom agent.", "stdin_json", {"name", "command"}, {}, kEnv, true,
       false},
      {{"agents", "custom", "update"}, "Update a custom agent.", "stdin_json", {"agent_id", "name", "command"}, {},
       kEnv, true, false},
      {{"agents", "custom", "delete"}, "Delete a custom agent.", "stdin_json", agent, {}, kEnv, true, true},
      {{"agents", "custom", "try-connect"}, "Try to connect to a custom agent command.", "stdin_json", {"command"}, {},
       kEnv, false, false},
  });
}

std::vector<json> cron_commands() {
  const Words job{"job_id"};
  const Words conversation{"conversation_id"};
  return rows({
      {{"cron", "jobs", "list"}, "List cron jobs.", "none", {}, {}, {}, false, false},
      {{"cron", "jobs", "get"}, "Read a cron job.", "stdin_json", job, {}, {}, false, false},
      {{"cron", "jobs", "create"}, "Create a cron job.", "stdin_json",
       {"name", "schedule", "message", "conversation_id", "created_by"}, conversation, {}, true, false},
      {{"cron", "jobs", "update"}, "Update a cron job.", "stdin_json", job, {"conversation_id", "user_id"}, {}, true,
       false},
      {{"cron", "jobs", "delete"}, "Delete a cron job.", "stdin_json", job, {}, {}, true, true},
      {{"cron", "jobs", "run"}, "Run a cron job now.", "stdin_json", job, {}, {}, false, false},
      {{"cron", "jobs", "skill", "get"}, "Read a cron job's skill.", "stdin_json", job, {}, {}, false, false},
      {{"cron", "jobs", "skill", "save"}, "Save a cron job's skill.", "stdin_json", {"job_id", "content"}, {},
       kContent, true, false},
      {{"cron", "jobs", "skill", "delete"}, "Delete a cron job's skill.", "stdin_json", job, {}, kContent, true, true},
      {{"cron", "current", "list"}, "List scheduled tasks for the current conversation.", "none", {}, {}, {}, false,
       false},
      {{"cron", "current", "create"}, "Create the scheduled task for the current conversation.", "stdin_json",
       {"name", "schedule", "schedule_description", "message"}, conversation, {}, true, false},
      {{"cron", "current", "update"}, "Update the scheduled task for the current conversation.", "stdin_json", job,
       conversation, {}, true, false},
  });
}

json selector(std::string_view current, std::string_view literal) {
  return json{{"current", current}, {"literal", literal}};
}

}  // namespace

json command(const CommandRecord& record) {
  const bool context_free = record.path.size() == 1 && record.path.front() == "capabilities";
  return json{
      {"command", capability_records::label("config", record.path)},
      {"description", record.description},
      {"destructive", record.destructive},
      {"input", record.input},
      {"path", capability_records::words(record.path)},
      {"readback", record.readback},
      {"redacted_fields", capability_records::words(record.redacted_fields)},
      {"requires_context", context_free ? json::array()
                                        : json::array({"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"})},
      {"selectors", capability_records::words(record.selectors)},
      {"stdin_fields", capability_records::words(record.stdin_fields)},
  };
}

json domain(std::string_view name, std::vector<json> commands) {
  return capability_records::domain(name, std::move(commands));
}

json data() {
  return json{
      {"contract", "agent-facing-config-cli"},
      {"domains", json::array({
                      domain("core", core_commands()),
                      domain("conversation", conversation_commands()),
                      domain("assistants", assistant_commands()),
                      domain("skills", skill_commands()),
                      domain("mcp", mcp_commands()),
                      domain("providers", provider_commands()),
                      domain("settings", settings_commands()),
                      domain("agents", agent_commands()),
                      domain("cron", cron_commands()),
                  })},
      {"input",
       {{"business_flags", false},
        {"default_mode", "stdin_json"},
        {"selectors",
         {{"assistant_id", selector("resolve via KALVEX_CONVERSATION_ID", "treat as assistant id")},
          {"conversation_id", selector("resolve from KALVEX_CONVERSATION_ID", "treat as conversation id")},
          {"user_id", selector("resolve from KALVEX_USER_ID", "treat as user id")}}}}},
      {"output",
       {{"stderr", "single stable CONFIG_... error line"},
        {"stdout", "JSON envelope"},
        {"success_shape", {{"data", json::object()}, {"meta", {{"schema_version", 1}}}, {"success", true}}}}},
      {"runtime_context",
       {{"environment", json::array({"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"})},
        {"primary", "KALVEX_CONVERSATION_ID"}}},
      {"safety",
       {{"read_before_write", true},
        {"redacted_by_default",
         json::array({"provider api keys", "Bedrock access keys and secrets", "MCP headers", "MCP stdio env values",
                      "agent env values", "prompt and rule content outside explicit read commands"})}}},
      {"schema_version", 1},
      {"stability", "stable"},
  };
}

}  // namespace kalvex::app::config_capabilities
