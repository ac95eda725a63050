#pragma once
// Sub-agents: the Spawn tool hands up to five independent tasks to fresh
// engines that run side by side (own conversation, no questions, no stored
// session, output discarded) and reports their answers in one text.
//
//   auto spawner = std::make_shared<AgentSpawner>(config, policy, cwd, env, provider);
//   registry.register_tool(std::make_shared<SpawnTool>(spawner));
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kalvex-agent/engine.hpp"

namespace kalvex_agent {

struct SubAgentConfig {
  std::string name;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::uint64_t max_turns = 200;
  std::uint32_t max_tokens = 4096;
};

struct SubAgentResult {
  std::string name;
  std::string output;
  TokenUsage usage;
  std::uint64_t turns = 0;
  bool is_error = false;
};

class NullSink final : public OutputSink {
 public:
  void emit_text_delta(const std::string&, const std::string&) override {}
  void emit_text_deltas(std::span<const std::string_view>, const std::string&) override {}
  void emit_thinking(const std::string&, const std::string&) override {}
  void emit_tool_call(const std::string&, const std::string&, const std::string&) override {}
  void emit_tool_result(const std::string&, const std::string&, bool, const std::string&) override {}
  void emit_stream_start(const std::string&) override {}
  void emit_stream_end() override {}
  void emit_error(const std::string&) override {}
  void emit_info(const std::string&) override {}
};

// A sub-agent's tools: Read, Write, Edit (no file-state cache), ExecCommand,
// Grep and Glob, those the policy allows.
kalvex_tools::ToolRegistry build_tool_registry(const std::optional<std::set<std::string>>& policy,
                                               const std::filesystem::path& cwd,
                                               const std::vector<std::pair<std::string, std::string>>& env);

class AgentSpawner {
 public:
  AgentSpawner(kalvex_config::Config config, std::optional<std::set<std::string>> tool_policy,
               std::filesystem::path cwd, std::vector<std::pair<std::string, std::string>> environment,
               std::shared_ptr<const LlmProvider> provider);

  AgentSpawner clone_for_spawn() const { return *this; }
  // All at once; results in task order. Abandoning the call cancels every
  // sub-agent (and with them their commands).
  boost::asio::awaitable<std::vector<SubAgentResult>> spawn_parallel(std::vector<SubAgentConfig> configs) const;
  static boost::asio::awaitable<SubAgentResult> spawn_one(AgentSpawner spawner, SubAgentConfig config);

 private:
  kalvex_config::Config config_;
  std::optional<std::set<std::string>> tool_policy_;
  std::filesystem::path cwd_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::shared_ptr<const LlmProvider> provider_;
};

class SpawnTool final : public kalvex_tools::Tool {
 public:
  explicit SpawnTool(std::shared_ptr<const AgentSpawner> spawner) : spawner_(std::move(spawner)) {}
  std::string name() const override { return "Spawn"; }
  std::string description() const override;
  kalvex::json input_schema() const override;
  bool is_concurrency_safe() const override { return false; }
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Exec; }
  bool is_deferred() const override { return true; }
  std::string describe(const kalvex::json& input) const override;
  boost::asio::awaitable<kalvex_types::ToolResult> execute(kalvex::json input) const override;

 private:
  std::shared_ptr<const AgentSpawner> spawner_;
};

}  // namespace kalvex_agent
