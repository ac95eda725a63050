#pragma once
// The agent factory: turns the long-lived services every build shares
// (AgentFactoryDeps) into the task table's AgentBuilder, and builds one
// conversation's agent: the built-in engine through its own builder, or an
// ACP agent (catalogue entry, launch command, launch policy, the OpenClaw
// gateway or the chosen provider, MCP servers, session parameters, the
// manager, the remembered session id, the warm-up and persistence).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-ai-agent/factory/acp_session_params.hpp"
#include "kalvexcore-ai-agent/factory/openclaw_gateway.hpp"
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-ai-agent/factory/session_config_scratch.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_ai_agent::factory {

// What the build reads of the agent catalogue.
class IAgentCatalog {
 public:
  virtual ~IAgentCatalog() = default;
  virtual boost::asio::awaitable<std::optional<kalvex::api::AgentMetadata>> get(std::string agent_id) = 0;
  // The first builtin entry whose back end is exactly this text.
  virtual boost::asio::awaitable<std::optional<kalvex::api::AgentMetadata>> find_builtin_by_backend(
      std::string backend) = 0;
  // The model-selection contract of the first entry of this back end that
  // carries one.
  virtual boost::asio::awaitable<std::optional<kalvex::json>> model_selection_contract(std::string backend) = 0;
};

// One ACP agent manager as the build drives it.
class AcpManagerHandle {
 public:
  virtual ~AcpManagerHandle() = default;
  virtual std::shared_ptr<IAcpAgentTask> agent() const = 0;
  // The conversation's remembered session id, recorded before the warm-up
  // (not reported back to persistence).
  virtual boost::asio::awaitable<void> record_stored_session_id(std::string session_id) = 0;
  // Opens or resumes the session now.
  virtual boost::asio::awaitable<AgentResult<>> warmup_session() = 0;
  // From now on the session's id and state are written as they change.
  virtual boost::asio::awaitable<void> attach_persistence() = 0;
};

// Starts the agent process and completes the handshake; the manager takes
// over the scratch directory (also when it fails).
class IAcpManagerBackend {
 public:
  virtual ~IAcpManagerBackend() = default;
  virtual boost::asio::awaitable<AgentResult<std::unique_ptr<AcpManagerHandle>>> build(
      std::shared_ptr<const AcpSessionParams> params, std::optional<SessionConfigScratch> scratch) = 0;
};

struct FactoryContext {
  std::string conversation_id;
  std::string workspace;
  std::vector<EnvVar> env;
  bool is_custom = false;
};

struct AgentFactoryDeps;

// The built-in engine's builder (its own subsystem); empty when the engine is
// not part of the build.
using KalvexngBuilder = std::function<boost::asio::awaitable<AgentResult<AgentInstance>>(
    KalvexngSessionBuildContext, FactoryContext, kalvex::ProviderWithModel, std::shared_ptr<const AgentFactoryDeps>)>;

struct AgentFactoryDeps {
  std::filesystem::path data_dir;
  std::shared_ptr<IAcpManagerBackend> acp_managers;  // skill manager, catalogue sender, session sync
  std::shared_ptr<kalvex::db::IProviderRepository> providers;
  std::shared_ptr<IAgentCatalog> registry;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> events;
  std::shared_ptr<const std::string> executable_path;
  EncryptionKey encryption_key{};
  std::shared_ptr<kalvex::db::IMcpServerRepository> mcp_servers;  // none: no user server is offered
  bool dump_prompts = false;
  KalvexngBuilder kalvexng;
  std::shared_ptr<OpenclawGatewayService> openclaw;  // none: a process-wide default
};

AgentBuilder build_agent_factory(AgentFactoryDeps deps);
boost::asio::awaitable<AgentResult<AgentInstance>> build_agent(std::shared_ptr<const AgentFactoryDeps> deps,
                                                               BuildTaskOptions options);

namespace acp {

boost::asio::awaitable<AgentResult<AgentInstance>> build(AcpSessionBuildContext context, FactoryContext factory,
                                                         std::shared_ptr<const AgentFactoryDeps> deps);

// Removes the names of `injected` from `env` and appends `injected`.
void merge_env(std::vector<EnvVar>& env, const std::vector<EnvVar>& injected);

}  // namespace acp

}  // namespace kalvexcore_ai_agent::factory
