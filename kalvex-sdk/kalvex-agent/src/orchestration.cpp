#include "kalvexcore-common/error.hpp"
#include "kalvex-agent/orchestration.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "kalvex-agent/tool_call.hpp"
#include "kalvex-compact/compact.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

namespace asio = boost::asio;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

namespace {

constexpr std::string_view kRoundTarget = "kalvex_agent";
constexpr std::string_view kDeferredHint =
    "This is a deferred tool \xE2\x80\x94 its full parameter schema was not loaded. Call ToolSearch to load the "
    "schema, then retry.";
constexpr std::string_view kOutOfMemoryResult = "Tool execution failed: out of memory";

// Byte offset of the start of character `n` (UTF-8; stray bytes count as
// one character each).
std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

class StandardTerminal final : public ConfirmerTerminal {
 public:
  void write(std::string_view text) override {
    std::cerr << text;
    std::cerr.flush();
  }
  std::optional<std::string> read_line() override {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

kalvex_types::ToolCategory category_of(const kalvex_tools::ToolRegistry& registry, const std::string& name) {
  const auto tool = registry.get(name);
  return tool ? tool->category() : kalvex_types::ToolCategory::Exec;
}

void emit(const std::shared_ptr<kalvex_protocol::ProtocolEmitter>& emitter, const kalvex_protocol::ProtocolEvent& event) {
  (void)emitter->emit(event);  // the round goes on whether the host heard it or not
}

// Every call of a concurrent batch at once; results in batch order whatever
// the order of completion. Abandoning the group cancels every call.
asio::awaitable<std::vector<SingleResult>> run_together(std::vector<const ToolUseBlock*> calls,
                                                        const kalvex_tools::ToolRegistry& registry,
                                                        const kalvex_config::HookEngine* hooks,
                                                        kalvex_config::CompactLevel level, bool toon) {
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, execute_single(*calls.front(), registry, hooks, level, toon), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (const auto* call : calls) {
    ops.push_back(asio::co_spawn(ex, execute_single(*call, registry, hooks, level, toon), asio::deferred));
  }
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) {
      results[i] = SingleResult{std::nullopt,
                                ToolResultBlock{calls[i]->id, "Tool execution failed: " + kalvex::exception_text(failures[i]), true},
                                {}};
    }
  }
  co_return std::move(results);
}

// One tool's own work. Memory running out inside it (a file or an output
// larger than the process may hold) ends that call with an error result the
// model sees, and the turn goes on: thrown past here, it would unwind the
// whole round and leave the turn without an end.
asio::awaitable<kalvex_tools::ToolExecutionOutput> run_tool(const kalvex_tools::Tool& tool, const ToolUseBlock& call) {
  try {
    co_return co_await tool.execute_with_follow_up(call.input);
  } catch (const std::bad_alloc&) {
  }
  kalvex::log::error(kRoundTarget, "tool ran out of memory", {{"tool", call.name}, {"call_id", call.id}});
  kalvex_tools::ToolExecutionOutput failed;
  failed.result = kalvex_types::ToolResult::error(std::string(kOutOfMemoryResult));
  co_return failed;
}

}  // namespace

const std::string& tool_use_id(const ContentBlock& block) { return std::get<ToolUseBlock>(block).id; }

std::vector<ToolBatch> partition(const kalvex_tools::ToolRegistry& registry, const std::vector<ContentBlock>& blocks) {
  std::vector<ToolBatch> batches;
  for (const auto& block : blocks) {
    const auto* use = std::get_if<ToolUseBlock>(&block);
    if (!use) continue;
    const auto tool = registry.get(use->name);
    const bool safe = tool && tool->is_concurrency_safe();
    if (safe && !batches.empty() && batches.back().concurrent) {
      batches.back().calls.push_back(use);
    } else {
      batches.push_back(ToolBatch{{use}, safe});
    }
  }
  return batches;
}

std::string truncate_result(std::string_view text, std::size_t limit) {
  const std::size_t count = char_count(text);
  if (count <= limit) return std::string(text);
  const std::size_t half = limit / 2;
  const std::string_view head = text.substr(0, char_offset(text, half));
  const std::string_view tail = text.substr(char_offset(text, count - half));
  std::string out;
  out.reserve(head.size() + tail.size() + 48);
  out += head;
  out += "\n\n... [truncated ";
  out += std::to_string(count - limit);
  out += " chars] ...\n\n";
  out += tail;
  return out;
}

