#include "kalvexcore-common/error.hpp"
#include "kalvex-agent/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvex-agent/orchestration.hpp"
#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex_agent {

namespace asio = boost::asio;
using kalvex::json;
using kalvex_types::ToolResult;

namespace {

constexpr std::size_t kMaxSubAgents = 5;

// The group of every sub-agent; awaited through serialized by the caller.
asio::awaitable<std::vector<SubAgentResult>> run_group(std::vector<AgentSpawner> spawners,
                                                       std::vector<SubAgentConfig> configs) {
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, AgentSpawner::spawn_one(spawners.front(), configs.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(configs.size());
  for (std::size_t i = 0; i < configs.size(); ++i) {
    ops.push_back(asio::co_spawn(ex, AgentSpawner::spawn_one(std::move(spawners[i]), configs[i]), asio::deferred));
  }
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) results[i] = SubAgentResult{"unknown", "Task join error: " + kalvex::exception_text(failures[i]), {}, 0, true};
  }
  co_return std::move(results);
}

}  // namespace

kalvex_tools::ToolRegistry build_tool_registry(const std::optional<std::set<std::string>>& policy,
                                               const std::filesystem::path& cwd,
                                               const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<kalvex_tools::ToolPtr> tools{
      std::make_shared<kalvex_tools::ReadTool>(), std::make_shared<kalvex_tools::WriteTool>(),
      std::make_shared<kalvex_tools::EditTool>(),
      std::make_shared<kalvex_tools::ExecCommandTool>(kalvex_tools::ExecCommandTool::new_with_env(cwd, env)),
      std::make_shared<kalvex_tools::GrepTool>(cwd), std::make_shared<kalvex_tools::GlobTool>(cwd)};
  kalvex_tools::ToolRegistry registry;
  for (auto& tool : tools) {
    if (!policy || policy->contains(tool->name())) registry.register_tool(std::move(tool));
  }
  return registry;
}

AgentSpawner::AgentSpawner(kalvex_config::Config config, std::optional<std::set<std::string>> tool_policy,
                           std::filesystem::path cwd, std::vector<std::pair<std::string, std::string>> environment,
                           std::shared_ptr<const LlmProvider> provider)
    : config_(std::move(config)), tool_policy_(std::move(tool_policy)), cwd_(std::move(cwd)),
      environment_(std::move(environment)), provider_(std::move(provider)) {}

asio::awaitable<std::vector<SubAgentResult>> AgentSpawner::spawn_parallel(std::vector<SubAgentConfig> configs) const {
  if (configs.empty()) co_return std::vector<SubAgentResult>{};
  std::vector<AgentSpawner> copies;
  copies.reserve(configs.size());
  for (std::size_t i = 0; i < configs.size(); ++i) copies.push_back(clone_for_spawn());
  co_return co_await kalvex::serialized(run_group(std::move(copies), std::move(configs)));
}

asio::awaitable<SubAgentResult> AgentSpawner::spawn_one(AgentSpawner spawner, SubAgentConfig config) {
  kalvex_config::Config sub = spawner.config_;
  sub.max_turns = config.max_turns;
  sub.max_tokens = config.max_tokens;
  if (config.system_prompt) sub.system_prompt = config.system_prompt;
  sub.tools.auto_approve = true;
  sub.session.enabled = false;
  kalvex::log::info("kalvex_agent", "sub-agent spawned with workspace cwd", {{"cwd", spawner.cwd_.string()}});
  auto registry = build_tool_registry(spawner.tool_policy_, spawner.cwd_, spawner.environment_);
  auto engine = AgentEngine::new_with_provider_and_env(spawner.provider_, std::move(sub), std::move(registry),
                                                       std::make_shared<NullSink>(), spawner.cwd_,
                                                       spawner.environment_);
  engine.set_tool_policy(ToolPolicy{spawner.tool_policy_});
  engine.set_tool_round_executor(std::make_shared<EngineToolRound>(nullptr, nullptr));
  auto result = co_await engine.run(config.prompt, "sub-agent");
  if (!result) {
    SubAgentResult failed{config.name, "Sub-agent error: " + result.error().display(), {}, 0, true};
    co_return failed;
  }
  SubAgentResult done{config.name, std::move(result->text), result->usage, result->turns, false};
  co_return done;
}

std::string SpawnTool::description() const {
  return "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its own conversation context "
         "and tool access.\n\n- Maximum 5 sub-agents per call.\n- Each sub-agent runs up to 200 model turns with a "
         "4096 token output limit.\n- Use for independent, parallelizable tasks (e.g., searching different modules, "
         "running separate analyses).\n- Do NOT use for tasks that need shared state or sequential coordination.";
}

json SpawnTool::input_schema() const {
  static const json schema = [] {
    const json item{
        {"type", "object"},
        {"properties",
         {{"name", {{"type", "string"}, {"description", "Short descriptive name for the task"}}},
          {"prompt", {{"type", "string"}, {"description", "The task description / prompt for the sub-agent"}}}}},
        {"required", json::array({"name", "prompt"})}};
    return json{{"type", "object"},
                {"properties",
                 {{"tasks",
                   {{"type", "array"},
                    {"description", "List of tasks for sub-agents to execute in parallel"},
                    {"items", item}}}}},
                {"required", json::array({"tasks"})}};
  }();
  return schema;
}

std::string SpawnTool::describe(const json& input) const {
  if (input.is_object() && input.contains("task") && input["task"].is_string()) {
    return "Spawn: " + std::string(kalvex_tools::truncate_utf8(input["task"].get_ref<const std::string&>(), 80));
  }
  return "Spawn: sub-agent";
}

asio::awaitable<ToolResult> SpawnTool::execute(json input) const {
  if (!input.is_object() || !input.contains("tasks") || !input["tasks"].is_array()) {
    co_return ToolResult::error("Missing or invalid 'tasks' array");
  }
  std::vector<SubAgentConfig> configs;
  for (const auto& task : input["tasks"]) {
    if (!task.is_object() || !task.contains("name") || !task["name"].is_string()) {
      co_return ToolResult::error("Each task must have a 'name' string");
    }
    if (!task.contains("prompt") || !task["prompt"].is_string()) {
      co_return ToolResult::error("Each task must have a 'prompt' string");
    }
    SubAgentConfig config;
    config.name = task["name"].get<std::string>();
    config.prompt = task["prompt"].get<std::string>();
    configs.push_back(std::move(config));
  }
  if (configs.empty()) co_return ToolResult::error("No tasks provided");
  if (configs.size() > kMaxSubAgents) {
    co_return ToolResult::error("Too many sub-agents: " + std::to_string(configs.size()) + " (max " +
                                std::to_string(kMaxSubAgents) + ")");
  }
  const auto results = co_await spawner_->spawn_parallel(std::move(configs));
  std::string report;
  bool all_failed = true;
  for (const auto& r : results) {
    if (!report.empty()) report += "\n\n---\n\n";
    report += "## " + r.name + " [" + (r.is_error ? "ERROR" : "OK") + "]\n" + r.output + "\n[turns: " +
              std::to_string(r.turns) + " | tokens: " + std::to_string(r.usage.input_tokens) + " in / " +
              std::to_string(r.usage.output_tokens) + " out]";
    all_failed = all_failed && r.is_error;
  }
  co_return ToolResult{std::move(report), all_failed};
}

}  // namespace kalvex_agent
