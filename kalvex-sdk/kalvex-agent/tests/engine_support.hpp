#pragma once
// Stand-ins the engine tests share: a sink that records every call, a
// provider that plays queued answers and records each request, a tool round
// that answers from a script, and a scratch directory.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kalvex-agent/engine.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"

namespace engine_test {

using namespace kalvex_agent;
using boost::asio::awaitable;
using kalvex::json;
using kalvex::testkit::run_coroutine;
using kalvex_providers::Done;
using kalvex_providers::LlmEvent;
using kalvex_providers::TextDelta;
using kalvex_providers::ThinkingDelta;
using kalvex_providers::ToolCall;
using kalvex_types::Role;
using kalvex_types::TextBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;
namespace fs = std::filesystem;

class RecordingSink final : public OutputSink {
 public:
  void emit_text_delta(const std::string& text, const std::string& msg_id) override { add("text:" + msg_id + ":" + text); }
  void emit_thinking(const std::string& text, const std::string& msg_id) override {
    add("thinking:" + msg_id + ":" + text);
  }
  void emit_tool_call(const std::string& id, const std::string& name, const std::string& input) override {
    add("tool_call:" + id + ":" + name + ":" + input);
  }
  void emit_tool_result(const std::string& id, const std::string& name, bool is_error,
                        const std::string& content) override {
    add("tool_result:" + id + ":" + name + ":" + (is_error ? "error" : "ok") + ":" + content);
  }
  void emit_stream_start(const std::string& msg_id) override { add("start:" + msg_id); }
  void emit_stream_end() override { add("end"); }
  void emit_error(const std::string& message) override { add("error:" + message); }
  void emit_info(const std::string& message) override { add("info:" + message); }
  // With `record_runs`, each run of deltas and each readers_behind() question
  // is recorded too ("run:<n>", "behind?").
  void emit_text_deltas(std::span<const std::string_view> texts, const std::string& msg_id) override {
    if (record_runs) add("run:" + std::to_string(texts.size()));
    OutputSink::emit_text_deltas(texts, msg_id);
  }
  bool readers_behind() const override {
    if (record_runs) const_cast<RecordingSink*>(this)->add("behind?");
    return false;
  }
  std::atomic<bool> record_runs{false};

  std::vector<std::string> calls() const {
    std::lock_guard g(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(mutex_);
    calls_.clear();
  }

 private:
  void add(std::string call) {
    std::lock_guard g(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One scripted answer: the events of a stream, or a failure of the call.
using Answer = std::variant<std::vector<LlmEvent>, kalvex_providers::ProviderError>;

class ScriptedProvider final : public kalvex_providers::LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<Answer> answers = {}) : answers_(answers.begin(), answers.end()) {}
  void push(Answer a) {
    std::lock_guard g(mutex_);
    answers_.push_back(std::move(a));
  }
  // Once the script is used up, the last answer repeats.
  awaitable<std::expected<kalvex_providers::EventReceiver, kalvex_providers::ProviderError>> stream(
      const kalvex_providers::LlmRequest& request) const override {
    Answer answer;
    {
      std::lock_guard g(mutex_);
      requests_.push_back(request);
      if (!answers_.empty()) {
        last_ = std::move(answers_.front());
        answers_.pop_front();
      }
      if (!last_) throw std::runtime_error("provider script is empty");
      answer = *last_;
    }
    if (auto* error = std::get_if<kalvex_providers::ProviderError>(&answer)) co_return std::unexpected(*error);
    auto& events = std::get<std::vector<LlmEvent>>(answer);
    auto [tx, rx] = kalvex::Mpsc<LlmEvent>::make(events.size() + 1);
    for (auto& ev : events) (void)tx.try_send(std::move(ev));
    co_return std::move(rx);
  }
  std::vector<kalvex_providers::LlmRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Answer> answers_;
  mutable std::optional<Answer> last_;
  mutable std::vector<kalvex_providers::LlmRequest> requests_;
};

inline std::vector<LlmEvent> text_answer(std::string text, std::uint64_t input = 10, std::uint64_t output = 5,
                                         kalvex_providers::StopReason stop = kalvex_providers::StopReason::EndTurn) {
  return {TextDelta{std::move(text)}, Done{TokenUsage{input, output, 0, 0}, stop}};
}

inline std::vector<LlmEvent> tool_answer(std::string id, std::string name, json input, std::uint64_t in = 10) {
  return {ToolCall{std::move(id), std::move(name), std::move(input), std::nullopt},
          Done{TokenUsage{in, 5, 0, 0}, kalvex_providers::StopReason::ToolUse}};
}

// Answers every call with "ok:<name>", or with the queued outcomes.
class ScriptedToolRound final : public ToolRoundExecutor {
 public:
  std::deque<RunResult<ToolRoundOutcome>> script;
  int rounds = 0;
  std::size_t result_bytes = 2;

  awaitable<RunResult<ToolRoundOutcome>> execute_tool_round(AgentEngine& engine, const std::vector<ContentBlock>& calls,
                                                          const std::string&) override {
    ++rounds;
    if (!script.empty()) {
      auto next = std::move(script.front());
      script.pop_front();
      if (!next && next.error().kind == AgentError::Kind::UserAborted) co_await engine.save_session();
      co_return next;
    }
    ToolRoundOutcome outcome;
    for (const auto& block : calls) {
      const auto& use = std::get<ToolUseBlock>(block);
      std::string content = "ok:" + use.name;
      if (result_bytes > content.size()) content.resize(result_bytes, 'r');
      outcome.results.emplace_back(ToolResultBlock{use.id, std::move(content), false});
    }
    co_return outcome;
  }
};

using kalvex::testkit::TempDir;

inline kalvex_config::Config test_config(const fs::path& sessions = {}) {
  kalvex_config::Config c;
  c.model = "m1";
  c.system_prompt = "You are a test.";
  c.session.enabled = !sessions.empty();
  c.session.directory = sessions.string();
  c.tools.allow_list.clear();
  return c;
}

struct Rig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedToolRound> tools = std::make_shared<ScriptedToolRound>();
  std::unique_ptr<AgentEngine> engine;

  explicit Rig(kalvex_config::Config config = test_config(), kalvex_tools::ToolRegistry registry = {}) {
    engine = std::make_unique<AgentEngine>(AgentEngine::new_with_provider_and_env(
        provider, std::move(config), std::move(registry), sink, fs::temp_directory_path(), {}));
    engine->set_tool_round_executor(tools);
  }
  RunResult<AgentResult> run(std::string input, std::string msg = "m") {
    return run_coroutine(engine->run(std::move(input), std::move(msg)));
  }
  RunResult<AgentResult> run_blocks(std::vector<ContentBlock> blocks, std::string msg = "m") {
    return run_coroutine(engine->run_with_blocks(std::move(blocks), std::move(msg)));
  }
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string first_text(const Message& m) {
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&b)) return t->text;
  }
  return {};
}

inline Message user_text(std::string text) { return Message{Role::User, {TextBlock{std::move(text)}}, std::nullopt}; }
inline Message assistant_text(std::string text) {
  return Message{Role::Assistant, {TextBlock{std::move(text)}}, std::nullopt};
}

}  // namespace engine_test