std::string maybe_append_deferred_hint(std::string output, const kalvex::json& schema, const kalvex::json& input) {
  if (!schema.is_object()) return output;
  const auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return output;
  for (const auto& entry : *required) {
    if (!entry.is_string()) continue;
    if (!input.is_object() || !input.contains(entry.get<std::string>())) {
      output += "\n\n";
      output += kDeferredHint;
      return output;
    }
  }
  return output;
}

void maybe_merge_skill_hooks(const kalvex_tools::ToolRegistry& registry, const ContentBlock& block,
                             std::optional<kalvex_config::HookEngine>& hooks) {
  if (!hooks) return;
  const auto* use = std::get_if<ToolUseBlock>(&block);
  if (!use || use->name != "Skill") return;
  const auto tool = registry.get("Skill");
  if (!tool) return;
  if (auto extra = tool->skill_hooks_for(use->input)) hooks->merge_hooks(*extra);
}

asio::awaitable<SingleResult> execute_single(const ToolUseBlock& call, const kalvex_tools::ToolRegistry& registry,
                                             const kalvex_config::HookEngine* hooks, kalvex_config::CompactLevel level,
                                             bool toon) {
  const auto started = std::chrono::steady_clock::now();
  kalvex::log::info(kRoundTarget, "tool execution started", {{"tool", call.name}, {"call_id", call.id}});
  if (hooks) {
    auto pre = co_await hooks->run_pre_tool_use(call.name, call.input);
    if (!pre) {
      // A blocking hook's message is what it printed, without the line end.
      if (const auto* by = std::get_if<kalvex_config::HookError::Blocked>(&pre.error().kind())) {
        pre = std::unexpected(kalvex_config::HookError(
            kalvex_config::HookError::Blocked{by->hook_name, std::string(kalvex::text::trim(by->message))}));
      }
      SingleResult blocked{std::nullopt, ToolResultBlock{call.id, "Blocked by hook: " + pre.error().to_string(), true}, {}};
      co_return blocked;
    }
  }
  SingleResult out{std::nullopt, ToolResultBlock{call.id, {}, true}, {}};
  if (const auto tool = registry.get(call.name); !tool) {
    out.result.content = "Unknown tool: " + call.name;
  } else {
    const std::size_t limit = tool->max_result_size();
    auto executed = co_await run_tool(*tool, call);
    std::string text = std::move(executed.result.content);
    out.result.is_error = executed.result.is_error;
    if (executed.result.is_error) {
      if (tool->is_deferred()) text = maybe_append_deferred_hint(std::move(text), tool->input_schema(), call.input);
    } else {
      out.modifier = tool->context_modifier_for(call.input);
      out.follow_ups = std::move(executed.follow_up);
    }
    text = kalvex_compact::compact_output(truncate_result(text, limit), level);
    if (toon) text = kalvex_compact::compact_output_toon(text);
    out.result.content = std::move(text);
  }
  if (hooks) {
    const auto post = co_await hooks->run_post_tool_use(call.name, call.input, out.result.content);
    // Post-tool-use output is only noted: it never changes the result.
    for (const auto& ran : post) {
      std::string note;
      if (ran.result) {
        if (ran.result->output.empty()) continue;
        note = "[hook:" + ran.hook_name + "] " + std::string(kalvex::text::trim(ran.result->output));
      } else {
        note = "[hook:" + ran.hook_name + "] error: " + ran.result.error().to_string();
      }
      kalvex::log::info(kRoundTarget, "post-tool-use hook output", {{"hook_message", note}});
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  kalvex::log::info(kRoundTarget, "tool execution completed",
                    {{"duration_ms", static_cast<std::uint64_t>(elapsed)}, {"success", !out.result.is_error}});
  co_return out;
}

std::shared_ptr<ConfirmerTerminal> standard_terminal() { return std::make_shared<StandardTerminal>(); }

ConfirmDecision confirm_check(ToolConfirmer& confirmer, ConfirmerTerminal& terminal, const std::string& tool_name,
                              const std::string& summary) {
  if (confirmer.auto_approve) return ConfirmDecision::Allow;
  if (confirmer.always_allowed.contains(tool_name)) return ConfirmDecision::Allow;
  terminal.write("\n[tool] " + tool_name + "(" + summary + ")\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");
  const auto line = terminal.read_line();
  // Nobody answers at the end of input: allowing then would run whatever the
  // model asked for unseen.
  if (!line) return ConfirmDecision::Deny;
  const std::string answer = lower_ascii(kalvex::text::trim(*line));
  if (answer.empty() || answer == "y" || answer == "yes") return ConfirmDecision::Allow;
  if (answer == "a" || answer == "always") {
    confirmer.always_allowed.insert(tool_name);
    return ConfirmDecision::Allow;
  }
  if (answer == "q" || answer == "quit") return ConfirmDecision::Quit;
  return ConfirmDecision::Deny;
}

std::string confirm_summary(const kalvex::json& input) {
  std::string text;
  try {
    text = kalvex::dump_json(input);
  } catch (...) {
    text.clear();
  }
  if (text.size() <= 200) return text;
  return std::string(std::string_view(text).substr(0, char_offset(text, 200))) + "...";
}

asio::awaitable<ConfirmOutcome> confirm_call(const std::shared_ptr<SharedConfirmer>& confirmer,
                                             std::shared_ptr<ConfirmerTerminal> terminal, const ContentBlock& call) {
  const auto* use = std::get_if<ToolUseBlock>(&call);
  if (!use) co_return ConfirmProceed{};
  auto ask = [confirmer, terminal = std::move(terminal), name = use->name, summary = confirm_summary(use->input)] {
    std::lock_guard lock(confirmer->mutex);
    return confirm_check(confirmer->confirmer, *terminal, name, summary);
  };
  const ConfirmDecision decision = co_await kalvex::blocking(std::move(ask));
  switch (decision) {
    case ConfirmDecision::Allow: co_return ConfirmProceed{};
    case ConfirmDecision::Deny: {
      ToolResultBlock denied{use->id, "Tool execution denied by user", true};
      co_return denied;
    }
    case ConfirmDecision::Quit: break;
  }
  co_return ConfirmQuit{};
}

// ---- the round ----

EngineToolRound::EngineToolRound(std::shared_ptr<kalvex_protocol::ToolApprovalManager> manager,
                                 std::shared_ptr<kalvex_protocol::ProtocolEmitter> emitter,
                                 std::shared_ptr<ConfirmerTerminal> terminal)
    : manager_(std::move(manager)), emitter_(std::move(emitter)), terminal_(std::move(terminal)) {
  if (manager_ && !emitter_) throw std::logic_error("protocol writer required for approval");
  if (!terminal_) terminal_ = standard_terminal();
}

void EngineToolRound::Executed::keep(SingleResult single) {
  results.emplace_back(std::move(single.result));
  modifiers.push_back(std::move(single.modifier));
  for (auto& block : single.follow_ups) follow_ups.push_back(std::move(block));
}

asio::awaitable<RunResult<ToolRoundOutcome>> EngineToolRound::execute_tool_round(AgentEngine& engine,
                                                                                const std::vector<ContentBlock>& calls,
                                                                                const std::string& assistant_text) {
  const ToolCallReasons reasons = tool_call_reasons(calls);
  auto malformed = tool_call_malformed_fingerprint(calls, reasons);
  const ToolCallDenials denials =
      tool_call_denials(calls, reasons, engine.tools(), engine.tool_policy(), engine.image_input_capability());
  const std::vector<ContentBlock> executable = executable_tool_calls(calls, reasons, denials);

  Executed executed;
  if (!executable.empty()) {
    std::optional<Executed> ran;
    if (manager_) {
      ran = co_await with_approval(engine, executable);
    } else {
      ran = co_await local(engine, executable);
    }
    if (!ran) {
      co_await engine.save_session();
      co_return std::unexpected(AgentError::user_aborted());
    }
    executed = std::move(*ran);
  }

  ToolRoundOutcome outcome;
  auto merged = merge_tool_results(calls, reasons, denials, std::move(executed.results), std::move(executed.modifiers));
  outcome.results = std::move(merged.first);
  outcome.modifiers = std::move(merged.second);
  outcome.follow_ups = std::move(executed.follow_ups);
  if (!malformed && kalvex::text::is_blank(assistant_text) && !outcome.results.empty()) {
    bool all_failed = true;
    for (const auto& block : outcome.results) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      all_failed = all_failed && result && result->is_error;
    }
    if (all_failed) outcome.failure_fingerprint = tool_call_failure_fingerprint(calls);
  }
  outcome.malformed_fingerprint = std::move(malformed);
  co_return outcome;
}

asio::awaitable<std::optional<EngineToolRound::Executed>> EngineToolRound::with_approval(
    AgentEngine& engine, const std::vector<ContentBlock>& calls) {
  bool auto_approve = false;
  {
    std::lock_guard lock(engine.confirmer()->mutex);
    auto_approve = engine.confirmer()->confirmer.auto_approve;
  }
  const auto& registry = engine.tools();
  const auto& allowed = engine.allowed_tools();
  const std::string msg_id = engine.current_msg_id();

  std::vector<std::pair<std::string, kalvex_types::ToolCategory>> asked;
  std::vector<kalvex_protocol::ToolInfo> infos;
  for (const auto& block : calls) {
    const auto& use = std::get<ToolUseBlock>(block);
    if (auto_approve) break;
    if (std::find(allowed.begin(), allowed.end(), use.name) != allowed.end()) continue;
    const auto category = category_of(registry, use.name);
    if (manager_->is_auto_approved(kalvex::enum_text(category))) continue;
    const auto tool = registry.get(use.name);
    asked.emplace_back(use.id, category);
    infos.push_back(kalvex_protocol::ToolInfo{use.name, tool ? tool->describe(use.input) : std::string(), use.input,
                                              category});
  }

  std::map<std::string, std::optional<std::string>> decisions;
  if (!asked.empty()) {
    kalvex_protocol::ApprovalRequested request{msg_id, asked.front().first, infos.front(), {}, {}};
    for (std::size_t i = 1; i < asked.size(); ++i) {
      request.more_tools.push_back(infos[i]);
      request.more_tool_use_ids.push_back(asked[i].first);
    }
    // Registered before it is announced: a host may answer the announcement
    // at once (from another thread), and an answer to calls not yet
    // registered would be dropped, leaving the round waiting for good.
    auto receiver = manager_->request_approval_batch(asked);
    emit(emitter_, kalvex_protocol::ProtocolEvent{std::move(request)});
    auto answer = co_await receiver.async_recv();
    if (!answer) co_return std::nullopt;  // abandoned: nobody will answer
    std::optional<std::string> denial;
    if (const auto* denied = std::get_if<kalvex_protocol::ToolApprovalResult::Denied>(&answer->value)) {
      denial = denied->message;
    }
    for (const auto& item : asked) decisions[item.first] = denial;
  }

  Executed executed;
  for (const auto& block : calls) {
    const auto& use = std::get<ToolUseBlock>(block);
    if (const auto it = decisions.find(use.id); it != decisions.end() && it->second) {
      emit(emitter_, kalvex_protocol::ProtocolEvent{kalvex_protocol::ToolDenied{msg_id, use.id, *it->second}});
      executed.keep(SingleResult{std::nullopt, ToolResultBlock{use.id, "Tool denied: " + *it->second, true}, {}});
      continue;
    }
    emit(emitter_, kalvex_protocol::ProtocolEvent{kalvex_protocol::ToolStarted{msg_id, use.id, use.name}});
    const auto* hooks = engine.hooks() ? &*engine.hooks() : nullptr;
    SingleResult single = co_await execute_single(use, registry, hooks, engine.compact_config().compaction,
                                                  engine.compact_config().toon);
    kalvex_protocol::ToolFinished finished{msg_id,         use.id, use.name, single.result.content, std::nullopt,
                                           single.result.is_error, false};
    emit(emitter_, kalvex_protocol::ProtocolEvent{std::move(finished)});
    if (!single.result.is_error) maybe_merge_skill_hooks(registry, block, engine.hooks());
    executed.keep(std::move(single));
  }
  co_return executed;
}

asio::awaitable<std::optional<EngineToolRound::Executed>> EngineToolRound::local(AgentEngine& engine,
                                                                                const std::vector<ContentBlock>& calls) {
  const auto& registry = engine.tools();
  const auto level = engine.compact_config().compaction;
  const bool toon = engine.compact_config().toon;
  Executed executed;
  for (const auto& batch : partition(registry, calls)) {
    std::vector<const ToolUseBlock*> run;
    for (const auto* use : batch.calls) {
      const ContentBlock block{*use};
      auto decision = co_await confirm_call(engine.confirmer(), terminal_, block);
      if (std::holds_alternative<ConfirmQuit>(decision)) co_return std::nullopt;
      if (auto* denied = std::get_if<ToolResultBlock>(&decision)) {
        executed.keep(SingleResult{std::nullopt, std::move(*denied), {}});
        continue;
      }
      run.push_back(use);
    }
    if (run.empty()) continue;
    const auto* hooks = engine.hooks() ? &*engine.hooks() : nullptr;
    if (batch.concurrent) {
      auto results = co_await kalvex::serialized(run_together(run, registry, hooks, level, toon));
      for (auto& single : results) executed.keep(std::move(single));
    } else {
      SingleResult single = co_await execute_single(*run.front(), registry, hooks, level, toon);
      if (!single.result.is_error) maybe_merge_skill_hooks(registry, ContentBlock{*run.front()}, engine.hooks());
      executed.keep(std::move(single));
    }
  }
  co_return executed;
}

}  // namespace kalvex_agent
