#pragma once
// The built-in engine of one conversation: its history, provider, tools and
// settings, and the turn loop that answers one user input.
//
//   auto engine = AgentEngine::new_with_provider_and_env(provider, config, std::move(tools), sink, cwd, env);
//   co_await engine.init_session("anthropic", cwd, std::nullopt);
//   auto result = co_await engine.run("Explain main.cpp", "msg-1");     // slash commands handled
//   auto result2 = co_await engine.run_with_blocks(blocks, "msg-2");     // text and images, no commands
//
// A run has the engine to itself from start to end (hosts hold it under an
// async mutex); it may be abandoned at any suspension point by dropping it,
// and keeps whatever it appended to the history. The tool round itself is a
// `ToolRoundExecutor` the host installs (`set_tool_round_executor`).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvex-agent/commands.hpp"
#include "kalvex-agent/compact.hpp"
#include "kalvex-agent/error.hpp"
#include "kalvex-agent/output.hpp"
#include "kalvex-agent/session.hpp"
#include "kalvex-agent/turn.hpp"
#include "kalvex-config/config.hpp"
#include "kalvex-config/hooks.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvex-tools/tool.hpp"
#include "kalvex-types/tool.hpp"

namespace kalvex_agent {

using kalvex_providers::LlmRequest;
using kalvex_types::ContextModifier;

template <class T>
using RunResult = std::expected<T, AgentError>;

// What a tool round gives back to the run loop.
struct ToolRoundOutcome {
  std::vector<ContentBlock> results;                    // ToolResultBlock, one per call, in call order
  std::vector<std::optional<ContextModifier>> modifiers;
  std::vector<ContentBlock> follow_ups;                 // appended as a second user message when present
  std::optional<ToolCallMalformedFingerprint> malformed_fingerprint;
  std::optional<ToolCallFailureFingerprint> failure_fingerprint;
};

class AgentEngine;

// Runs the tool calls of one model turn. Its only error is UserAborted (the
// round has then saved the session itself).
class ToolRoundExecutor {
 public:
  virtual ~ToolRoundExecutor() = default;
  virtual boost::asio::awaitable<RunResult<ToolRoundOutcome>> execute_tool_round(
      AgentEngine& engine, const std::vector<ContentBlock>& tool_calls, const std::string& assistant_text) = 0;
};

// The runtime tool policy: without a set every tool is allowed.
struct ToolPolicy {
  std::optional<std::set<std::string>> allowed;
  bool allows(const std::string& name) const { return !allowed || allowed->contains(name); }
};

// Auto-approval and the always-allowed tool names; shared with the tool round
// under its mutex.
struct ToolConfirmer {
  bool auto_approve = false;
  std::set<std::string> always_allowed;
};
struct SharedConfirmer {
  std::mutex mutex;
  ToolConfirmer confirmer;
};

// Hashes of the system text and the tool definitions of the last two requests.
struct CacheBreakDetector {
  using Hashes = std::pair<std::uint64_t, std::uint64_t>;
  std::optional<Hashes> previous;
  std::optional<Hashes> current;
  void record(std::string_view system, const std::vector<kalvex_types::ToolDef>& tools);
};

struct ParsedCommand {
  std::string token;  // the first word, slash included
  std::string name;   // after "/" up to the first white space
  std::string args;   // the rest, trimmed
  friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};
std::optional<ParsedCommand> parse_command_input(std::string_view input);

// Provider items, reasoning (when any), answer text (when any), tool calls.
std::vector<ContentBlock> build_assistant_content(const StreamOutcome& outcome);

// Removes the images the model cannot take, leaving one placeholder text per
// message (the provider does it for each request, see LlmRequest::image_input).
using kalvex_providers::project_image_input;

// The instruction appended (not stored) to a finalization request.
std::string_view finalization_instruction(FinalizationReason reason);

class AgentEngine {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  static AgentEngine new_with_provider_and_env(std::shared_ptr<const LlmProvider> provider,
                                               kalvex_config::Config config, kalvex_tools::ToolRegistry tools,
                                               std::shared_ptr<OutputSink> output, std::filesystem::path cwd,
                                               const Env& env);
  // The same, continuing a stored session (its messages and usage).
  static AgentEngine resume_with_provider_and_env(std::shared_ptr<const LlmProvider> provider,
                                                  kalvex_config::Config config, kalvex_tools::ToolRegistry tools,
                                                  std::shared_ptr<OutputSink> output, std::filesystem::path cwd,
                                                  const Env& env, Session session);

