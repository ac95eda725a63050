#include "kalvexcore-ai-agent/factory/factory.hpp"

#include "kalvexcore-ai-agent/factory/command.hpp"
#include "kalvexcore-ai-agent/factory/launch_policy.hpp"
#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvexcore_ai_agent::factory {

namespace {

constexpr std::string_view kFactoryTarget = "kalvexcore_ai_agent::factory::acp";

kalvex::json first_value(const std::vector<EnvVar>& env, bool (*pick)(const std::string&)) {
  for (const auto& v : env) {
    if (pick(v.name)) return v.value;
  }
  return nullptr;
}

}  // namespace

AgentBuilder build_agent_factory(AgentFactoryDeps deps) {
  auto shared = std::make_shared<const AgentFactoryDeps>(std::move(deps));
  return [shared](BuildTaskOptions options) { return build_agent(shared, std::move(options)); };
}

boost::asio::awaitable<AgentResult<AgentInstance>> build_agent(std::shared_ptr<const AgentFactoryDeps> deps,
                                                               BuildTaskOptions options) {
  AgentSessionContext session = std::move(options.session);
  FactoryContext factory{session.conversation.conversation_id, session.workspace.path, session.env,
                         session.workspace.is_custom};
  if (auto* acp_ctx = std::get_if<std::shared_ptr<AcpSessionBuildContext>>(&session.kind)) {
    AcpSessionBuildContext context = *acp_ctx ? **acp_ctx : AcpSessionBuildContext{};
    co_return co_await acp::build(std::move(context), std::move(factory), std::move(deps));
  }
  auto& engine_ctx = std::get<std::shared_ptr<KalvexngSessionBuildContext>>(session.kind);
  if (!deps->kalvexng) {
    co_return std::unexpected(AgentError::bad_request("The built-in engine 'kalvexng' is not available in this build"));
  }
  KalvexngSessionBuildContext context = engine_ctx ? *engine_ctx : KalvexngSessionBuildContext{};
  co_return co_await deps->kalvexng(std::move(context), std::move(factory), session.provider, deps);
}

