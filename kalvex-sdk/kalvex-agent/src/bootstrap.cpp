#include "kalvex-agent/bootstrap.hpp"

#include "kalvex-agent/spawn.hpp"
#include "kalvex-agent/system_prompt.hpp"
#include "kalvex-mcp/tool_proxy.hpp"
#include "kalvex-memory/memory.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvex-skills/loader.hpp"
#include "kalvex-skills/mcp_manager_source.hpp"
#include "kalvex-skills/permissions.hpp"
#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

namespace fs = std::filesystem;

AgentBootstrap::AgentBootstrap(kalvex_config::Config config, fs::path workspace, std::shared_ptr<OutputSink> output)
    : config_(std::move(config)), workspace_(std::move(workspace)), output_(std::move(output)) {}

AgentBootstrap AgentBootstrap::runtime_env(Env env) && {
  runtime_env_ = std::move(env);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::resume(Session session) && {
  resume_session_ = std::move(session);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::provider(std::shared_ptr<const LlmProvider> provider) && {
  provider_ = std::move(provider);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::skill_dirs(std::vector<fs::path> dirs) && {
  skill_dirs_ = std::move(dirs);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::tool_policy(std::set<std::string> allowed) && {
  tool_policy_ = std::move(allowed);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::approval(std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager,
                                        std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter) && {
  manager_ = std::move(manager);
  emitter_ = std::move(emitter);
  return std::move(*this);
}
AgentBootstrap AgentBootstrap::confirmer_terminal(std::shared_ptr<ConfirmerTerminal> terminal) && {
  terminal_ = std::move(terminal);
  return std::move(*this);
}

fs::path AgentBootstrap::resolve_workspace_path() const {
  kalvex::log::info("kalvex_agent", "agent bootstrap: workspace cwd resolved", {{"workspace", workspace_.string()}});
  return workspace_;
}

std::shared_ptr<const LlmProvider> AgentBootstrap::resolve_provider() {
  if (provider_) return std::exchange(provider_, nullptr);
  return kalvex_providers::create_provider(config_);
}

std::expected<BootstrapEnvironment, kalvex_config::ShellError> AgentBootstrap::resolve_environment(
    const kalvex_config::Config& config, const fs::path& workspace) {
  auto shell = kalvex_config::resolve_shell_config(config.shell);
  if (!shell) return std::unexpected(shell.error());
  return BootstrapEnvironment{workspace, std::move(*shell), kalvex_memory::auto_memory_dir(workspace)};
}

kalvex_tools::ToolRegistry AgentBootstrap::build_builtin_registry(const fs::path& workspace) const {
  return kalvex_tools::build_builtin_registry(config_.file_cache, workspace, runtime_env_);
}

std::map<std::string, kalvex_config::McpServerConfig> AgentBootstrap::mcp_servers_with_runtime_env() const {
  auto servers = config_.mcp_servers;
  if (runtime_env_.empty()) return servers;
  for (auto& [name, server] : servers) {
    std::map<std::string, std::string> merged(runtime_env_.begin(), runtime_env_.end());
    if (server.env) {
      for (const auto& [key, value] : *server.env) merged[key] = value;  // the server's own entries win
    }
    server.env = std::move(merged);
  }
  return servers;
}

boost::asio::awaitable<McpBootstrap> AgentBootstrap::connect_mcp(
    std::map<std::string, kalvex_config::McpServerConfig> servers, kalvex_tools::ToolRegistry& registry,
    std::vector<std::string> builtin_names) {
  McpBootstrap out;
  if (servers.empty()) co_return out;
  std::shared_ptr<kalvex_mcp::McpManager> manager;
  try {
    manager = co_await kalvex_mcp::McpManager::connect_all(servers);
  } catch (const std::exception& e) {
    output_->emit_error(std::string("MCP initialization error: ") + e.what());
    co_return out;
  }
  if (!manager) co_return out;
  kalvex_mcp::register_mcp_tools(registry, manager, builtin_names, servers);
  out.handles.push_back(manager);
  out.manager = std::move(manager);
  co_return out;
}

void AgentBootstrap::configure_system_prompt(const BootstrapEnvironment& env,
                                             const std::vector<kalvex_skills::SkillMetadata>& skills) {
  SystemPromptCache cache;
  const ToolPolicy policy{tool_policy_};
  std::optional<std::string> memory;
  if (env.auto_memory_dir) memory = env.auto_memory_dir->string();
  config_.system_prompt = build_system_prompt_with_shell_and_tool_policy(
      cache, config_.system_prompt, kalvex::text::lossy_utf8(env.workspace.native()), config_.model, env.shell, skills,
      std::nullopt, memory, false, config_.compact.toon, policy);
}

void AgentBootstrap::register_agent_tools(kalvex_tools::ToolRegistry& registry,
                                          const std::shared_ptr<const LlmProvider>& provider, const fs::path& workspace,
                                          std::vector<kalvex_skills::SkillMetadata> skills) const {
  kalvex_skills::SkillPermissionChecker checker(config_.tools.skills.deny, config_.tools.skills.allow,
                                                config_.tools.auto_approve);
  auto shared = std::make_shared<const std::vector<kalvex_skills::SkillMetadata>>(std::move(skills));
  registry.register_tool(std::make_shared<SkillTool>(std::move(checker), std::move(shared), workspace.string()));
  // The spawner copies the configuration after the system prompt was stored
  // in it: sub-agents run under their parent's prompt.
  auto spawner = std::make_shared<const AgentSpawner>(config_, tool_policy_, workspace, runtime_env_, provider);
  registry.register_tool(std::make_shared<SpawnTool>(std::move(spawner)));
}

PlanFlag AgentBootstrap::register_plan_tools(kalvex_tools::ToolRegistry& registry) const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (config_.plan.enabled) {
    registry.register_tool(std::make_shared<EnterPlanModeTool>(flag));
    registry.register_tool(std::make_shared<ExitPlanModeTool>(flag));
  }
  return flag;
}

void AgentBootstrap::register_tool_search(kalvex_tools::ToolRegistry& registry) const {
  std::vector<kalvex_types::ToolDef> catalog;
  for (const auto& tool : registry.tools()) {
    if (tool_policy_ && !tool_policy_->contains(tool->name())) continue;
    catalog.push_back(tool->definition());
  }
  registry.register_tool(std::make_shared<kalvex_tools::ToolSearchTool>(std::move(catalog)));
}

AgentEngine AgentBootstrap::into_engine(std::shared_ptr<const LlmProvider> provider,
                                        kalvex_tools::ToolRegistry registry, PlanFlag plan_flag,
                                        const fs::path& workspace) && {
  const Env env = runtime_env_;
  auto engine =
      resume_session_
          ? AgentEngine::resume_with_provider_and_env(std::move(provider), std::move(config_), std::move(registry),
                                                      output_, workspace, env, std::move(*resume_session_))
          : AgentEngine::new_with_provider_and_env(std::move(provider), std::move(config_), std::move(registry),
                                                   output_, workspace, env);
  engine.set_plan_flag(std::move(plan_flag));
  engine.set_tool_policy(ToolPolicy{tool_policy_});
  engine.set_tool_round_executor(std::make_shared<EngineToolRound>(manager_, emitter_, terminal_));
  return engine;
}

boost::asio::awaitable<std::expected<BuiltEngine, kalvex_config::ShellError>> AgentBootstrap::build() && {
  const fs::path workspace = resolve_workspace_path();
  auto provider = resolve_provider();
  auto env = resolve_environment(config_, workspace);
  if (!env) co_return std::unexpected(env.error());
  auto registry = build_builtin_registry(env->workspace);
  const auto builtin_names = registry.tool_names();
  auto servers = mcp_servers_with_runtime_env();
  McpBootstrap mcp = co_await connect_mcp(std::move(servers), registry, builtin_names);
  std::shared_ptr<kalvex_skills::McpSkillSource> source;
  if (mcp.manager) source = std::make_shared<kalvex_skills::McpManagerSkillSource>(mcp.manager);
  auto skills = co_await kalvex_skills::load_all_skills(env->workspace, skill_dirs_, std::move(source));
  configure_system_prompt(*env, skills);
  register_agent_tools(registry, provider, env->workspace, std::move(skills));
  auto plan_flag = register_plan_tools(registry);
  register_tool_search(registry);
  auto engine = std::move(*this).into_engine(std::move(provider), std::move(registry), std::move(plan_flag),
                                             env->workspace);
  co_return BuiltEngine{std::move(engine), std::move(mcp.handles)};
}

}  // namespace kalvex_agent
