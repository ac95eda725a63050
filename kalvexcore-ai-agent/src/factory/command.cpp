#include "kalvexcore-ai-agent/factory/command.hpp"

#include "kalvexcore-ai-agent/factory/engine_node_routing.hpp"
#include "kalvexcore-ai-agent/runtime_status.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/registry_npx_lock.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::factory {

namespace {

namespace rt = kalvexcore_runtime;
namespace fs = std::filesystem;
using kalvex::api::AgentMetadata;

constexpr std::string_view kCommandTarget = "kalvexcore_ai_agent::factory::acp";

std::string quoted_name(const AgentMetadata& agent) { return "'" + agent.name + "'"; }

AgentError unavailable(const AgentMetadata& agent, const std::string& error) {
  return AgentError::bad_request("Agent " + quoted_name(agent) + " CLI unavailable: " + error);
}

kalvex::api::RuntimeStatusScope conversation_scope(const std::string& conversation_id) {
  return {kalvex::api::RuntimeStatusScopeKind::Conversation, conversation_id};
}

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

void append_agent_env(const AgentMetadata& agent, std::vector<EnvVar>& env) {
  for (const auto& entry : agent.env) env.push_back({entry.name, entry.value});
}

void append_resolved_env(const rt::EnvList& pairs, std::vector<EnvVar>& env) {
  for (const auto& [name, value] : pairs) env.push_back({kalvex::text::lossy_utf8(name), kalvex::text::lossy_utf8(value)});
}

}  // namespace

boost::asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_builtin_managed_acp_command_spec(
    AgentMetadata agent, std::string conversation_id, std::string workspace,
    std::shared_ptr<kalvex::realtime::EventBroadcaster> events, rt::acp_tool_runtime::ManagedAcpToolId tool) {
  if (const auto& binary = agent.agent_source_info.binary_name) {
    if (!rt::resolver::resolve_command_path(*binary)) {
      co_return std::unexpected(AgentError::bad_request("Engine " + quoted_name(agent) + " requires `" + *binary +
                                                        "` to be installed and available on PATH"));
    }
  }
  const auto node_reporter = runtime_status::node_runtime_reporter(conversation_scope(conversation_id), events);
  auto node = co_await rt::node_runtime::ensure_node_runtime_with_reporter(node_reporter ? &node_reporter : nullptr);
  if (!node) co_return std::unexpected(unavailable(agent, node.error().message));
  const auto tool_reporter = runtime_status::acp_tool_runtime_reporter(conversation_scope(conversation_id), events, tool);
  auto resolved = co_await rt::acp_tool_runtime::ensure_managed_acp_tool_with_reporter(
      tool, tool_reporter ? &tool_reporter : nullptr);
  if (!resolved) co_return std::unexpected(unavailable(agent, resolved.error().message));
  const rt::ResolvedCommand launch = resolved->command(*node);

  CommandSpec spec;
  spec.program = path_text(launch.program);
  spec.args = launch.args;
  append_agent_env(agent, spec.env);
  append_resolved_env(launch.env, spec.env);
  spec.cwd = std::move(workspace);
  co_return spec;
}

boost::asio::awaitable<std::expected<fs::path, AgentError>> declared_node_runtime_bin(
    const std::string& agent_name, const std::string& requirement,
    const rt::node_runtime::NodeRuntimeProgressReporter& reporter) {
  const std::string quoted = "'" + agent_name + "'";
  kalvex::log::info(kCommandTarget, "node runtime routing: declared requirement",
                    {{"agent", agent_name}, {"range", requirement}});
  auto node = co_await rt::node_runtime::ensure_node_runtime_with_reporter(reporter ? &reporter : nullptr);
  if (!node) {
    co_return std::unexpected(
        AgentError::bad_request("Agent " + quoted + " node runtime unavailable: " + node.error().message));
  }
  kalvex::log::info(kCommandTarget, "node runtime routing: managed runtime resolved",
                    {{"agent", agent_name}, {"version", node->version.to_string()}, {"node", path_text(node->node)}});
  auto matches = node->satisfies(requirement);
  if (!matches) {
    co_return std::unexpected(
        AgentError::bad_request("Engine " + quoted + " declares an invalid node runtime: " + matches.error()));
  }
  if (!*matches) {
    co_return std::unexpected(AgentError::bad_request("Engine " + quoted + " requires node " + requirement +
                                                      ", but the bundled runtime is " + node->version.to_string() +
                                                      " \u2014 update the app or the engine package"));
  }
  if (!node->node.has_parent_path()) {
    co_return std::unexpected(
        AgentError::internal("Engine " + quoted + ": managed node path has no parent directory"));
  }
  co_return node->node.parent_path();
}

