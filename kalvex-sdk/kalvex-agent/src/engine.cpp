#include "kalvex-agent/engine.hpp"

#include <algorithm>
#include <cmath>

#include "kalvex-agent/prompt_texts.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/channel_detail.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

using kalvex_types::ImageBlock;
using kalvex_types::ImageInputCapability;
using kalvex_types::ProviderItemBlock;
using kalvex_types::Role;
using kalvex_types::TextBlock;
using kalvex_types::ThinkingBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

namespace {

constexpr std::string_view kAgentTarget = "kalvex_agent";
constexpr std::string_view kEngineTarget = "kalvex_agent::engine";

// Never fails: bytes that are not UTF-8 are replaced.
std::string compact_input_json(const kalvex::json& input) { return kalvex::dump_json(input); }

// FNV-1a: stable within and across processes.
struct Fnv64 {
  std::uint64_t h = 14695981039346656037ull;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  }
  void separator() { add(std::string_view("\0", 1)); }
  template <class T>
  void add_value(const T& value) {
    add(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
  }
  // A value by its tree, each part behind its kind and strings behind their
  // length: two trees hash alike when they are alike, without writing their
  // text (the tool schemas are hashed for every request).
  void add_json(const kalvex::json& value) {
    // 5 read from a text and 5 built in code write alike, so hash alike.
    auto type = value.type();
    if (type == kalvex::json::value_t::number_integer && value.get<std::int64_t>() >= 0) {
      type = kalvex::json::value_t::number_unsigned;
    }
    add_value(static_cast<std::uint8_t>(type));
    switch (type) {
      case kalvex::json::value_t::object:
        add_value(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
          add_string(it.key());
          add_json(it.value());
        }
        break;
      case kalvex::json::value_t::array:
        add_value(value.size());
        for (const auto& element : value) add_json(element);
        break;
      case kalvex::json::value_t::string: add_string(value.get_ref<const std::string&>()); break;
      case kalvex::json::value_t::boolean: add_value(value.get<bool>()); break;
      case kalvex::json::value_t::number_integer: add_value(value.get<std::int64_t>()); break;
      case kalvex::json::value_t::number_unsigned: add_value(value.get<std::uint64_t>()); break;
      case kalvex::json::value_t::number_float: add_value(value.get<double>()); break;
      case kalvex::json::value_t::binary: {
        const auto& bytes = value.get_binary();
        add_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
      }
      case kalvex::json::value_t::null:
      case kalvex::json::value_t::discarded: break;
    }
  }
  void add_string(std::string_view text) {
    add_value(text.size());
    add(text);
  }
};


std::string_view generation_phase(std::optional<FinalizationReason> reason) {
  if (!reason) return "normal";
  switch (*reason) {
    case FinalizationReason::TurnBudget: return "turn_budget_finalization";
    case FinalizationReason::MaxTokens: return "max_tokens_finalization";
    case FinalizationReason::EmptyFinal: return "empty_final_retry";
  }
  return "normal";
}

std::string_view finalization_notice(FinalizationReason reason) {
  switch (reason) {
    case FinalizationReason::TurnBudget:
      return "Stopped after reaching the turn budget before the model produced a final answer.";
    case FinalizationReason::MaxTokens:
      return "The response was cut off by the token limit and could not be completed automatically.";
    case FinalizationReason::EmptyFinal: return "The model finished without visible answer text after one retry.";
  }
  return {};
}

kalvex::json turn_fields(const StreamOutcome& outcome) {
  kalvex::json fields = kalvex::json::object();
  fields["stop_reason"] = std::string(stop_reason_name(outcome.stop_reason));
  fields["assistant_text_bytes"] = outcome.text.size();
  fields["thinking_text_bytes"] = outcome.thinking.size();
  fields["tool_call_count"] = outcome.tool_calls.size();
  return fields;
}

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Now, with a last fraction digit that is never 0: the text of a time drops
// trailing zeros, so such a time is always as long, and the session file's
// head keeps its size from one save to the next (which lets a save append in
// place). 1 ns late at most.
Timestamp save_time() {
  Timestamp t = now_utc();
  if (t.time_since_epoch().count() % 10 == 0) t += std::chrono::nanoseconds(1);
  return t;
}

}  // namespace

// ---- free helpers ----

