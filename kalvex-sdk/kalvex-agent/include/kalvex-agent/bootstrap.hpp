#pragma once
// Turns one resolved engine configuration into a ready engine for one
// conversation: workspace, provider, shell and memory directory, the tool
// registry (built-in, MCP, Skill, Spawn, plan tools, ToolSearch), skills, the final
// system prompt, and the engine itself (new or resuming a session).
//
//   auto built = co_await AgentBootstrap(config, cwd, sink)
//                    .runtime_env(env)
//                    .approval(manager, emitter)
//                    .build();
//   if (built) { AgentEngine engine = std::move(built->engine); keep built->mcp; }
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kalvex-agent/agent_tools.hpp"
#include "kalvex-agent/engine.hpp"
#include "kalvex-agent/orchestration.hpp"
#include "kalvex-config/shell.hpp"
#include "kalvex-mcp/manager.hpp"
#include "kalvex-skills/types.hpp"

namespace kalvex_agent {

struct BootstrapEnvironment {
  std::filesystem::path workspace;
  kalvex_config::ResolvedShell shell;
  std::optional<std::filesystem::path> auto_memory_dir;
};

struct McpBootstrap {
  std::vector<std::shared_ptr<kalvex_mcp::McpManager>> handles;  // live as long as the engine
  std::shared_ptr<kalvex_mcp::McpManager> manager;
};

struct BuiltEngine {
  AgentEngine engine;
  std::vector<std::shared_ptr<kalvex_mcp::McpManager>> mcp;
};

class AgentBootstrap {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  AgentBootstrap(kalvex_config::Config config, std::filesystem::path workspace, std::shared_ptr<OutputSink> output);

  AgentBootstrap runtime_env(Env env) &&;
  AgentBootstrap resume(Session session) &&;
  AgentBootstrap provider(std::shared_ptr<const LlmProvider> provider) &&;
  AgentBootstrap skill_dirs(std::vector<std::filesystem::path> dirs) &&;
  AgentBootstrap tool_policy(std::set<std::string> allowed) &&;
  // Host approval: calls are announced through `emitter` and answered through
  // `manager`. Without it the engine asks `terminal` (standard input when none).
  AgentBootstrap approval(std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager,
                          std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter) &&;
  AgentBootstrap confirmer_terminal(std::shared_ptr<ConfirmerTerminal> terminal) &&;

  boost::asio::awaitable<std::expected<BuiltEngine, kalvex_config::ShellError>> build() &&;

  // ---- the steps, in the order build runs them ----
  std::filesystem::path resolve_workspace_path() const;
  std::shared_ptr<const LlmProvider> resolve_provider();
  static std::expected<BootstrapEnvironment, kalvex_config::ShellError> resolve_environment(
      const kalvex_config::Config& config, const std::filesystem::path& workspace);
  kalvex_tools::ToolRegistry build_builtin_registry(const std::filesystem::path& workspace) const;
  std::map<std::string, kalvex_config::McpServerConfig> mcp_servers_with_runtime_env() const;
  boost::asio::awaitable<McpBootstrap> connect_mcp(std::map<std::string, kalvex_config::McpServerConfig> servers,
                                                   kalvex_tools::ToolRegistry& registry,
                                                   std::vector<std::string> builtin_names);
  void configure_system_prompt(const BootstrapEnvironment& env, const std::vector<kalvex_skills::SkillMetadata>& skills);
  void register_agent_tools(kalvex_tools::ToolRegistry& registry, const std::shared_ptr<const LlmProvider>& provider,
                            const std::filesystem::path& workspace,
                            std::vector<kalvex_skills::SkillMetadata> skills) const;
  PlanFlag register_plan_tools(kalvex_tools::ToolRegistry& registry) const;
  void register_tool_search(kalvex_tools::ToolRegistry& registry) const;
  AgentEngine into_engine(std::shared_ptr<const LlmProvider> provider, kalvex_tools::ToolRegistry registry,
                          PlanFlag plan_flag, const std::filesystem::path& workspace) &&;

  const kalvex_config::Config& config() const { return config_; }

 private:
  kalvex_config::Config config_;
  std::filesystem::path workspace_;
  std::vector<std::filesystem::path> skill_dirs_;
  std::shared_ptr<OutputSink> output_;
  std::shared_ptr<const LlmProvider> provider_;
  std::optional<Session> resume_session_;
  Env runtime_env_;
  std::optional<std::set<std::string>> tool_policy_;
  std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager_;
  std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter_;
  std::shared_ptr<ConfirmerTerminal> terminal_;
};

}  // namespace kalvex_agent
