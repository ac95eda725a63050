#pragma once
// The tool round of the built-in engine: which calls may run together, one
// call with its hooks and output shaping (`execute_single`), the terminal
// confirmer, and the round itself (`EngineToolRound`), which asks the host's
// approval manager when one is installed and the terminal confirmer when not.
//
//   auto round = std::make_shared<EngineToolRound>(manager, emitter);   // host approval
//   engine.set_tool_round_executor(round);
//   auto local = std::make_shared<EngineToolRound>(nullptr, nullptr, terminal);  // sub-agents
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvex-agent/engine.hpp"
#include "kalvex-config/hooks.hpp"
#include "kalvex-protocol/approval.hpp"
#include "kalvex-protocol/events.hpp"
#include "kalvex-tools/tool.hpp"

namespace kalvex_agent {

const std::string& tool_use_id(const ContentBlock& block);

struct ToolBatch {
  std::vector<const kalvex_types::ToolUseBlock*> calls;  // into the caller's list
  bool concurrent = false;
};
// Runs of consecutive concurrency-safe calls share a batch; every other call
// (unknown tools included) is a batch of its own.
std::vector<ToolBatch> partition(const kalvex_tools::ToolRegistry& registry, const std::vector<ContentBlock>& blocks);

// At most `limit` characters stay whole; a longer text keeps limit/2
// characters at each end around a marker with the number left out.
std::string truncate_result(std::string_view text, std::size_t limit);

// Appends the hint to load the schema when the input lacks a required member.
std::string maybe_append_deferred_hint(std::string output, const kalvex::json& schema, const kalvex::json& input);

// A successful Skill call adds the skill's hooks to the engine's hooks.
void maybe_merge_skill_hooks(const kalvex_tools::ToolRegistry& registry, const ContentBlock& block,
                             std::optional<kalvex_config::HookEngine>& hooks);

struct SingleResult {
  std::optional<kalvex_types::ContextModifier> modifier;
  kalvex_types::ToolResultBlock result;
  std::vector<ContentBlock> follow_ups;
};

// Never fails: hooks that block, unknown tools and tool errors all become the
// call's error result.
boost::asio::awaitable<SingleResult> execute_single(const kalvex_types::ToolUseBlock& call,
                                                    const kalvex_tools::ToolRegistry& registry,
                                                    const kalvex_config::HookEngine* hooks,
                                                    kalvex_config::CompactLevel level, bool toon);

// Where the terminal confirmer asks and reads. `read_line` gives nothing at
// the end of input or on a read error.
class ConfirmerTerminal {
 public:
  virtual ~ConfirmerTerminal() = default;
  virtual void write(std::string_view text) = 0;
  virtual std::optional<std::string> read_line() = 0;
};
// The process's standard error and standard input.
std::shared_ptr<ConfirmerTerminal> standard_terminal();

enum class ConfirmDecision { Allow, Deny, Quit };

// Asks on the terminal unless auto-approval or an always-allowed name
// decides. The end of input denies: nobody is there to allow anything.
ConfirmDecision confirm_check(ToolConfirmer& confirmer, ConfirmerTerminal& terminal, const std::string& tool_name,
                              const std::string& summary);

struct ConfirmProceed {};
struct ConfirmQuit {};
using ConfirmOutcome = std::variant<ConfirmProceed, kalvex_types::ToolResultBlock, ConfirmQuit>;

// The input as compact JSON, cut to 200 characters and "..." when longer than 200 bytes.
std::string confirm_summary(const kalvex::json& input);

// Holds the confirmer's lock for the whole question; the terminal is read on
// the blocking pool.
boost::asio::awaitable<ConfirmOutcome> confirm_call(const std::shared_ptr<SharedConfirmer>& confirmer,
                                                    std::shared_ptr<ConfirmerTerminal> terminal,
                                                    const ContentBlock& call);

class EngineToolRound final : public ToolRoundExecutor {
 public:
  // With a manager the round asks the host (and needs the emitter); without
  // one it asks `terminal` (standard input/error when none is given).
  EngineToolRound(std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager,
                  std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter,
                  std::shared_ptr<ConfirmerTerminal> terminal = nullptr);

  boost::asio::awaitable<RunResult<ToolRoundOutcome>> execute_tool_round(
      AgentEngine& engine, const std::vector<ContentBlock>& tool_calls, const std::string& assistant_text) override;

  const std::shared_ptr<kalvex_protocol::ToolApprovalManager>& approval_manager() const { return manager_; }

 private:
  struct Executed {
    std::vector<ContentBlock> results;
    std::vector<std::optional<kalvex_types::ContextModifier>> modifiers;
    std::vector<ContentBlock> follow_ups;
    void keep(SingleResult single);
  };
  boost::asio::awaitable<std::optional<Executed>> with_approval(AgentEngine& engine,
                                                                const std::vector<ContentBlock>& calls);
  boost::asio::awaitable<std::optional<Executed>> local(AgentEngine& engine, const std::vector<ContentBlock>& calls);

  std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager_;
  std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter_;
  std::shared_ptr<ConfirmerTerminal> terminal_;
};

}  // namespace kalvex_agent