void CacheBreakDetector::record(std::string_view system, const std::vector<kalvex_types::ToolDef>& tools) {
  Fnv64 system_hash;
  system_hash.add(system);
  Fnv64 tools_hash;
  for (const auto& tool : tools) {
    tools_hash.add(tool.name);
    tools_hash.separator();
    tools_hash.add(tool.description);
    tools_hash.separator();
    tools_hash.add_json(tool.parameters);
    tools_hash.separator();
    tools_hash.add(tool.deferred ? "1" : "0");
  }
  previous = current;
  current = Hashes{system_hash.h, tools_hash.h};
}

std::optional<ParsedCommand> parse_command_input(std::string_view input) {
  const std::string_view text = kalvex::text::trim(input);
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::size_t i = 0;
  std::size_t word_end = text.size();
  std::size_t rest = text.size();
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = kalvex::text::next_code_point(text, i);
    if (kalvex::text::is_white_space(c)) {
      word_end = at;
      rest = i;
      break;
    }
  }
  ParsedCommand parsed;
  parsed.token = std::string(text.substr(0, word_end));
  parsed.name = std::string(text.substr(1, word_end - 1));
  parsed.args = std::string(kalvex::text::trim(text.substr(rest)));
  return parsed;
}

std::vector<ContentBlock> build_assistant_content(const StreamOutcome& outcome) {
  std::vector<ContentBlock> content = outcome.provider_items;
  if (!outcome.thinking.empty() || outcome.thinking_signature) {
    content.emplace_back(ThinkingBlock{outcome.thinking, outcome.thinking_signature});
  }
  if (!outcome.text.empty()) content.emplace_back(TextBlock{outcome.text});
  content.insert(content.end(), outcome.tool_calls.begin(), outcome.tool_calls.end());
  return content;
}

std::string_view finalization_instruction(FinalizationReason reason) {
  switch (reason) {
    case FinalizationReason::TurnBudget:
      return "Do not call any more tools. Use the tool results already provided and give the final answer now.";
    case FinalizationReason::MaxTokens:
      return "The previous response was cut off by the token limit. Finish the answer now. Do not call any tools.";
    case FinalizationReason::EmptyFinal:
      return "The previous assistant response finished without visible answer text. Provide a concise visible "
             "answer now. Do not send reasoning only. Do not call any tools.";
  }
  return {};
}

// ---- construction ----

AgentEngine::AgentEngine(std::shared_ptr<const LlmProvider> provider, kalvex_config::Config config,
                         kalvex_tools::ToolRegistry tools, std::shared_ptr<OutputSink> output,
                         std::filesystem::path cwd, const Env& env)
    : provider_(std::move(provider)),
      compat_(std::move(config.compat)),
      system_prompt_(config.system_prompt.value_or(std::string())),
      model_(std::move(config.model)),
      tools_(std::move(tools)),
      confirmer_(std::make_shared<SharedConfirmer>()),
      allowed_tools_(config.tools.allow_list),
      output_(std::move(output)),
      compact_(std::move(config.compact)),
      commands_(default_registry()),
      max_turns_(config.max_turns),
      max_tool_call_malformed_turns_(config.max_tool_call_malformed_turns.value_or(3)),
      max_tool_call_failure_turns_(config.max_tool_call_failure_turns.value_or(3)),
      max_tokens_(config.max_tokens) {
  confirmer_->confirmer.auto_approve = config.tools.auto_approve;
  confirmer_->confirmer.always_allowed.insert(config.tools.allow_list.begin(), config.tools.allow_list.end());
  hooks_.emplace(kalvex_config::HookEngine::new_with_env(std::move(config.hooks), std::move(cwd), env));
  if (config.session.enabled) session_manager_.emplace(config.session.directory, config.session.max_sessions);
  switch (config.thinking.state) {
    case kalvex_config::ThinkingMode::State::Unset: break;
    case kalvex_config::ThinkingMode::State::Disabled:
      thinking_ = kalvex_providers::ThinkingSetting::disabled();
      break;
    case kalvex_config::ThinkingMode::State::Enabled:
      thinking_ = kalvex_providers::ThinkingSetting::enabled(config.thinking.budget ? config.thinking.budget : 10000);
      break;
  }
}

AgentEngine AgentEngine::new_with_provider_and_env(std::shared_ptr<const LlmProvider> provider,
                                                   kalvex_config::Config config, kalvex_tools::ToolRegistry tools,
                                                   std::shared_ptr<OutputSink> output, std::filesystem::path cwd,
                                                   const Env& env) {
  return AgentEngine(std::move(provider), std::move(config), std::move(tools), std::move(output), std::move(cwd),
                     env);
}