namespace acp {

void merge_env(std::vector<EnvVar>& env, const std::vector<EnvVar>& injected) {
  std::erase_if(env, [&](const EnvVar& v) {
    return std::any_of(injected.begin(), injected.end(), [&](const EnvVar& i) { return i.name == v.name; });
  });
  env.insert(env.end(), injected.begin(), injected.end());
}

boost::asio::awaitable<AgentResult<AgentInstance>> build(AcpSessionBuildContext context, FactoryContext factory,
                                                         std::shared_ptr<const AgentFactoryDeps> deps) {
  auto& extra = context.extra;
  if (!deps->registry) co_return std::unexpected(AgentError::bad_request("The agent registry is not available in this build"));
  if (!deps->acp_managers) {
    co_return std::unexpected(AgentError::bad_request("ACP agents are not available in this build"));
  }
  // 1-2. The catalogue entry and the back end.
  std::optional<kalvex::api::AgentMetadata> agent;
  if (extra.agent_id) {
    agent = co_await deps->registry->get(*extra.agent_id);
    if (agent) extra.backend = agent->backend;
  } else if (extra.backend) {
    agent = co_await deps->registry->find_builtin_by_backend(*extra.backend);
  }
  if (!agent) co_return std::unexpected(AgentError::bad_request("ACP agent requires either agent_id or backend in extra"));
  const std::string backend = agent->backend.value_or("");

  // 3. The command.
  auto command = co_await resolve_agent_command_spec(*agent, factory.conversation_id, factory.workspace, deps->events);
  if (!command) co_return std::unexpected(std::move(command.error()));

  // 4. The launch policy.
  apply_acp_launch_policy(*command, LaunchPolicyContext{*agent, extra, factory.env, context.persisted_state});

  // 5. The gateway, or the chosen provider.
  std::optional<SessionConfigScratch> scratch;
  if (backend == "openclaw") {
    auto gateway_service = deps->openclaw ? deps->openclaw : OpenclawGatewayService::process_wide();
    auto gateway = co_await gateway_service->ensure(deps->data_dir, deps->providers, deps->encryption_key,
                                                    install_dir_from_env(agent->env), extra.model_selection);
    if (!gateway) co_return std::unexpected(std::move(gateway.error()));
    merge_env(command->env, {{"OPENCLAW_GATEWAY_URL", "ws://127.0.0.1:" + std::to_string((*gateway)->port())}});
    merge_env(command->env, {{"OPENCLAW_GATEWAY_TOKEN", (*gateway)->token()}});
  } else if (extra.model_selection) {
    auto contract = co_await deps->registry->model_selection_contract(backend);
    auto injection = co_await provider_selection::resolve_model_selection_injection_with(
        backend, *extra.model_selection, std::move(contract), deps->providers, deps->encryption_key);
    if (!injection) co_return std::unexpected(std::move(injection.error()));
    if (auto* env = std::get_if<provider_selection::EnvInjection>(&*injection)) {
      kalvex::log::info(kFactoryTarget, "acp model selection env injected",
                        {{"backend", backend},
                         {"selection", kalvex::to_json_value(*extra.model_selection)},
                         {"model_env", first_value(env->env, [](const std::string& n) { return n.ends_with("_MODEL"); })},
                         {"base_url_env",
                          first_value(env->env, [](const std::string& n) { return n.find("BASE_URL") != std::string::npos; })}});
      merge_env(command->env, env->env);
    } else if (auto* config = std::get_if<provider_selection::ConfigFileInjection>(&*injection)) {
      merge_env(command->env, config->env);
      command->args.insert(command->args.end(), config->args.begin(), config->args.end());
      scratch.emplace(std::move(config->scratch));
    }
  }

  // 6. MCP servers.
  const McpCapabilities caps = parse_acp_mcp_capabilities(agent->handshake.agent_capabilities);
  auto servers = co_await load_user_mcp_servers(factory.conversation_id, deps->mcp_servers, extra.mcp_server_ids, caps);
  auto session_servers = co_await convert_session_mcp_servers(factory.conversation_id, extra.session_mcp_servers, caps);
  servers.insert(servers.end(), std::make_move_iterator(session_servers.begin()),
                 std::make_move_iterator(session_servers.end()));

  // 7. Session parameters.
  acp_assembler::AssembleInput input;
  input.metadata = std::move(*agent);
  input.command = std::move(*command);
  input.extra = std::move(extra);
  input.conversation_id = factory.conversation_id;
  input.cwd = factory.workspace;
  input.is_custom = factory.is_custom;
  input.persisted_state = std::move(context.persisted_state);
  input.mcp_servers = std::move(servers);
  input.data_dir = deps->data_dir.string();
  input.dump_prompts = deps->dump_prompts;
  auto params = std::make_shared<const AcpSessionParams>(acp_assembler::assemble_acp_params(std::move(input)));

  // 8. The manager (it owns the scratch directory from here on).
  auto manager = co_await deps->acp_managers->build(params, std::move(scratch));
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  std::shared_ptr<IAcpAgentTask> agent_task = (*manager)->agent();

  // 9. The remembered session id.
  if (context.session_id) co_await (*manager)->record_stored_session_id(*context.session_id);

  // 10. Warm-up. The manager's own tasks keep it alive, so a failed build
  // stops its process group here rather than leaving it behind.
  if (auto warm = co_await (*manager)->warmup_session(); !warm) {
    co_await agent_task->kill_and_wait(std::nullopt);
    co_return std::unexpected(std::move(warm.error()));
  }

  // 11. Persistence.
  co_await (*manager)->attach_persistence();
  co_return AgentInstance::acp(std::move(agent_task));
}

}  // namespace acp

}  // namespace kalvexcore_ai_agent::factory
