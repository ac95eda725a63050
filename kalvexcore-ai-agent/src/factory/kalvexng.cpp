#include "kalvexcore-ai-agent/factory/kalvexng.hpp"

#include <algorithm>

#include "kalvex-agent/session.hpp"
#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"
#include "kalvexcore-ai-agent/factory/command.hpp"
#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"
#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/history_sanitize.hpp"
#include "kalvexcore-ai-agent/runtime_status.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::factory::kalvexng {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvex::json;
using kalvex_config::McpServerConfig;
using kalvex_config::TransportType;
using Reporter = kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter;

namespace {

constexpr std::string_view kFactoryTarget = "kalvexcore_ai_agent::factory::kalvexng";
constexpr const char* kTeamServerName = "kalvexcore-team";
// The saved sessions a build looks through.
constexpr std::uint64_t kSessionLookupLimit = 100;

McpServerConfig url_server(TransportType transport, std::string url, std::map<std::string, std::string> headers) {
  McpServerConfig c;
  c.transport = transport;
  c.url = std::move(url);
  c.headers = std::move(headers);
  return c;
}

asio::awaitable<std::expected<McpServerConfig, std::string>> stdio_server(std::string command,
                                                                          std::vector<std::string> args,
                                                                          std::map<std::string, std::string> env,
                                                                          const Reporter* reporter) {
  std::vector<EnvVar> vars;
  for (auto& [name, value] : env) vars.push_back({name, value});
  auto launch = co_await ensure_stdio_launch(std::move(command), std::move(args), std::move(vars), reporter);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  McpServerConfig c;
  c.transport = TransportType::Stdio;
  c.command = std::move(launch->command);
  c.args = std::move(launch->args);
  std::map<std::string, std::string> merged;
  for (auto& var : launch->env) merged[var.name] = std::move(var.value);  // the resolved values come last and win
  c.env = std::move(merged);
  co_return c;
}

// The saved session of the conversation in one store, sanitised; the load's
// failure text otherwise.
std::expected<kalvex_agent::Session, std::string> load_session(const fs::path& dir, const std::string& id,
                                                               std::size_t& dropped) {
  kalvex_agent::SessionManager store(dir, kSessionLookupLimit);
  auto loaded = store.load(id);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  dropped = manager::kalvexng::history_sanitize::sanitize_session_messages(loaded->messages);
  return std::move(*loaded);
}

}  // namespace

std::optional<std::string> compose_system_prompt(const std::optional<std::string>& system_prompt,
                                                 const std::optional<std::string>& preset_rules) {
  if (!preset_rules) return system_prompt;
  if (system_prompt) return *system_prompt + "\n\n" + *preset_rules;
  return preset_rules;
}

McpServerTable resolve_mcp_servers(const std::optional<kalvex::api::TeamMcpStdioConfig>& team) {
  McpServerTable table;
  if (!team) return table;
  McpServerConfig bridge;
  bridge.transport = TransportType::Stdio;
  bridge.command = team->binary_path;
  bridge.args = std::vector<std::string>{"mcp-team-stdio"};
  bridge.env = std::map<std::string, std::string>{{"TEAM_MCP_PORT", std::to_string(team->port)},
                                                  {"TEAM_MCP_TOKEN", team->token},
                                                  {"TEAM_AGENT_SLOT_ID", team->slot_id}};
  table.emplace(kTeamServerName, std::move(bridge));
  return table;
}

asio::awaitable<std::expected<McpServerConfig, std::string>> row_to_mcp_server_config(kalvex::db::McpServerRow row,
                                                                                      const Reporter* reporter) {
  auto transport = read_stored_mcp_transport(row);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  switch (transport->kind) {
    case StoredMcpTransport::Kind::Stdio:
      co_return co_await stdio_server(std::move(transport->command), std::move(transport->args),
                                      std::move(transport->env), reporter);
    case StoredMcpTransport::Kind::Sse:
    case StoredMcpTransport::Kind::Http:
      co_return url_server(
          transport->kind == StoredMcpTransport::Kind::Sse ? TransportType::Sse : TransportType::StreamableHttp,
          std::move(transport->url), std::move(transport->headers));
    case StoredMcpTransport::Kind::Unknown:
      break;
  }
  co_return std::unexpected("unsupported transport_type: " + row.transport_type);
}

