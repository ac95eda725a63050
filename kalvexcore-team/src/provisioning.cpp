#include "kalvexcore-team/provisioning.hpp"

#include <algorithm>

#include "kalvexcore-common/constants.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/workspace.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kProvisionTarget = "kalvexcore_team::provisioning";

using kalvex::AgentType;
using kalvex::text::trim;

// A JSON array of strings, or none.
std::optional<std::vector<std::string>> string_array(const std::string& text) {
  auto value = kalvex::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}


}  // namespace

boost::asio::awaitable<TeamResult<std::optional<TeamAssistantCatalogEntry>>>
TeamAssistantCatalogPort::resolve_team_selectable_assistant(std::string assistant_id) {
  auto listed = co_await list_team_selectable_assistants();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (auto& entry : *listed) {
    if (entry.assistant_id == assistant_id) co_return std::optional<TeamAssistantCatalogEntry>(std::move(entry));
  }
  co_return std::optional<TeamAssistantCatalogEntry>{};
}

namespace spawn_support {

TeamResult<AgentType> parse_agent_type(std::string_view backend) {
  auto type = kalvex::enum_from_text<AgentType>(backend);
  if (!type) return std::unexpected(TeamError::invalid_request("unsupported backend: " + std::string(backend)));
  if (*type == AgentType::Acp || *type == AgentType::Kalvexng) return *type;
  return std::unexpected(TeamError::invalid_request("This agent type is no longer supported for new conversations."));
}

std::string session_mode_for_backend(std::string_view backend, AgentType type, const kalvex::db::AgentMetadataRow* row) {
  if (row && row->yolo_id) {
    const auto yolo = trim(*row->yolo_id);
    if (!yolo.empty()) return std::string(yolo);
  }
  if (type != AgentType::Acp) return "yolo";
  if (backend == "claude" || backend == "codebuddy") return "bypassPermissions";
  if (backend == "codex") return "agent-full-access";
  if (backend == "cursor") return "agent";
  if (backend == "opencode") return "build";
  if (backend == "hermes") return "default";
  return "yolo";
}

std::optional<kalvex::db::AgentMetadataRow> find_acp_backend_metadata(const std::vector<kalvex::db::AgentMetadataRow>& rows,
                                                                      std::string_view backend) {
  for (const auto& row : rows) {
    if (row.agent_type == "acp" && row.backend && *row.backend == backend) return row;
  }
  return std::nullopt;
}

boost::asio::awaitable<TeamResult<std::optional<kalvex::db::AgentMetadataRow>>> acp_backend_metadata(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo, std::string backend) {
  auto rows = co_await repo->list_all();
  if (!rows) co_return std::unexpected(TeamError::database(std::move(rows.error())));
  co_return find_acp_backend_metadata(*rows, backend);
}

boost::asio::awaitable<std::optional<std::string>> default_model_for_backend(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents, std::shared_ptr<kalvex::db::IProviderRepository> providers,
    std::string backend) {
  if (backend == kalvex::constants::kBuiltinEngineBackend) {
    auto listed = co_await providers->list();
    if (!listed) co_return std::nullopt;
    for (const auto& p : *listed) {
      if (!p.enabled) continue;
      auto models = string_array(p.models);
      if (models && !models->empty()) co_return models->front();
    }
    co_return std::nullopt;
  }
  auto row = co_await agents->find_builtin_by_backend(backend);
  if (!row || !*row || !(*row)->available_models) co_return std::nullopt;
  auto value = kalvex::json::parse(*(*row)->available_models, nullptr, false);
  if (value.is_discarded()) co_return std::nullopt;
  if (value.is_object()) {
    auto current = value.find("current_model_id");
    if (current != value.end() && current->is_string() && !current->get_ref<const std::string&>().empty()) {
      co_return current->get<std::string>();
    }
  }
  const kalvex::json* list = nullptr;
  if (value.is_object()) {
    auto it = value.find("available_models");
    if (it != value.end() && it->is_array()) list = &*it;
  }
  if (!list && value.is_array()) list = &value;
  if (!list || list->empty()) co_return std::nullopt;
  const auto& first = list->front();
  if (!first.is_object()) co_return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

boost::asio::awaitable<TeamResult<std::pair<std::string, std::string>>> resolve_spawn_backend_and_model(
    std::shared_ptr<TeamAssistantCatalogPort> catalog, std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents,
    std::shared_ptr<kalvex::db::IProviderRepository> providers,
    std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> definitions, std::string assistant_id,
    std::string fallback_model) {
  auto entry = co_await catalog->resolve_team_selectable_assistant(assistant_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::unexpected(TeamError::invalid_request("Assistant is not available for team mode: " + assistant_id));
  // The catalogue always fills the backend; an entry without one reads as
  // not offered, as it does for the provisioner.
  if (!(*entry)->backend) {
    co_return std::unexpected(TeamError::invalid_request("Assistant is not available for team mode: " + assistant_id));
  }
  std::string backend = *(*entry)->backend;
  auto definition = co_await definitions->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(TeamError::database(std::move(definition.error())));
  if (!*definition) co_return std::unexpected(TeamError::invalid_request("Preset assistant not found: " + assistant_id));
  if ((*definition)->default_model_mode == "fixed" && (*definition)->default_model_value) {
    const auto pinned = trim(*(*definition)->default_model_value);
    if (!pinned.empty()) co_return std::pair{std::move(backend), std::string(pinned)};
  }
  if (auto model = co_await default_model_for_backend(agents, providers, backend)) {
    co_return std::pair{std::move(backend), std::move(*model)};
  }
  co_return std::pair{std::move(backend), std::move(fallback_model)};
}

}  // namespace spawn_support

namespace service {
void inherit_team_workspace(kalvex::json& extra, const std::string& workspace) {
  if (trim(workspace).empty()) return;
  extra["workspace"] = workspace;
}
}  // namespace service

std::string_view transport_log_name(TeamToolTransport transport) {
  return transport == TeamToolTransport::Mcp ? "Mcp" : "CliAssumed";
}

TeamResult<TeammateRole> TeamAgentProvisioner::normalized_role(std::string_view role_text) {
  const auto t = trim(role_text);
  if (t == "lead" || t == "leader") return TeammateRole::Lead;
  if (t == "teammate") return TeammateRole::Teammate;
  return std::unexpected(TeamError::invalid_request("invalid team agent role: " + std::string(role_text)));
}

std::optional<std::string> TeamAgentProvisioner::effective_assistant_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto t = trim(*id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

boost::asio::awaitable<TeamResult<std::string>> TeamAgentProvisioner::resolve_requested_backend(
    std::optional<std::string> backend, std::optional<std::string> assistant_id) {
  if (auto id = effective_assistant_id(assistant_id)) {
    auto entry = co_await catalog_->resolve_team_selectable_assistant(*id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (!*entry || !(*entry)->backend) {
      co_return std::unexpected(TeamError::invalid_request("Assistant is not available for team mode: " + *id));
    }
    co_return *(*entry)->backend;
  }
  if (backend) {
    const auto t = trim(*backend);
    if (!t.empty()) co_return std::string(t);
  }
  co_return std::unexpected(TeamError::invalid_request("backend is required when assistant_id is absent"));
}

kalvex::json TeamAgentProvisioner::build_team_extra(const std::string& team_id, const std::string& slot_id,
                                                    TeammateRole role, const std::string& backend,
                                                    const std::string& model,
                                                    const std::optional<std::string>& assistant_id,
                                                    const std::optional<std::string>& workspace, AgentType type,
                                                    const kalvex::db::AgentMetadataRow* row,
                                                    const std::optional<std::string>& session_mode) {
  std::string mode;
  if (session_mode && !trim(*session_mode).empty()) {
    mode = std::string(trim(*session_mode));
  } else {
    mode = spawn_support::session_mode_for_backend(backend, type, row);
  }
  kalvex::json extra = kalvex::json::object();
  extra["teamId"] = team_id;
  extra["slot_id"] = slot_id;
  extra["role"] = std::string(teammate_role_text(role));
  extra["backend"] = backend;
  extra["session_mode"] = std::move(mode);
  if (type != AgentType::Kalvexng) extra["current_model_id"] = model;
  if (assistant_id) extra["assistant_id"] = *assistant_id;
  if (workspace) service::inherit_team_workspace(extra, *workspace);
  return extra;
}

boost::asio::awaitable<TeamResult<TeamAgentProvisioner::AgentKind>> TeamAgentProvisioner::agent_kind(
    std::string backend) {
  auto row = co_await spawn_support::acp_backend_metadata(agents_, backend);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row) co_return AgentKind{AgentType::Acp, std::move(*row)};
  auto type = spawn_support::parse_agent_type(backend);
  if (!type) co_return std::unexpected(std::move(type.error()));
  co_return AgentKind{*type, std::nullopt};
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> TeamAgentProvisioner::first_enabled_provider() {
  auto listed = co_await providers_->list();
  if (!listed) co_return std::nullopt;
  for (const auto& p : *listed) {
    if (!p.enabled) continue;
    // Only the first enabled provider counts.
    auto models = string_array(p.models).value_or(std::vector<std::string>{});
    if (!models.empty() && !models.front().empty()) co_return std::pair{p.id, models.front()};
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<kalvex::ProviderWithModel> TeamAgentProvisioner::choose_provider(std::string backend,
                                                                                       std::string model) {
  kalvex::ProviderWithModel choice;
  if (auto listed = co_await providers_->list()) {
    for (const auto& p : *listed) {
      if (!p.enabled) continue;
      auto models = string_array(p.models);
      if (!models) continue;
      if (std::find(models->begin(), models->end(), model) != models->end()) {
        choice.provider_id = p.id;
        choice.model = std::move(model);
        co_return choice;
      }
    }
  }
  if (auto first = co_await first_enabled_provider()) {
    choice.provider_id = std::move(first->first);
    choice.model = std::move(first->second);
    co_return choice;
  }
  choice.provider_id = std::move(backend);
  choice.model = std::move(model);
  co_return choice;
}

boost::asio::awaitable<TeamResult<TeamConversationCreated>> TeamAgentProvisioner::create_team_conversation_for_agent(
    NewAgentProvisioning request) {
  auto kind = co_await agent_kind(request.backend);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  kalvex::json extra = build_team_extra(request.team_id, request.slot_id, request.role, request.backend, request.model,
                                        request.assistant_id, request.workspace, kind->type,
                                        kind->row ? &*kind->row : nullptr, request.session_mode);
  TeamConversationCreateRequest create;
  if (kind->type == AgentType::Kalvexng) {
    create.provider = co_await choose_provider(request.backend, request.model);
  } else {
    extra["provider_id"] = request.backend;
    extra["current_model_id"] = request.model;
  }
  create.user_id = request.user_id;
  create.name = request.name;
  create.assistant_id = request.assistant_id;
  create.extra = std::move(extra);
  if (!request.assistant_id) create.agent_type = kind->type;
  auto created = co_await conversations_->create_team_conversation(std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  kalvex::log::info(kProvisionTarget, "Team agent provisioned",
                    {{"team_id", request.team_id},
                     {"slot_id", request.slot_id},
                     {"conversation_id", created->conversation_id},
                     {"outcome", "created"}});
  co_return std::move(*created);
}

boost::asio::awaitable<TeamResult<TeamAgent>> TeamAgentProvisioner::provision_new_agent(NewAgentProvisioning request) {
  TeamAgent agent;
  agent.slot_id = request.slot_id;
  agent.name = request.name;
  agent.backend = request.backend;
  agent.model = request.model;
  agent.assistant_id = request.assistant_id;
  agent.role = request.role;
  auto created = co_await create_team_conversation_for_agent(std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  agent.conversation_id = std::move(created->conversation_id);
  co_return agent;
}

boost::asio::awaitable<TeamResult<TeamAgent>> TeamAgentProvisioner::persist_spawned_agent(
    PersistSpawnedAgentRequest request) {
  auto row = co_await teams_->get_team(request.team_id);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(request.team_id));
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  TeamWorkspaceResolver resolver(teams_, conversations_);
  auto workspace = co_await resolver.resolve_for_new_agent(**row, *team);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  NewAgentProvisioning provisioning;
  provisioning.user_id = std::move(request.user_id);
  provisioning.team_id = request.team_id;
  provisioning.slot_id = std::move(request.slot_id);
  provisioning.name = std::move(request.name);
  provisioning.backend = std::move(request.backend);
  provisioning.model = std::move(request.model);
  provisioning.assistant_id = std::move(request.assistant_id);
  provisioning.workspace = std::move(*workspace);
  provisioning.session_mode = (*row)->session_mode;
  provisioning.role = TeammateRole::Teammate;
  auto agent = co_await provision_new_agent(std::move(provisioning));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto stored = co_await persist_agents(request.team_id, std::move(team->agents), *agent);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*agent);
}

boost::asio::awaitable<TeamResult<TeamAgent>> TeamAgentProvisioner::add_agent(std::string user_id,
                                                                             kalvex::db::TeamRow row, Team team,
                                                                             kalvex::api::AddAgentRequest request) {
  auto role = normalized_role(request.role);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (*role == TeammateRole::Lead) {
    co_return std::unexpected(TeamError::invalid_request("add_agent only supports teammate role"));
  }
  TeamWorkspaceResolver resolver(teams_, conversations_);
  auto workspace = co_await resolver.resolve_for_new_agent(row, team);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto assistant_id = effective_assistant_id(request.assistant_id);
  auto backend = co_await resolve_requested_backend(request.backend, assistant_id);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  NewAgentProvisioning provisioning;
  provisioning.user_id = std::move(user_id);
  provisioning.team_id = team.id;
  provisioning.slot_id = kalvex::id::generate_id();
  provisioning.name = std::move(request.name);
  provisioning.backend = std::move(*backend);
  provisioning.model = std::move(request.model);
  provisioning.assistant_id = std::move(assistant_id);
  provisioning.workspace = std::move(*workspace);
  provisioning.session_mode = row.session_mode;
  provisioning.role = TeammateRole::Teammate;
  auto agent = co_await provision_new_agent(std::move(provisioning));
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto stored = co_await persist_agents(team.id, std::move(team.agents), *agent);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*agent);
}

boost::asio::awaitable<TeamResult<void>> TeamAgentProvisioner::persist_agents(std::string team_id,
                                                                             std::vector<TeamAgent> agents,
                                                                             TeamAgent new_agent) {
  agents.push_back(std::move(new_agent));
  kalvex::db::UpdateTeamParams params;
  params.agents = kalvex::to_json_text(agents);
  auto updated = co_await teams_->update_team(std::move(team_id), std::move(params));
  if (!updated) co_return std::unexpected(TeamError::database(std::move(updated.error())));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<std::optional<kalvex::json>>> TeamAgentProvisioner::agent_capabilities(
    std::string backend) {
  auto row = co_await spawn_support::acp_backend_metadata(agents_, std::move(backend));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->agent_capabilities || trim(*(*row)->agent_capabilities).empty()) {
    co_return std::optional<kalvex::json>{};
  }
  auto value = kalvex::json::parse(*(*row)->agent_capabilities, nullptr, false);
  if (value.is_discarded()) co_return std::optional<kalvex::json>{};
  co_return std::optional<kalvex::json>(std::move(value));
}

boost::asio::awaitable<TeamResult<TeamToolTransport>> TeamAgentProvisioner::team_tool_transport(TeamAgent agent) {
  auto caps = co_await agent_capabilities(agent.backend);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  const kalvex::json* c = *caps ? &**caps : nullptr;
  if (kalvex::constants::supports_team_mcp(agent.backend, c)) co_return TeamToolTransport::Mcp;
  if (kalvex::constants::supports_team_cli_fallback(c)) co_return TeamToolTransport::CliAssumed;
  co_return std::unexpected(TeamError::invalid_request("agent backend is not eligible for Team transport: " + agent.backend));
}

boost::asio::awaitable<TeamResult<void>> TeamAgentProvisioner::write_runtime_config(TeamAgent agent,
                                                                                   kalvex::json stdio,
                                                                                   std::string_view failure_text) {
  auto kind = co_await agent_kind(agent.backend);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  kalvex::json patch = kalvex::json::object();
  patch["team_mcp_stdio_config"] = std::move(stdio);
  patch["session_mode"] =
      spawn_support::session_mode_for_backend(agent.backend, kind->type, kind->row ? &*kind->row : nullptr);
  auto patched = co_await conversations_->patch_runtime_config(agent.conversation_id, std::move(patch));
  if (!patched) {
    co_return std::unexpected(TeamError::invalid_request(std::string(failure_text) + agent.slot_id + ": " +
                                                         patched.error().message()));
  }
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<void>> TeamAgentProvisioner::write_team_mcp_runtime_config(
    TeamAgent agent, kalvex::api::TeamMcpStdioConfig config) {
  kalvex::json stdio = kalvex::to_json_value(config);
  co_return co_await write_runtime_config(std::move(agent), std::move(stdio), "failed to persist team_mcp_stdio_config for ");
}

boost::asio::awaitable<TeamResult<void>> TeamAgentProvisioner::write_team_cli_runtime_config(TeamAgent agent) {
  co_return co_await write_runtime_config(std::move(agent), kalvex::json(nullptr),
                                          "failed to persist Team CLI runtime config for ");
}

boost::asio::awaitable<TeamResult<TeamToolTransport>> TeamAgentProvisioner::attach_agent_process(
    TeamAgent agent, kalvex::api::TeamMcpStdioConfig config,
    std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks) {
  auto transport = co_await team_tool_transport(agent);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  const std::string team_id = config.team_id;
  TeamResult<void> written;
  if (*transport == TeamToolTransport::Mcp) {
    written = co_await write_team_mcp_runtime_config(agent, std::move(config));
  } else {
    written = co_await write_team_cli_runtime_config(agent);
  }
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_await tasks->kill_and_wait(agent.conversation_id, kalvex::AgentKillReason::TeamMcpRebuild);
  kalvex::log::info(kProvisionTarget, "Team agent provisioner attached runtime process (lazy; engine starts on first use)",
                    {{"team_id", team_id},
                     {"slot_id", agent.slot_id},
                     {"conversation_id", agent.conversation_id},
                     {"backend", agent.backend},
                     {"transport", std::string(transport_log_name(*transport))},
                     {"outcome", "attached_lazy"}});
  co_return *transport;
}

}  // namespace kalvexcore_team