AgentEngine AgentEngine::resume_with_provider_and_env(std::shared_ptr<const LlmProvider> provider,
                                                      kalvex_config::Config config, kalvex_tools::ToolRegistry tools,
                                                      std::shared_ptr<OutputSink> output,
                                                      std::filesystem::path cwd, const Env& env, Session session) {
  AgentEngine engine(std::move(provider), std::move(config), std::move(tools), std::move(output), std::move(cwd),
                     env);
  engine.messages_ = session.messages;
  engine.total_usage_ = session.total_usage;
  engine.session_ = std::move(session);
  engine.counters_.last_input_tokens = 0;
  return engine;
}

// ---- sessions ----

boost::asio::awaitable<SessionResult<void>> AgentEngine::init_session(std::string provider_name, std::string cwd,
                                                                      std::optional<std::string> requested_id) {
  if (!session_manager_) co_return SessionResult<void>{};
  auto created = co_await kalvex::blocking(
      [&] { return session_manager_->create(provider_name, model_, cwd, std::move(requested_id)); });
  if (!created) co_return std::unexpected(std::move(created.error()));
  kalvex::log::info(kAgentTarget, "session started",
                    {{"session_id", created->id}, {"provider", provider_name}, {"model", model_}});
  session_ = std::move(*created);
  co_return SessionResult<void>{};
}

boost::asio::awaitable<void> AgentEngine::save_session() {
  if (!session_manager_ || !session_) co_return;
  // The history is lent to the session for the save rather than copied: a
  // copy costs the whole history on every save (a long answer alone is
  // megabytes), and nothing else touches it while this run awaits the save.
  // It comes back however the wait ends.
  struct GiveBack {
    std::vector<Message>& to;
    std::vector<Message>& from;
    ~GiveBack() { to = std::move(from); }
  };
  session_->messages = std::move(messages_);
  GiveBack give_back{messages_, session_->messages};
  session_->total_usage = total_usage_;
  session_->updated_at = save_time();
  const std::size_t unchanged = saved_prefix_;
  auto saved = co_await kalvex::blocking([&] { return session_manager_->save(*session_, unchanged); });
  saved_prefix_ = saved ? session_->messages.size() : 0;
  if (!saved) output_->emit_error("Failed to save session: " + saved.error().message);
}

void AgentEngine::history_changed_from(std::size_t index) {
  saved_prefix_ = std::min(saved_prefix_, index);
  wire_cache_->forget_from(index);
  if (index < tallied_) {
    tally_ = {};
    tallied_ = 0;
  }
  if (index < micro_tallied_) {
    micro_tally_.reset();
    micro_tallied_ = 0;
  }
}

boost::asio::awaitable<void> AgentEngine::abort_current_turn(std::string text) {
  if (messages_.empty() || messages_.back().role != Role::Assistant) co_return;
  std::vector<ContentBlock> results;
  for (const auto& block : messages_.back().content) {
    const auto* use = std::get_if<ToolUseBlock>(&block);
    if (!use) continue;
    kalvex::log::info(kAgentTarget, "closing pending tool_use after abort",
                      {{"tool_use_id", use->id}, {"tool", use->name}});
    output_->emit_tool_result(use->id, use->name, true, text);
    results.emplace_back(ToolResultBlock{use->id, text, true});
  }
  if (results.empty()) co_return;
  append(Role::User, std::move(results));
  co_await save_session();
}

// ---- bookkeeping ----

void AgentEngine::append(Role role, std::vector<ContentBlock> content) {
  messages_.push_back(Message::now(role, std::move(content)));
}

bool AgentEngine::microcompact_due() {
  if (!micro_tally_) micro_tally_.emplace(compact_);
  while (micro_tallied_ < messages_.size()) micro_tally_->add(messages_[micro_tallied_++]);
  return should_microcompact(messages_, compact_, *micro_tally_, now_utc());
}