asio::awaitable<std::expected<McpServerConfig, std::string>> session_server_to_mcp_server_config(
    kalvex::api::SessionMcpServer server, const Reporter* reporter) {
  if (auto* stdio = std::get_if<kalvex::api::SessionMcpStdio>(&server.transport)) {
    if (stdio->command.empty()) co_return std::unexpected(std::string("stdio: missing command"));
    co_return co_await stdio_server(stdio->command, stdio->args, stdio->env, reporter);
  }
  const std::string type(kalvex::api::transport_type_text(server.transport));
  const auto* url = kalvex::api::url_of(server.transport);
  if (url->url.empty()) co_return std::unexpected(type + ": missing url");
  co_return url_server(type == "sse" ? TransportType::Sse : TransportType::StreamableHttp, url->url, url->headers);
}

asio::awaitable<McpServerTable> load_user_mcp_servers(std::string conversation_id,
                                                      std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
                                                      std::optional<std::vector<std::string>> ids,
                                                      const Reporter* reporter) {
  McpServerTable out;
  auto rows = co_await list_user_mcp_rows(conversation_id, std::move(repo), std::move(ids), kFactoryTarget);
  for (auto& row : rows) {
    const std::string id = row.id;
    const std::string name = row.name;
    auto server = co_await row_to_mcp_server_config(std::move(row), reporter);
    if (!server) {
      kalvex::log::warn(kFactoryTarget, "user_mcp: failed to convert row; skipping",
                        {{"conversation_id", conversation_id},
                         {"server_id", id},
                         {"server_name", name},
                         {"error", server.error()}});
      continue;
    }
    out[name] = std::move(*server);
  }
  co_return out;
}

asio::awaitable<void> merge_session_snapshot_mcp_servers(std::string conversation_id, McpServerTable& table,
                                                         std::vector<kalvex::api::SessionMcpServer> servers,
                                                         const Reporter* reporter) {
  for (auto& server : servers) {
    const std::string id = server.id;
    const std::string name = server.name;
    auto converted = co_await session_server_to_mcp_server_config(std::move(server), reporter);
    if (!converted) {
      kalvex::log::warn(kFactoryTarget, "session_mcp: failed to convert session snapshot; skipping",
                        {{"conversation_id", conversation_id},
                         {"server_id", id},
                         {"server_name", name},
                         {"error", converted.error()}});
      continue;
    }
    const bool replaced = table.contains(name);
    table[name] = std::move(*converted);
    if (replaced) {
      kalvex::log::debug(kFactoryTarget, "session_mcp: session snapshot overrides repo-backed MCP config",
                         {{"conversation_id", conversation_id}, {"server_name", name}});
    }
  }
}