boost::asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_agent_command_spec(
    AgentMetadata agent, std::string conversation_id, std::string workspace,
    std::shared_ptr<kalvex::realtime::EventBroadcaster> events) {
  if (agent.agent_source == kalvex::api::AgentSource::Builtin && agent.backend) {
    if (*agent.backend == "claude" || *agent.backend == "codex") {
      const auto tool = *agent.backend == "claude" ? rt::acp_tool_runtime::ManagedAcpToolId::ClaudeAgentAcp
                                                   : rt::acp_tool_runtime::ManagedAcpToolId::CodexAcp;
      co_return co_await resolve_builtin_managed_acp_command_spec(std::move(agent), std::move(conversation_id),
                                                                  std::move(workspace), std::move(events), tool);
    }
  }
  if (!agent.command || agent.command->empty()) {
    co_return std::unexpected(
        AgentError::bad_request("Agent " + quoted_name(agent) + " has no spawn command configured"));
  }

  const auto reporter = runtime_status::node_runtime_reporter(conversation_scope(conversation_id), events);
  auto resolved = co_await rt::node_runtime::ensure_runtime_command_with_reporter(*agent.command,
                                                                                  reporter ? &reporter : nullptr);
  if (!resolved) co_return std::unexpected(unavailable(agent, resolved.error().message));

  CommandSpec spec;
  spec.program = path_text(resolved->program);
  spec.args = resolved->args;
  std::vector<std::string> agent_args = agent.args;
  const auto& info = agent.agent_source_info;
  if (agent.agent_source == kalvex::api::AgentSource::Builtin && info.bridge_binary == "npx" && agent.backend) {
    auto pinned = rt::registry_npx_lock::pin_registry_npx_args(*agent.backend, agent_args);
    if (!pinned) {
      co_return std::unexpected(
          AgentError::bad_request("Agent " + quoted_name(agent) + " package lock invalid: " + pinned.error().message()));
    }
    agent_args = std::move(*pinned);
  }
  spec.args.insert(spec.args.end(), agent_args.begin(), agent_args.end());
  append_agent_env(agent, spec.env);
  append_resolved_env(resolved->env, spec.env);

  if (info.node_runtime && !kalvex::text::is_blank(*info.node_runtime)) {
    const std::string requirement(kalvex::text::trim(*info.node_runtime));
    auto bin = co_await declared_node_runtime_bin(agent.name, requirement, reporter);
    if (!bin) co_return std::unexpected(std::move(bin.error()));
    spec.env.push_back({"PATH", managed_node_path_value(*bin)});
  } else {
    kalvex::log::info(kCommandTarget, "node runtime routing: no nodeRuntime declared", {{"agent", agent.name}});
    const bool has_path = std::any_of(spec.env.begin(), spec.env.end(), [](const EnvVar& v) { return v.name == "PATH"; });
    if (!has_path) {
      const NodeRouting routing = engine_node_routing(resolved->program);
      if (const auto* bundled = std::get_if<BundledNodeDir>(&routing)) {
        spec.env.push_back({"PATH", managed_node_path_value(bundled->bin_dir)});
      } else if (std::holds_alternative<NodeMissing>(routing)) {
        co_return std::unexpected(AgentError::bad_request(
            "Engine " + quoted_name(agent) +
            " needs node, but its package has no bundled runtime and no system node is on PATH \u2014 reinstall the "
            "engine from the market"));
      }
    }
  }
  spec.cwd = std::move(workspace);
  co_return spec;
}

boost::asio::awaitable<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::vector<EnvVar> env,
    const rt::node_runtime::NodeRuntimeProgressReporter* reporter) {
  auto resolved = co_await rt::node_runtime::ensure_runtime_command_with_reporter(std::move(command), reporter);
  if (!resolved) co_return std::unexpected(std::move(resolved.error().message));
  StdioLaunch launch;
  launch.command = path_text(resolved->program);
  launch.args = resolved->args;
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  for (auto& v : env) launch.env.push_back({std::move(v.name), std::move(v.value)});
  for (const auto& [name, value] : resolved->env) {
    launch.env.push_back({kalvex::text::lossy_utf8(name), kalvex::text::lossy_utf8(value)});
  }
  co_return launch;
}

}  // namespace kalvexcore_ai_agent::factory