LlmRequest AgentEngine::request_frame(std::optional<FinalizationReason> reason) {
  const ImageInputCapability capability = compat_.image_input.value_or(ImageInputCapability::Unknown);
  std::vector<kalvex_types::ToolDef> defs;
  if (!reason) {
    for (const auto& tool : tools_.tools()) {
      const std::string name = tool->name();
      if (!tool_policy_.allows(name)) continue;
      if (tool->requires_image_input() && capability != ImageInputCapability::Supported) continue;
      if (!plan_mode_ && name == "ExitPlanMode") continue;
      if (plan_mode_ && (tool->category() != kalvex_types::ToolCategory::Info || name == "EnterPlanMode")) continue;
      defs.push_back(kalvex_types::ToolDef{name, tool->description(), tool->input_schema(), tool->is_deferred()});
    }
  }
  std::string system = system_prompt_;
  if (plan_mode_) {
    system += "\n\n";
    system += plan_mode_note();
  }
  cache_detector_.record(system, defs);
  LlmRequest request;
  request.image_input = capability;
  request.model = model_;
  request.system = std::move(system);
  request.tools = std::move(defs);
  request.reasoning_effort = effort_;
  request.max_tokens = max_tokens_;
  request.thinking = thinking_;
  return request;
}

LlmRequest AgentEngine::build_request(std::optional<FinalizationReason> reason) {
  LlmRequest request = request_frame(reason);
  request.messages = messages_;
  if (reason) {
    request.messages.push_back(
        Message::now(Role::User, {TextBlock{std::string(finalization_instruction(*reason))}}));
  }
  return request;
}

void AgentEngine::record_turn_usage(const TokenUsage& usage) {
  total_usage_.input_tokens += usage.input_tokens;
  total_usage_.output_tokens += usage.output_tokens;
  total_usage_.cache_creation_tokens += usage.cache_creation_tokens;
  total_usage_.cache_read_tokens += usage.cache_read_tokens;

  // Only the messages added since the last turn are counted.
  while (tallied_ < messages_.size()) tally_.add(messages_[tallied_++]);
  const std::uint64_t estimate = tally_.tokens();
  const std::uint64_t used = std::max(usage.input_tokens, estimate);
  if (estimate > usage.input_tokens && estimate - usage.input_tokens > 10000) {
    output_->emit_info("Token watermark override: provider=" + std::to_string(usage.input_tokens) +
                       ", local_estimate=" + std::to_string(estimate) + ", using=" + std::to_string(used));
  }
  counters_.last_input_tokens = used;

  if (!cache_detector_.current) return;
  const UsageSample sample{usage.input_tokens, usage.cache_read_tokens, usage.cache_creation_tokens};
  const double hit_rate = sample.input ? static_cast<double>(sample.cache_read) / static_cast<double>(sample.input) : 0.0;
  enum class Verdict { Normal, Drop, FullMiss } verdict = Verdict::Normal;
  double shown_rate = hit_rate;
  if (!last_usage_) {
    shown_rate = 0.0;
  } else {
    const UsageSample& prev = *last_usage_;
    if (sample.cache_read == 0 && sample.cache_creation == 0 && prev.cache_read == 0 && prev.cache_creation == 0) {
      shown_rate = 0.0;
    } else if (prev.cache_read == 0) {
      if (sample.cache_read == 0 && prev.cache_creation != 0) verdict = Verdict::FullMiss;
    } else if (sample.cache_read == 0) {
      verdict = Verdict::FullMiss;
    } else if (1.0 - static_cast<double>(sample.cache_read) / static_cast<double>(prev.cache_read) > 0.05) {
      verdict = Verdict::Drop;
    }
  }
  last_usage_ = sample;
  std::string_view cause;
  if (verdict != Verdict::Normal) {
    if (!cache_detector_.previous) {
      cause = "FirstRequest";
    } else if (cache_detector_.previous->first != cache_detector_.current->first) {
      cause = "SystemPromptChanged";
    } else if (cache_detector_.previous->second != cache_detector_.current->second) {
      cause = "ToolsChanged";
    } else {
      cause = "TtlExpiry";
    }
  }
  const std::string percent = std::to_string(static_cast<long long>(std::llround(shown_rate * 100.0)));
  switch (verdict) {
    case Verdict::Normal:
      if (compact_.cache_diagnostics) output_->emit_info("Cache: " + percent + "% hit rate");
      break;
    case Verdict::Drop:
      if (compact_.cache_diagnostics) {
        output_->emit_info("Cache: " + percent + "% hit rate (cause: " + std::string(cause) + ")");
      }
      break;
    case Verdict::FullMiss: output_->emit_info("Cache full miss: " + std::string(cause)); break;
  }
}