  AgentEngine(AgentEngine&&) = default;
  AgentEngine& operator=(AgentEngine&&) = default;

  // ---- runs ----
  boost::asio::awaitable<RunResult<AgentResult>> run(std::string input, std::string msg_id);
  boost::asio::awaitable<RunResult<AgentResult>> run_with_blocks(std::vector<ContentBlock> blocks,
                                                                 std::string msg_id);
  boost::asio::awaitable<RunResult<StreamOutcome>> run_turn(std::optional<FinalizationReason> reason);
  boost::asio::awaitable<RunResult<AgentResult>> finalize_once(std::string prior_text, std::uint64_t turns,
                                                               FinalizationReason reason, StopReason fallback);
  // Nothing when the input is not a registered command.
  boost::asio::awaitable<std::optional<RunResult<AgentResult>>> handle_command(std::string_view input);
  // The automatic compaction step of a model turn.
  boost::asio::awaitable<void> run_compaction();

  // ---- sessions ----
  boost::asio::awaitable<SessionResult<void>> init_session(std::string provider_name, std::string cwd,
                                                           std::optional<std::string> requested_id);
  // Never fails: a failure goes to the sink as "Failed to save session: ...".
  boost::asio::awaitable<void> save_session();
  // Closes the tool calls of a trailing assistant message with error results.
  boost::asio::awaitable<void> abort_current_turn(std::string text);

  // ---- turn bookkeeping ----
  // The request of the next model turn, with a copy of the history (a turn
  // lends its history to the request instead).
  LlmRequest build_request(std::optional<FinalizationReason> reason);
  void record_turn_usage(const TokenUsage& usage);
  void emit_tool_results(const std::vector<ContentBlock>& tool_uses, const std::vector<ContentBlock>& results);
  void apply_context_modifiers(const std::vector<std::optional<ContextModifier>>& modifiers);
  void set_tool_policy(ToolPolicy policy) { tool_policy_ = std::move(policy); }
  void set_tool_round_executor(std::shared_ptr<ToolRoundExecutor> executor) { tool_round_ = std::move(executor); }
  void set_plan_flag(std::shared_ptr<std::atomic<bool>> flag) { plan_flag_ = std::move(flag); }
  std::vector<std::pair<std::string, std::string>> slash_command_list() const;