asio::awaitable<AgentResult<AgentInstance>> build(KalvexngSessionBuildContext context, FactoryContext factory,
                                                  kalvex::ProviderWithModel choice,
                                                  std::shared_ptr<const AgentFactoryDeps> deps) {
  const std::string conversation_id = factory.conversation_id;
  const auto& extra = context.extra;
  const Reporter reporter = runtime_status::node_runtime_reporter(
      kalvex::api::RuntimeStatusScope{kalvex::api::RuntimeStatusScopeKind::Conversation, conversation_id},
      deps->events);

  // 1.
  const auto system_prompt = compose_system_prompt(extra.system_prompt, extra.preset_rules);

  // 2-4. The team bridge first; a stored server never replaces it, the
  // conversation's own servers do.
  McpServerTable servers = resolve_mcp_servers(extra.team_mcp_stdio_config);
  if (deps->mcp_servers) {
    auto user = co_await load_user_mcp_servers(conversation_id, deps->mcp_servers, extra.mcp_server_ids, &reporter);
    for (auto& [name, server] : user) servers.emplace(name, std::move(server));
  }
  co_await merge_session_snapshot_mcp_servers(conversation_id, servers, extra.session_mcp_servers, &reporter);

  // 5.
  if (!servers.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, server] : servers) names.push_back(name);
    kalvex::log::info(kFactoryTarget, "Injecting MCP servers into kalvexng session",
                      {{"conversation_id", conversation_id}, {"mcp_count", servers.size()}, {"mcp_names", names}});
  }

  // 6-7. The provider record and its key.
  auto found = co_await deps->providers->find_by_id(choice.provider_id);
  if (!found) {
    co_return std::unexpected(AgentError::internal("Failed to load provider config: " + found.error().message()));
  }
  if (!*found) co_return std::unexpected(AgentError::bad_request("Provider '" + choice.provider_id + "' not found"));
  const kalvex::db::Provider record = std::move(**found);
  auto api_key = kalvex::crypto::decrypt_string(record.api_key_encrypted, deps->encryption_key);
  if (!api_key) co_return std::unexpected(AgentError::internal(api_key.error().message()));

  // 8-11. Model, engine provider, endpoint and Bedrock settings.
  const std::string model = choice.use_model && !choice.use_model->empty() ? *choice.use_model : choice.model;
  auto engine_provider = map_kalvexng_provider(record.platform, model, record.model_protocols);
  if (!engine_provider) co_return std::unexpected(std::move(engine_provider.error()));
  const auto endpoint =
      resolve_kalvexng_url_and_compat(record.platform, record.base_url, *engine_provider, model, record.is_full_url);
  if (endpoint.openai_api_mode == kalvex_config::OpenAiApiMode::Responses) {
    kalvex::log::info(kFactoryTarget, "Resolved Kalvexng OpenAI transport",
                      {{"conversation_id", conversation_id},
                       {"platform", record.platform},
                       {"provider", *engine_provider},
                       {"model", model},
                       {"is_full_url", record.is_full_url},
                       {"api_mode", "responses"}});
  }
  std::optional<kalvex_config::BedrockConfig> bedrock;
  if (record.platform == "bedrock") bedrock = resolve_bedrock_config(record.bedrock_config);

  // 12. The saved session: the data directory's store, else the legacy one
  // inside the workspace (read only; saves go to the data directory).
  const fs::path sessions_dir = session_store_dir(deps->data_dir);
  const fs::path legacy_dir = fs::path(factory.workspace) / ".kalvexng" / "sessions";
  struct Loaded {
    std::expected<kalvex_agent::Session, std::string> session;
    std::size_t dropped = 0;
    bool legacy = false;
  };
  auto load = [sessions_dir, legacy_dir, conversation_id] {
    Loaded out{std::unexpected(std::string()), 0, false};
    out.session = load_session(sessions_dir, conversation_id, out.dropped);
    if (!out.session) {
      out.session = load_session(legacy_dir, conversation_id, out.dropped);
      out.legacy = true;
    }
    return out;
  };
  Loaded loaded = co_await kalvex::blocking(std::move(load));
  std::optional<kalvex_agent::Session> resume;
  if (loaded.session) {
    kalvex::log::info(kFactoryTarget,
                      loaded.legacy ? "Loaded legacy kalvexng session from workspace"
                                    : "Loaded existing kalvexng session for resume",
                      {{"conversation_id", conversation_id},
                       {"session_id", loaded.session->id},
                       {"message_count", loaded.session->messages.size()},
                       {"sanitized_dropped", loaded.dropped}});
    resume = std::move(*loaded.session);
  } else {
    kalvex::log::debug(kFactoryTarget, "No existing kalvexng session found, starting fresh",
                       {{"conversation_id", conversation_id}, {"error", loaded.session.error()}});
  }

  // 13.
  ::kalvexcore_ai_agent::kalvexng::KalvexngResolvedConfig config;
  config.conversation_id = conversation_id;
  config.provider_id = choice.provider_id;
  config.provider = *engine_provider;
  config.api_key = std::move(*api_key);
  config.model = model;
  config.base_url = endpoint.base_url;
  config.max_tokens_field = endpoint.max_tokens_field;
  config.api_path = endpoint.api_path;
  config.openai_api_mode = endpoint.openai_api_mode;
  config.system_prompt = system_prompt;
  config.max_turns = extra.max_turns;
  config.max_tool_call_malformed_turns = extra.max_tool_call_malformed_turns;
  config.max_tool_call_failure_turns = extra.max_tool_call_failure_turns;
  config.skills = extra.skills;
  config.session_mode = extra.session_mode;
  config.env = factory.env;
  config.session_dir = sessions_dir;
  if (deps->dump_prompts) config.prompt_dump_dir = dev_prompt_dump::dump_dir(deps->data_dir);
  config.bedrock = std::move(bedrock);
  config.mcp_servers = std::move(servers);

  // 14.
  if (deps->dump_prompts && system_prompt) {
    dev_prompt_dump::PromptDump dump;
    dump.kind = "kalvexng-system-prompt";
    dump.conversation_id = conversation_id;
    dump.prompt = *system_prompt;
    dump.backend = "kalvexng";
    auto written = dev_prompt_dump::dump_prompt(*config.prompt_dump_dir, dump);
    if (written) {
      kalvex::log::debug(kFactoryTarget, "DEV prompt dump written",
                         {{"conversation_id", conversation_id}, {"path", written->string()}});
    } else {
      kalvex::log::warn(kFactoryTarget, "DEV prompt dump failed",
                        {{"conversation_id", conversation_id}, {"error", written.error()}});
    }
  }

  // 15.
  auto agent = co_await ::kalvexcore_ai_agent::kalvexng::KalvexngAgentManager::create(
      conversation_id, factory.workspace, std::move(config), std::move(resume));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return AgentInstance::kalvexng(std::move(*agent));
}

}  // namespace kalvexcore_ai_agent::factory::kalvexng