void AgentEngine::emit_tool_results(const std::vector<ContentBlock>& tool_uses,
                                    const std::vector<ContentBlock>& results) {
  for (const auto& block : results) {
    const auto* result = std::get_if<ToolResultBlock>(&block);
    if (!result) continue;
    std::string name = "unknown";
    for (const auto& use_block : tool_uses) {
      const auto* use = std::get_if<ToolUseBlock>(&use_block);
      if (use && use->id == result->tool_use_id) {
        name = use->name;
        break;
      }
    }
    const std::string status = result->is_error ? "error" : "completed";
    if (kalvex::text::is_blank(result->tool_use_id)) {
      kalvex::log::error(kAgentTarget, "tool result has empty tool_use_id", {{"tool", name}, {"status", status}});
    } else {
      kalvex::log::debug(kAgentTarget, "tool result emitted",
                         {{"tool_use_id", result->tool_use_id}, {"tool", name}, {"status", status}});
    }
    output_->emit_tool_result(result->tool_use_id, name, result->is_error, result->content);
  }
}

void AgentEngine::apply_context_modifiers(const std::vector<std::optional<ContextModifier>>& modifiers) {
  for (const auto& modifier : modifiers) {
    if (!modifier) continue;
    if (modifier->model) model_ = *modifier->model;
    if (modifier->effort) effort_ = std::string(kalvex_types::effort_to_string(*modifier->effort));
    for (const auto& name : modifier->allowed_tools) {
      if (std::find(allowed_tools_.begin(), allowed_tools_.end(), name) == allowed_tools_.end()) {
        allowed_tools_.push_back(name);
      }
      std::lock_guard guard(confirmer_->mutex);
      confirmer_->confirmer.always_allowed.insert(name);
    }
    switch (modifier->plan_mode) {
      case kalvex_types::PlanModeChange::None: break;
      case kalvex_types::PlanModeChange::Enter:
        plan_saved_tools_ = allowed_tools_;
        plan_mode_ = true;
        if (plan_flag_) plan_flag_->store(true);
        break;
      case kalvex_types::PlanModeChange::Leave:
        plan_mode_ = false;
        allowed_tools_ = plan_saved_tools_;
        if (plan_flag_) plan_flag_->store(false);
        break;
    }
  }
}

std::vector<std::pair<std::string, std::string>> AgentEngine::slash_command_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& command : commands_.commands()) {
    list.emplace_back(std::string(command->name()), std::string(command->description()));
  }
  return list;
}

// ---- slash commands ----

boost::asio::awaitable<std::optional<RunResult<AgentResult>>> AgentEngine::handle_command(std::string_view input) {
  auto parsed = parse_command_input(input);
  if (!parsed) co_return std::nullopt;
  const SlashCommand* command = commands_.find(parsed->name);
  if (!command) co_return std::nullopt;
  CommandContext context{messages_, counters_, compact_, provider_, model_, output_, commands_};
  auto result = co_await command->execute(context, parsed->args);
  // A command may rewrite the history (compact, clear).
  history_changed_from(0);
  if (!result) {
    kalvex::log::error(kEngineTarget, "Slash command failed", {{"command", parsed->token}, {"error", result.error()}});
    co_return RunResult<AgentResult>(std::unexpected(AgentError::api(result.error())));
  }
  if (*result == CommandResult::Exit) {
    kalvex::log::info(kEngineTarget, "Slash command executed: exit", {{"command", parsed->token}});
    co_return RunResult<AgentResult>(std::unexpected(AgentError::user_aborted()));
  }
  kalvex::log::info(kEngineTarget, "Slash command executed", {{"command", parsed->token}});
  co_return RunResult<AgentResult>(AgentResult{});
}

// ---- the loop ----

boost::asio::awaitable<RunResult<AgentResult>> AgentEngine::run(std::string input, std::string msg_id) {
  auto handled = co_await handle_command(input);
  if (handled) co_return std::move(*handled);
  std::vector<ContentBlock> blocks;
  blocks.emplace_back(TextBlock{std::move(input)});
  co_return co_await run_with_blocks(std::move(blocks), std::move(msg_id));
}

boost::asio::awaitable<RunResult<AgentResult>> AgentEngine::run_with_blocks(std::vector<ContentBlock> blocks,
                                                                            std::string msg_id) {
  kalvex::log::info(kAgentTarget, "agent_run",
                    {{"session_id", session_ ? kalvex::json(session_->id) : kalvex::json()}, {"msg_id", msg_id}});
  co_return co_await run_inner(std::move(blocks), std::move(msg_id));
}