  // ---- state ----
  const std::vector<Message>& messages() const { return messages_; }
  // The history to change: what was saved and sent of it counts as changed.
  std::vector<Message>& messages() {
    history_changed_from(0);
    return messages_;
  }
  // Messages from `index` on changed or went (appending needs no call): the
  // next save writes the session file whole from there, the next request
  // serializes them again.
  void history_changed_from(std::size_t index);
  const TokenUsage& total_usage() const { return total_usage_; }
  const CompactCounters& counters() const { return counters_; }
  CompactCounters& counters() { return counters_; }
  bool compacted_this_turn() const { return compacted_this_turn_; }
  const std::optional<Session>& session() const { return session_; }
  const std::optional<SessionManager>& session_manager() const { return session_manager_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& effort() const { return effort_; }
  std::optional<kalvex_types::ImageInputCapability> image_input_capability() const { return compat_.image_input; }
  const std::string& system_prompt() const { return system_prompt_; }
  void set_system_prompt(std::string prompt) { system_prompt_ = std::move(prompt); }
  const std::string& current_msg_id() const { return current_msg_id_; }
  const std::shared_ptr<OutputSink>& output() const { return output_; }
  const std::shared_ptr<const LlmProvider>& provider() const { return provider_; }
  const kalvex_tools::ToolRegistry& tools() const { return tools_; }
  const ToolPolicy& tool_policy() const { return tool_policy_; }
  const std::shared_ptr<SharedConfirmer>& confirmer() const { return confirmer_; }
  const std::vector<std::string>& allowed_tools() const { return allowed_tools_; }
  std::optional<kalvex_config::HookEngine>& hooks() { return hooks_; }
  const CompactConfig& compact_config() const { return compact_; }
  bool plan_mode() const { return plan_mode_; }
  const CacheBreakDetector& cache_detector() const { return cache_detector_; }

 private:
  AgentEngine(std::shared_ptr<const LlmProvider> provider, kalvex_config::Config config,
              kalvex_tools::ToolRegistry tools, std::shared_ptr<OutputSink> output, std::filesystem::path cwd,
              const Env& env);

  boost::asio::awaitable<RunResult<AgentResult>> run_inner(std::vector<ContentBlock> blocks, std::string msg_id);
  boost::asio::awaitable<RunResult<StreamOutcome>> consume_stream(kalvex_providers::EventReceiver& events);
  // build_request without the history and the finalization message.
  LlmRequest request_frame(std::optional<FinalizationReason> reason);
  void append(kalvex_types::Role role, std::vector<ContentBlock> content);
  bool microcompact_due();
  boost::asio::awaitable<RunResult<ToolRoundOutcome>> tool_round(const std::vector<ContentBlock>& calls,
                                                                  const std::string& text);

  struct UsageSample {
    std::uint64_t input = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_creation = 0;
  };

  std::shared_ptr<const LlmProvider> provider_;
  kalvex_config::ProviderCompat compat_;
  std::string system_prompt_;
  std::string model_;
  std::optional<std::string> effort_;
  std::vector<Message> messages_;
  // Leading messages the session file holds as they are now.
  std::size_t saved_prefix_ = 0;
  // The token estimate of the first `tallied_` messages.
  TokenTally tally_;
  std::size_t tallied_ = 0;
  // The live compactable results of the first `micro_tallied_` messages.
  std::optional<MicrocompactTally> micro_tally_;
  std::size_t micro_tallied_ = 0;
  // What the requests serialized of the history.
  std::shared_ptr<kalvex_providers::HistoryCache> wire_cache_ = std::make_shared<kalvex_providers::HistoryCache>();
  kalvex_tools::ToolRegistry tools_;
  ToolPolicy tool_policy_;
  std::shared_ptr<SharedConfirmer> confirmer_;
  std::vector<std::string> allowed_tools_;
  std::optional<kalvex_config::HookEngine> hooks_;
  std::optional<SessionManager> session_manager_;
  std::optional<Session> session_;
  std::shared_ptr<OutputSink> output_;
  CompactConfig compact_;
  std::vector<std::string> plan_saved_tools_;
  bool plan_mode_ = false;
  std::shared_ptr<std::atomic<bool>> plan_flag_;
  CommandRegistry commands_;
  std::optional<std::uint64_t> max_turns_;
  std::uint64_t max_tool_call_malformed_turns_ = 3;
  std::uint64_t max_tool_call_failure_turns_ = 3;
  CacheBreakDetector cache_detector_;
  std::optional<UsageSample> last_usage_;
  std::optional<std::uint32_t> max_tokens_;
  std::optional<kalvex_providers::ThinkingSetting> thinking_;
  TokenUsage total_usage_;
  // last_input_tokens is the context size after the last response.
  CompactCounters counters_;
  bool compacted_this_turn_ = false;
  std::string current_msg_id_;
  std::shared_ptr<ToolRoundExecutor> tool_round_;
};

}  // namespace kalvex_agent