boost::asio::awaitable<RunResult<ToolRoundOutcome>> AgentEngine::tool_round(const std::vector<ContentBlock>& calls,
                                                                           const std::string& text) {
  if (tool_round_) co_return co_await tool_round_->execute_tool_round(*this, calls, text);
  // No executor installed: every call is answered with an error result, so
  // the history never holds an unanswered call.
  ToolRoundOutcome outcome;
  for (const auto& block : calls) {
    const auto& use = std::get<ToolUseBlock>(block);
    outcome.results.emplace_back(ToolResultBlock{use.id, "Tool '" + use.name + "' is not available", true});
  }
  co_return outcome;
}

boost::asio::awaitable<RunResult<AgentResult>> AgentEngine::run_inner(std::vector<ContentBlock> blocks,
                                                                     std::string msg_id) {
  current_msg_id_ = std::move(msg_id);
  output_->emit_stream_start(current_msg_id_);
  append(Role::User, std::move(blocks));
  TurnGuards guards(max_turns_, max_tool_call_malformed_turns_, max_tool_call_failure_turns_);
  for (;;) {
    if (const auto budget = guards.turn_budget_reached(); budget.reached) {
      co_await save_session();
      const std::string notice = "Stopped after reaching the turn budget (max_turns=" + std::to_string(budget.limit) +
                                 "); the task did not converge. Try adjusting the request or retrying.";
      kalvex::log::warn(kAgentTarget, "stopping agent run at turn budget", {{"limit", budget.limit}});
      output_->emit_error(notice);
      co_return AgentResult{{}, total_usage_, guards.turns(), StopReason::MaxTurns};
    }
    auto turn = co_await run_turn(std::nullopt);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    guards.count_turn();
    TurnOutcome classified = TurnOutcome::from_stream(std::move(*turn));
    StreamOutcome& outcome = classified.outcome;
    switch (classified.kind) {
      case TurnOutcome::Kind::ToolCalls: break;
      case TurnOutcome::Kind::FinalAnswer: {
        append(Role::Assistant, build_assistant_content(outcome));
        co_await save_session();
        co_return AgentResult{std::move(outcome.text), total_usage_, guards.turns(), outcome.stop_reason};
      }
      case TurnOutcome::Kind::CutOff: {
        append(Role::Assistant, build_assistant_content(outcome));
        co_return co_await finalize_once(std::move(outcome.text), guards.turns(), FinalizationReason::MaxTokens,
                                         StopReason::MaxTokens);
      }
      case TurnOutcome::Kind::NoFinalAnswer: {
        kalvex::log::write_object(kalvex::log::Level::warn, kAgentTarget,
                                  "provider turn produced no valid final answer; retrying finalization",
                                  turn_fields(outcome));
        co_return co_await finalize_once(std::move(outcome.text), guards.turns(), FinalizationReason::EmptyFinal,
                                         StopReason::EndTurn);
      }
    }
    append(Role::Assistant, build_assistant_content(outcome));
    auto round = co_await tool_round(outcome.tool_calls, outcome.text);
    if (!round) co_return std::unexpected(std::move(round.error()));
    apply_context_modifiers(round->modifiers);
    emit_tool_results(outcome.tool_calls, round->results);
    append(Role::User, std::move(round->results));
    if (!round->follow_ups.empty()) append(Role::User, std::move(round->follow_ups));
    co_await save_session();
    TurnDecision decision =
        guards.after_tool_round(std::move(round->malformed_fingerprint), std::move(round->failure_fingerprint));
    switch (decision.kind) {
      case TurnDecision::Kind::Stop: co_return std::unexpected(std::move(*decision.error));
      case TurnDecision::Kind::BudgetReached:
        co_return co_await finalize_once({}, guards.turns(), FinalizationReason::TurnBudget, StopReason::MaxTurns);
      case TurnDecision::Kind::Proceed: break;
    }
  }
}

boost::asio::awaitable<void> AgentEngine::run_compaction() {
  compacted_this_turn_ = false;
  const std::uint64_t tokens = counters_.last_input_tokens;
  const std::uint64_t threshold = autocompact_threshold(compact_);
  if (!compact_.enabled) {
    if (tokens >= threshold) {
      output_->emit_info("Autocompact: disabled (compact.enabled=false, last_input_tokens=" + std::to_string(tokens) +
                         ", threshold=" + std::to_string(threshold) + ")");
    }
    co_return;
  }
  if (tokens < threshold) co_return;
  kalvex::log::info(kAgentTarget, "context compaction triggered", {{"last_input_tokens", tokens}});
  if (compact_.autocompact_threshold_pct) {
    output_->emit_info("Autocompact threshold: " + std::to_string(threshold) + " tokens (" +
                       std::to_string(*compact_.autocompact_threshold_pct) + "% of " +
                       std::to_string(compact_.context_window) + ")");
  }
  if (counters_.compact_failures >= compact_.max_failures) {
    output_->emit_info("Autocompact: skipped (circuit breaker tripped after " +
                       std::to_string(counters_.compact_failures) +
                       " consecutive failures, last_input_tokens=" + std::to_string(tokens) + ")");
    co_return;
  }
  auto compacted = co_await autocompact(*provider_, model_, messages_, tokens, counters_, compact_);
  if (!compacted) {
    if (compacted.error().kind != CompactError::Kind::CircuitBreaker) {
      output_->emit_error("Autocompact failed: " + compacted.error().display());
    }
    co_return;
  }
  output_->emit_info("Autocompact: summarized " + std::to_string(messages_.size()) + " messages (" +
                     std::to_string(tokens) + " tokens \u2192 compact)");
  messages_ = std::move(*compacted);
  history_changed_from(0);
  compacted_this_turn_ = true;
}

boost::asio::awaitable<RunResult<StreamOutcome>> AgentEngine::run_turn(std::optional<FinalizationReason> reason) {
  kalvex::log::info(kAgentTarget, "llm_generation",
                    {{"generation_phase", std::string(generation_phase(reason))}, {"tools_disabled", reason.has_value()}});
  if (microcompact_due()) {
    const auto stats = microcompact(messages_, compact_);
    if (stats.cleared > 0) history_changed_from(0);
    if (stats.cleared > 0) {
      output_->emit_info("Microcompact: cleared " + std::to_string(stats.cleared) + " tool results (~" +
                         std::to_string(stats.tokens_freed) + " tokens freed)");
    }
  }
  co_await run_compaction();
  if (!compacted_this_turn_) {
    const std::uint64_t limit = emergency_limit(compact_);
    if (counters_.last_input_tokens >= limit) {
      co_return std::unexpected(AgentError::context_too_long(counters_.last_input_tokens, limit));
    }
  }
  LlmRequest request = request_frame(reason);
  std::optional<std::expected<kalvex_providers::EventReceiver, kalvex_providers::ProviderError>> stream;
  {
    // The history is lent to the request, not copied (the request needs it
    // only until the body is made), and comes back however the wait ends;
    // the cache lets the provider serialize only its new messages.
    struct GiveBack {
      std::vector<Message>& to;
      LlmRequest& from;
      ~GiveBack() {
        from.messages.erase(from.messages.begin() + static_cast<std::ptrdiff_t>(from.history_size),
                            from.messages.end());
        to = std::move(from.messages);
      }
    };
    request.history_size = messages_.size();
    request.history_cache = wire_cache_;
    request.messages = std::move(messages_);
    GiveBack give_back{messages_, request};
    if (reason) {
      request.messages.push_back(
          Message::now(Role::User, {TextBlock{std::string(finalization_instruction(*reason))}}));
    }
    stream = co_await provider_->stream(request);
  }
  if (!*stream) co_return std::unexpected(AgentError::from_provider(std::move(stream->error())));
  co_return co_await consume_stream(**stream);
}

boost::asio::awaitable<void> OutputSink::wait_for_readers() { co_return; }

void OutputSink::emit_text_deltas(std::span<const std::string_view> texts, const std::string& msg_id) {
  for (const std::string_view text : texts) emit_text_delta(std::string(text), msg_id);
}

boost::asio::awaitable<RunResult<StreamOutcome>> AgentEngine::consume_stream(kalvex_providers::EventReceiver& events) {
  StreamOutcome outcome;
  // Subscribers woken by a delta run behind this turn's next step on its
  // executor (see kalvex::CompletionsThrough), not beside it.
  const boost::asio::any_io_executor self = co_await boost::asio::this_coro::executor;
  std::vector<kalvex_providers::LlmEvent> batch;
  std::vector<std::string_view> run;
  run.reserve(OutputSink::kMaxDeltaRun);
  std::size_t at = 0;
  for (;;) {
    // Events already queued are taken together without a wait: a streamed
    // answer comes in bursts, and a suspension or a lock per delta costs more
    // than the delta. An empty queue is waited on without taking anything,
    // so the decoder's next batch arrives as its array, not moved in value
    // by value behind the one a receive would take.
    if (at == batch.size()) {
      batch.clear();
      at = 0;
      auto got = events.try_recv_many(batch, kalvex_providers::kEventQueueCapacity);
      if (!got) {
        kalvex::ChannelErrc end = got.error().code;
        if (end == kalvex::ChannelErrc::empty) {
          const kalvex::WaitResult ready = co_await events.async_wait_ready();
          if (ready) continue;
          end = ready.error();
        }
        throw_if_abandoned(end);
        break;
      }
    }
    auto* event = &batch[at++];
    if (auto* delta = std::get_if<kalvex_providers::TextDelta>(&*event)) {
      // The deltas that follow in the batch go with it as one run (they view
      // the batch, which stays as it is until the run is out).
      run.clear();
      for (;;) {
        run.push_back(delta->text);
        outcome.text += delta->text;
        if (at == batch.size() || run.size() == OutputSink::kMaxDeltaRun) break;
        delta = std::get_if<kalvex_providers::TextDelta>(&batch[at]);
        if (!delta) break;
        ++at;
      }
      if (output_->readers_behind()) co_await output_->wait_for_readers();
      {
        const kalvex::CompletionsThrough behind_this_turn(self);
        output_->emit_text_deltas(run, current_msg_id_);
      }
    } else if (auto* thinking = std::get_if<kalvex_providers::ThinkingDelta>(&*event)) {
      if (output_->readers_behind()) co_await output_->wait_for_readers();
      {
        const kalvex::CompletionsThrough behind_this_turn(self);
        output_->emit_thinking(thinking->text, current_msg_id_);
      }
      outcome.thinking += thinking->text;
    } else if (auto* signature = std::get_if<kalvex_providers::ThinkingSignature>(&*event)) {
      outcome.thinking_signature = std::move(signature->signature);
    } else if (auto* item = std::get_if<kalvex_providers::ProviderItem>(&*event)) {
      outcome.provider_items.emplace_back(ProviderItemBlock{std::move(item->provider), std::move(item->item)});
    } else if (auto* call = std::get_if<kalvex_providers::ToolCall>(&*event)) {
      if (kalvex::text::is_blank(call->id)) {
        kalvex::log::error(kAgentTarget, "provider emitted tool call with empty tool_use_id", {{"tool", call->name}});
      } else {
        kalvex::log::debug(kAgentTarget, "provider tool call received", {{"tool_use_id", call->id}, {"tool", call->name}});
      }
      output_->emit_tool_call(call->id, call->name, compact_input_json(call->input));
      outcome.tool_calls.emplace_back(
          ToolUseBlock{std::move(call->id), std::move(call->name), std::move(call->input), std::move(call->extra)});
    } else if (auto* done = std::get_if<kalvex_providers::Done>(&*event)) {
      outcome.usage = done->usage;
      outcome.stop_reason = done->stop_reason;
    } else if (auto* error = std::get_if<kalvex_providers::Error>(&*event)) {
      co_return std::unexpected(AgentError::api(std::move(error->message)));
    }
  }
  record_turn_usage(outcome.usage);
  co_return outcome;
}

boost::asio::awaitable<RunResult<AgentResult>> AgentEngine::finalize_once(std::string prior_text, std::uint64_t turns,
                                                                         FinalizationReason reason,
                                                                         StopReason fallback) {
  auto turn = co_await run_turn(reason);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  StreamOutcome& outcome = *turn;
  std::string combined = prior_text + outcome.text;
  const bool valid = outcome.tool_calls.empty() && outcome.stop_reason == StopReason::EndTurn &&
                     !kalvex::text::is_blank(outcome.text);
  if (valid) {
    StreamOutcome kept = outcome;
    kept.tool_calls.clear();
    append(Role::Assistant, build_assistant_content(kept));
    co_await save_session();
    co_return AgentResult{std::move(combined), total_usage_, turns, StopReason::EndTurn};
  }
  kalvex::json fields = turn_fields(outcome);
  fields["finalization_reason"] = std::string(finalization_reason_name(reason));
  kalvex::log::write_object(kalvex::log::Level::warn, kAgentTarget,
                            "provider finalization did not produce a valid final answer", std::move(fields));
  const std::string notice(finalization_notice(reason));
  output_->emit_error(notice);
  std::string final_text = kalvex::text::is_blank(combined) ? notice : std::move(combined);
  std::vector<ContentBlock> content;
  content.emplace_back(TextBlock{final_text});
  append(Role::Assistant, std::move(content));
  co_await save_session();
  co_return AgentResult{std::move(final_text), total_usage_, turns, fallback};
}

}  // namespace kalvex_agent
