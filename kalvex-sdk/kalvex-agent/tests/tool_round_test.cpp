// The tool round through the real approval manager, the terminal confirmer on
// a scripted terminal, real hook commands and stand-in tools that record
// when they run.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_support.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvex-agent/orchestration.hpp"
#include "kalvex-agent/tool_call.hpp"

namespace tool_round_test {

using namespace engine_test;
using kalvex_protocol::ProtocolEvent;
using kalvex_protocol::ToolApprovalManager;
using kalvex_types::ToolCategory;
using kalvex_types::ToolResult;

// Shared record of what ran, in order, and how many ran at once.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  void add(std::string name) {
    std::lock_guard g(mutex);
    ran.push_back(std::move(name));
  }
  std::vector<std::string> list() {
    std::lock_guard g(mutex);
    return ran;
  }
};

// A named stand-in: answers "ran:<name>:<input.v>", or fails when input.fail
// is set. A latch tool waits (bounded) until `latch` calls are in flight.
class FakeTool final : public kalvex_tools::Tool {
 public:
  FakeTool(std::string name, ToolCategory category, bool safe, std::shared_ptr<Journal> journal, int latch = 0,
           std::chrono::milliseconds pause = {})
      : name_(std::move(name)), category_(category), safe_(safe), journal_(std::move(journal)), latch_(latch),
        pause_(pause) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  json input_schema() const override { return json{{"type", "object"}, {"required", json::array({"v"})}}; }
  bool is_concurrency_safe() const override { return safe_; }
  ToolCategory category() const override { return category_; }
  bool is_deferred() const override { return name_ == "Deferred"; }
  awaitable<ToolResult> execute(json input) const override {
    const int now = ++journal_->in_flight;
    int peak = journal_->peak.load();
    while (now > peak && !journal_->peak.compare_exchange_weak(peak, now)) {
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (latch_ > 0) {
      for (int i = 0; i < 500 && journal_->peak.load() < latch_; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    if (pause_.count() > 0) {
      timer.expires_after(pause_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --journal_->in_flight;
    journal_->add(name_);
    const std::string v = input.is_object() && input.contains("v") ? input["v"].dump() : "";
    if (input.is_object() && input.contains("fail")) co_return ToolResult::error("failed:" + name_);
    co_return ToolResult::success("ran:" + name_ + ":" + v);
  }

 private:
  std::string name_;
  ToolCategory category_;
  bool safe_;
  std::shared_ptr<Journal> journal_;
  int latch_;
  std::chrono::milliseconds pause_;
};

class RecordingEmitter final : public kalvex_protocol::ProtocolEmitter {
 public:
  std::error_code emit(const ProtocolEvent& event) override {
    std::lock_guard g(mutex);
    events.push_back(event);
    return {};
  }
  std::vector<ProtocolEvent> list() {
    std::lock_guard g(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<ProtocolEvent> events;
};

class ScriptedTerminal final : public ConfirmerTerminal {
 public:
  explicit ScriptedTerminal(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  void write(std::string_view text) override {
    std::lock_guard g(mutex_);
    written += text;
  }
  std::optional<std::string> read_line() override {
    std::lock_guard g(mutex_);
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  std::string written;

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

ContentBlock call(std::string id, std::string name, json input = json{{"v", 1}}) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(input), std::nullopt};
}

const ToolResultBlock& result_at(const ToolRoundOutcome& outcome, std::size_t i) {
  return std::get<ToolResultBlock>(outcome.results.at(i));
}

struct RoundRig {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Rig rig;
  explicit RoundRig(std::shared_ptr<Journal> j, kalvex_config::Config config = test_config(), int latch = 0)
      : journal(j), rig(std::move(config), registry(j, latch)) {}
  static kalvex_tools::ToolRegistry registry(const std::shared_ptr<Journal>& j, int latch) {
    kalvex_tools::ToolRegistry reg;
    reg.register_tool(std::make_shared<FakeTool>("Read", ToolCategory::Info, true, j, latch));
    reg.register_tool(std::make_shared<FakeTool>("Grep", ToolCategory::Info, true, j, latch));
    reg.register_tool(std::make_shared<FakeTool>("Glob", ToolCategory::Info, true, j));
    reg.register_tool(std::make_shared<FakeTool>("Edit", ToolCategory::Edit, false, j));
    reg.register_tool(std::make_shared<FakeTool>("ExecCommand", ToolCategory::Exec, false, j));
    reg.register_tool(std::make_shared<FakeTool>("Deferred", ToolCategory::Mcp, false, j));
    return reg;
  }
  RunResult<ToolRoundOutcome> round(ToolRoundExecutor& executor, const std::vector<ContentBlock>& calls,
                                    std::string text = "") {
    return run_coroutine(executor.execute_tool_round(*rig.engine, calls, text));
  }
};

// Waits (bounded) until the manager holds a waiting batch for `id`.
// Waits as long as the round itself may take: giving up earlier on a loaded
// machine would leave the round waiting for an answer that never comes.
std::optional<std::string> wait_for_batch(ToolApprovalManager& manager, const std::string& id) {
  for (int i = 0; i < 12000; ++i) {
    if (auto key = manager.batch_key_for(id)) return key;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// ---- validation, merge and helpers ----

TEST(ToolCallValidation, ReasonsDenialsMergeAndFingerprints) {
  auto journal = std::make_shared<Journal>();
  auto registry = RoundRig::registry(journal, 0);
  const std::vector<ContentBlock> calls{call("", "  "), call(" ", "Read"), call("c3", " Read "), call("c4", "Write"),
                                        call("c5", "Grep")};
  const auto reasons = tool_call_reasons(calls);
  ASSERT_EQ(reasons.size(), 5u);
  EXPECT_EQ(reasons[0], ToolCallMalformedReason::EmptyFunctionName);
  EXPECT_EQ(reasons[1], ToolCallMalformedReason::EmptyToolCallId);
  EXPECT_FALSE(reasons[2]);
  EXPECT_FALSE(tool_call_malformed_fingerprint(calls, reasons));  // some calls are well-formed

  ToolPolicy policy{std::set<std::string>{"Read", "Grep"}};
  const auto denials = tool_call_denials(calls, reasons, registry, policy, std::nullopt);
  EXPECT_EQ(denials, (ToolCallDenials{std::nullopt, std::nullopt, " Read ", "Write", std::nullopt}));
  const auto executable = executable_tool_calls(calls, reasons, denials);
  ASSERT_EQ(executable.size(), 1u);
  EXPECT_EQ(tool_use_id(executable[0]), "c5");

  std::vector<ContentBlock> ran{ToolResultBlock{"c5", "grep out", false}};
  std::vector<std::optional<ContextModifier>> mods{ContextModifier{{"Read"}, std::nullopt, {}, std::nullopt}};
  auto [results, modifiers] = merge_tool_results(calls, reasons, denials, ran, mods);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(std::get<ToolResultBlock>(results[0]),
            (ToolResultBlock{"", "Malformed tool call: empty function name. Re-issue the tool call with a non-empty "
                                 "function name if still needed, or answer in text.", true}));
  EXPECT_EQ(std::get<ToolResultBlock>(results[1]),
            (ToolResultBlock{" ", "Malformed tool call: empty tool call id. Re-issue the tool call with a non-empty "
                                  "tool call id if still needed, or answer in text.", true}));
  EXPECT_EQ(std::get<ToolResultBlock>(results[3]).content,
            "Tool 'Write' is not available in this runtime. Use an available tool or answer in text.");
  EXPECT_EQ(std::get<ToolResultBlock>(results[4]).content, "grep out");
  EXPECT_TRUE(modifiers[4]);
  EXPECT_FALSE(modifiers[3]);

  // Every call malformed: a fingerprint that ignores white space at the ends.
  const std::vector<ContentBlock> bad{call("a", ""), call(" ", "X")};
  const std::vector<ContentBlock> bad_again{call(" a ", "\t"), call("", " X ")};
  const auto first = tool_call_malformed_fingerprint(bad, tool_call_reasons(bad));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(first, tool_call_malformed_fingerprint(bad_again, tool_call_reasons(bad_again)));
  const std::vector<ContentBlock> changed{call("b", ""), call(" ", "X")};
  EXPECT_NE(first, tool_call_malformed_fingerprint(changed, tool_call_reasons(changed)));

  // Image tools need a model that takes images.
  class ImageTool final : public kalvex_tools::Tool {
   public:
    std::string name() const override { return "ViewImage"; }
    std::string description() const override { return ""; }
    json input_schema() const override { return json::object(); }
    bool is_concurrency_safe() const override { return true; }
    bool requires_image_input() const override { return true; }
    ToolCategory category() const override { return ToolCategory::Info; }
    awaitable<ToolResult> execute(json) const override { co_return ToolResult::success(""); }
  };
  kalvex_tools::ToolRegistry images;
  images.register_tool(std::make_shared<ImageTool>());
  const std::vector<ContentBlock> view{call("v", "ViewImage"), call("u", "Nowhere")};
  const auto no_reasons = tool_call_reasons(view);
  EXPECT_EQ(tool_call_denials(view, no_reasons, images, {}, kalvex_types::ImageInputCapability::Unknown)[0],
            "ViewImage");
  EXPECT_FALSE(tool_call_denials(view, no_reasons, images, {}, kalvex_types::ImageInputCapability::Supported)[0]);
  EXPECT_FALSE(tool_call_denials(view, no_reasons, images, {}, std::nullopt)[1]);  // unknown names reach execution
  EXPECT_EQ(tool_call_denials(view, no_reasons, images, ToolPolicy{std::set<std::string>{}}, std::nullopt)[1],
            "Nowhere");
}

TEST(ToolRoundHelpers, TruncationPartitionAndDeferredHint) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string three_byte = "\xE2\x82\xAC";  // one character, three bytes
  std::string many;
  for (int i = 0; i < 4000; ++i) many += three_byte;
  const std::vector<Case> cases{
      {"0123456789", 10, "0123456789"},
      {"abcdefghijklmnopqrstuvwxy", 10, "abcde\n\n... [truncated 15 chars] ...\n\nuvwxy"},
      {many, 10000, many},
      {three_byte + three_byte + "abc" + three_byte, 2, three_byte + "\n\n... [truncated 4 chars] ...\n\n" + three_byte},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_result(c.text, c.limit), c.expected) << c.limit;

  auto journal = std::make_shared<Journal>();
  auto registry = RoundRig::registry(journal, 0);
  const std::vector<ContentBlock> calls{call("1", "Read"),  call("2", "Read"), call("3", "Edit"),
                                        call("4", "Grep"),  call("5", "Glob"), call("6", "Unknown"),
                                        call("7", "Read")};
  const auto batches = partition(registry, calls);
  ASSERT_EQ(batches.size(), 5u);
  const std::vector<std::pair<std::size_t, bool>> shape{{2, true}, {1, false}, {2, true}, {1, false}, {1, true}};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_EQ(batches[i].calls.size(), shape[i].first) << i;
    EXPECT_EQ(batches[i].concurrent, shape[i].second) << i;
  }

  const json schema{{"required", json::array({"path", "mode"})}};
  EXPECT_EQ(maybe_append_deferred_hint("bad", schema, json{{"path", "x"}}),
            "bad\n\nThis is a deferred tool \xE2\x80\x94 its full parameter schema was not loaded. Call ToolSearch "
            "to load the schema, then retry.");
  EXPECT_EQ(maybe_append_deferred_hint("bad", schema, json{{"path", "x"}, {"mode", 1}}), "bad");
  EXPECT_EQ(maybe_append_deferred_hint("bad", json{{"required", "path"}}, json::object()), "bad");
}

// ---- terminal confirmer ----

TEST(TerminalConfirmer, AnswersOnAScriptedTerminal) {
  struct Case {
    std::optional<std::string> line;
    ConfirmDecision decision;
  };
  const std::vector<Case> cases{{"", ConfirmDecision::Allow},    {"  Y ", ConfirmDecision::Allow},
                                {"yes", ConfirmDecision::Allow}, {"no", ConfirmDecision::Deny},
                                {"q", ConfirmDecision::Quit},    {"QUIT", ConfirmDecision::Quit},
                                {"maybe", ConfirmDecision::Deny}, {std::nullopt, ConfirmDecision::Deny}};
  for (const auto& c : cases) {
    ToolConfirmer confirmer;
    ScriptedTerminal terminal(c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_EQ(confirm_check(confirmer, terminal, "ExecCommand", "{}"), c.decision) << c.line.value_or("<eof>");
    EXPECT_EQ(terminal.written, "\n[tool] ExecCommand({})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");
  }
  ToolConfirmer confirmer;
  ScriptedTerminal terminal({"ALWAYS"});
  EXPECT_EQ(confirm_check(confirmer, terminal, "Edit", "{}"), ConfirmDecision::Allow);
  EXPECT_TRUE(confirmer.always_allowed.contains("Edit"));
  EXPECT_EQ(confirm_check(confirmer, terminal, "Edit", "{}"), ConfirmDecision::Allow);  // not asked again
  EXPECT_EQ(confirm_check(confirmer, terminal, "Write", "{}"), ConfirmDecision::Deny);  // end of input

  const std::string exact(200 - 8, 'x');  // {"v":"…"} is 8 bytes around it
  EXPECT_EQ(confirm_summary(json{{"v", exact}}).size(), 200u);
  const std::string longer(300, 'x');
  const std::string summary = confirm_summary(json{{"v", longer}});
  EXPECT_EQ(summary, "{\"v\":\"" + std::string(194, 'x') + "...");
}

// ---- host approval ----

TEST(HostApproval, AutoEditAsksOnlyForExecAndRunsNothingBeforeTheAnswer) {
  auto journal = std::make_shared<Journal>();
  RoundRig r(journal);
  auto manager = std::make_shared<ToolApprovalManager>();
  manager->set_mode(kalvex_protocol::SessionMode::AutoEdit);
  auto emitter = std::make_shared<RecordingEmitter>();
  EngineToolRound round(manager, emitter);
  const std::vector<ContentBlock> calls{call("r", "Read"), call("e", "Edit"), call("x", "ExecCommand")};

  std::vector<std::string> ran_before_answer{"unset"};
  std::thread host([&] {
    if (!wait_for_batch(*manager, "x")) return;
    ran_before_answer = journal->list();
    manager->resolve("x", kalvex_protocol::ToolApprovalResult::denied("not now"));
  });
  auto outcome = r.round(round, calls);
  host.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(ran_before_answer.empty());
  EXPECT_EQ(journal->list(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_EQ(result_at(*outcome, 0).content, "ran:Read:1");
  EXPECT_EQ(result_at(*outcome, 2), (ToolResultBlock{"x", "Tool denied: not now", true}));

  const auto events = emitter->list();
  ASSERT_FALSE(events.empty());
  const auto& request = std::get<kalvex_protocol::ApprovalRequested>(events[0]);
  EXPECT_EQ(request.tool_use_id, "x");
  EXPECT_EQ(request.tool.name, "ExecCommand");
  EXPECT_EQ(request.tool.category, ToolCategory::Exec);
  EXPECT_TRUE(request.more_tools.empty());
  // Started/finished for the two that ran, then the denial.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<kalvex_protocol::ToolStarted>(events[1]));
  EXPECT_EQ(std::get<kalvex_protocol::ToolFinished>(events[2]).content, "ran:Read:1");
  EXPECT_EQ(std::get<kalvex_protocol::ToolDenied>(events[5]).denial_text, "not now");
}

TEST(HostApproval, RejectedBatchAlwaysAndUnknownTool) {
  auto journal = std::make_shared<Journal>();
  RoundRig r(journal);
  auto manager = std::make_shared<ToolApprovalManager>();
  auto emitter = std::make_shared<RecordingEmitter>();
  EngineToolRound round(manager, emitter);

  // A batch of two rejected at once.
  std::thread reject([&] {
    if (wait_for_batch(*manager, "b")) manager->resolve("b", kalvex_protocol::ToolApprovalResult::denied("no"));
  });
  auto rejected = r.round(round, {call("a", "ExecCommand"), call("b", "Edit")});
  reject.join();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(result_at(*rejected, 0).content, "Tool denied: no");
  EXPECT_EQ(result_at(*rejected, 1).content, "Tool denied: no");
  EXPECT_TRUE(journal->list().empty());
  const auto& request = std::get<kalvex_protocol::ApprovalRequested>(emitter->list()[0]);
  EXPECT_EQ(request.more_tool_use_ids, (std::vector<std::string>{"b"}));

  // "always": the categories of the batch run without asking afterwards.
  std::thread always([&] {
    if (wait_for_batch(*manager, "c")) manager->approve("c", true);
  });
  auto approved = r.round(round, {call("c", "ExecCommand"), call("d", "Nowhere")});
  always.join();
  ASSERT_TRUE(approved);
  EXPECT_EQ(result_at(*approved, 0).content, "ran:ExecCommand:1");
  EXPECT_EQ(result_at(*approved, 1), (ToolResultBlock{"d", "Unknown tool: Nowhere", true}));
  const std::size_t seen = emitter->list().size();
  auto later = r.round(round, {call("e", "ExecCommand")});
  ASSERT_TRUE(later);
  const auto events = emitter->list();
  ASSERT_EQ(events.size(), seen + 2);
  EXPECT_TRUE(std::holds_alternative<kalvex_protocol::ToolStarted>(events[seen]));
  // Failure fingerprint only without answer text.
  EXPECT_FALSE(later->failure_fingerprint);
}

// A host that answers the announcement at once (before the engine takes its
// next step) is heard: the batch is registered by the time it is announced.
class AnsweringEmitter final : public kalvex_protocol::ProtocolEmitter {
 public:
  explicit AnsweringEmitter(std::shared_ptr<ToolApprovalManager> m) : manager_(std::move(m)) {}
  std::error_code emit(const ProtocolEvent& event) override {
    if (const auto* asked = std::get_if<kalvex_protocol::ApprovalRequested>(&event))
      manager_->approve(asked->tool_use_id, false);
    return {};
  }

 private:
  std::shared_ptr<ToolApprovalManager> manager_;
};

TEST(HostApproval, AnAnswerToTheAnnouncementItselfIsHeard) {
  auto journal = std::make_shared<Journal>();
  RoundRig r(journal);
  auto manager = std::make_shared<ToolApprovalManager>();
  EngineToolRound round(manager, std::make_shared<AnsweringEmitter>(manager));
  auto outcome = r.round(round, {call("a", "ExecCommand"), call("b", "Edit")});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(result_at(*outcome, 0).content, "ran:ExecCommand:1");
  EXPECT_EQ(result_at(*outcome, 1).content, "ran:Edit:1");
  EXPECT_FALSE(manager->batch_key_for("a"));
}

TEST(HostApproval, AbandonedRequestAbortsSavesAndRunsNothing) {
  auto journal = std::make_shared<Journal>();
  TempDir sessions;
  RoundRig r(journal, test_config(sessions.path()));
  ASSERT_TRUE(run_coroutine(r.rig.engine->init_session("anthropic", sessions.path().string(), std::nullopt)));
  auto manager = std::make_shared<ToolApprovalManager>();
  EngineToolRound round(manager, std::make_shared<RecordingEmitter>());
  std::thread host([&] {
    if (auto key = wait_for_batch(*manager, "x")) manager->take_batch(*key);  // the answer channel is dropped
  });
  auto outcome = r.round(round, {call("r", "Read"), call("x", "ExecCommand")});
  host.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, AgentError::Kind::UserAborted);
  EXPECT_TRUE(journal->list().empty());
  bool saved = false;
  for (const auto& entry : fs::recursive_directory_iterator(sessions.path())) saved = saved || entry.is_regular_file();
  EXPECT_TRUE(saved);
}

// ---- local mode ----

TEST(LocalMode, ConcurrentBatchesOverlapAndKeepOrder) {
  auto journal = std::make_shared<Journal>();
  RoundRig r(journal, test_config(), /*latch=*/2);
  auto terminal = std::make_shared<ScriptedTerminal>(std::vector<std::string>{"y", "y", "y", "y", "y"});
  EngineToolRound round(nullptr, nullptr, terminal);
  const std::vector<ContentBlock> calls{call("1", "Read", {{"v", 1}}), call("2", "Grep", {{"v", 2}}),
                                        call("3", "Edit", {{"v", 3}}), call("4", "Read", {{"v", 4}}),
                                        call("5", "Glob", {{"v", 5}})};
  auto outcome = r.round(round, calls);
  ASSERT_TRUE(outcome);
  EXPECT_GE(journal->peak.load(), 2);  // Read and Grep were in flight together
  const std::vector<std::string> expected{"ran:Read:1", "ran:Grep:2", "ran:Edit:3", "ran:Read:4", "ran:Glob:5"};
  ASSERT_EQ(outcome->results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result_at(*outcome, i).content, expected[i]);
  // The Edit batch ran alone, after the first batch.
  const auto ran = journal->list();
  EXPECT_EQ(ran[2], "Edit");
}

TEST(LocalMode, DenialComesFirstInItsBatchAndQuitAborts) {
  auto journal = std::make_shared<Journal>();
  RoundRig r(journal);
  auto terminal = std::make_shared<ScriptedTerminal>(std::vector<std::string>{"y", "n", "y"});
  EngineToolRound round(nullptr, nullptr, terminal);
  auto outcome = r.round(round, {call("1", "Read"), call("2", "Grep"), call("3", "Glob")});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->results.size(), 3u);
  EXPECT_EQ(result_at(*outcome, 0), (ToolResultBlock{"2", "Tool execution denied by user", true}));
  EXPECT_EQ(result_at(*outcome, 1).tool_use_id, "1");
  EXPECT_EQ(result_at(*outcome, 2).tool_use_id, "3");

  // Quit in the second batch: nothing of the round is kept.
  auto quitting = std::make_shared<ScriptedTerminal>(std::vector<std::string>{"y", "q"});
  EngineToolRound quit_round(nullptr, nullptr, quitting);
  auto quit = r.round(quit_round, {call("a", "Edit"), call("b", "ExecCommand")});
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().kind, AgentError::Kind::UserAborted);

  // End of input denies every asked call.
  auto closed = std::make_shared<ScriptedTerminal>(std::vector<std::string>{});
  EngineToolRound closed_round(nullptr, nullptr, closed);
  const std::size_t before = journal->list().size();
  auto denied = r.round(closed_round, {call("z", "ExecCommand")});
  ASSERT_TRUE(denied);
  EXPECT_EQ(result_at(*denied, 0).content, "Tool execution denied by user");
  EXPECT_EQ(journal->list().size(), before);
  EXPECT_TRUE(denied->failure_fingerprint);  // every result failed and no answer text
}

// ---- hooks ----

kalvex_config::HookDef hook(std::string name, std::string command, std::uint64_t timeout_ms = 10000) {
  kalvex_config::HookDef h;
  h.name = std::move(name);
  h.command = std::move(command);
  h.timeout_ms = timeout_ms;
  return h;
}

TEST(ExecuteSingle, HooksAreRealCommands) {
  auto journal = std::make_shared<Journal>();
  auto registry = RoundRig::registry(journal, 0);
  TempDir dir;
  const auto run = [&](const kalvex_config::HooksConfig& config, const ContentBlock& block) {
    const kalvex_config::HookEngine hooks(config, dir.path(), {});
    return run_coroutine(execute_single(std::get<ToolUseBlock>(block), registry, &hooks,
                                        kalvex_config::CompactLevel::Off, false));
  };

  kalvex_config::HooksConfig blocking;
  blocking.pre_tool_use = {hook("guard", "echo word; exit 1"), hook("second", "touch second-ran")};
  auto blocked = run(blocking, call("1", "ExecCommand"));
  EXPECT_EQ(blocked.result, (ToolResultBlock{"1", "Blocked by hook: Hook 'guard' blocked execution: word", true}));
  EXPECT_FALSE(fs::exists(dir.path() / "second-ran"));
  EXPECT_TRUE(journal->list().empty());

  kalvex_config::HooksConfig slow;
  slow.pre_tool_use = {hook("slow", "echo $$ > pid; exec sleep 30", 300)};
  auto timed_out = run(slow, call("2", "Read"));
  EXPECT_TRUE(timed_out.result.content.starts_with("Blocked by hook: Hook timed out after 300ms"))
      << timed_out.result.content;
  const int pid = std::stoi(read_file(dir.path() / "pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped

  kalvex_config::HooksConfig env;
  env.pre_tool_use = {hook("env", "printf '%s|%s|%s' \"$TOOL_NAME\" \"$TOOL_INPUT\" \"$TOOL_INPUT_COMMAND\" > pre-env")};
  env.post_tool_use = {hook("post", "printf '%s' \"$TOOL_OUTPUT\" > post-env; echo changed; exit 1")};
  auto ran = run(env, call("3", "ExecCommand", {{"v", 7}, {"command", "ls"}}));
  EXPECT_EQ(ran.result, (ToolResultBlock{"3", "ran:ExecCommand:7", false}));  // the post hook changes nothing
  EXPECT_EQ(read_file(dir.path() / "pre-env"), "ExecCommand|{\"command\":\"ls\",\"v\":7}|ls");
  EXPECT_EQ(read_file(dir.path() / "post-env"), "ran:ExecCommand:7");

  auto unknown = run(env, call("4", "Nowhere"));
  EXPECT_EQ(unknown.result, (ToolResultBlock{"4", "Unknown tool: Nowhere", true}));
  EXPECT_EQ(read_file(dir.path() / "post-env"), "Unknown tool: Nowhere");
}

TEST(ExecuteSingle, DeferredHintAndFailedCallsDropModifiers) {
  auto journal = std::make_shared<Journal>();
  auto registry = RoundRig::registry(journal, 0);
  const ToolUseBlock failing{"1", "Deferred", json{{"fail", true}}, std::nullopt};
  auto failed = run_coroutine(execute_single(failing, registry, nullptr, kalvex_config::CompactLevel::Off, false));
  EXPECT_TRUE(failed.result.is_error);
  EXPECT_TRUE(failed.result.content.starts_with("failed:Deferred\n\nThis is a deferred tool"));
  const ToolUseBlock complete{"2", "Deferred", json{{"fail", true}, {"v", 1}}, std::nullopt};
  auto plain = run_coroutine(execute_single(complete, registry, nullptr, kalvex_config::CompactLevel::Off, false));
  EXPECT_EQ(plain.result.content, "failed:Deferred");
}

// A tool whose work on the pool runs out of memory, as a read of something
// endless did before reads had a limit.
class HungryTool final : public kalvex_tools::Tool {
 public:
  std::string name() const override { return "Hungry"; }
  std::string description() const override { return "allocates without end"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  bool is_concurrency_safe() const override { return false; }
  ToolCategory category() const override { return ToolCategory::Info; }
  awaitable<ToolResult> execute(json) const override {
    auto work = []() -> ToolResult { throw std::bad_alloc(); };
    co_return co_await kalvex::blocking(std::move(work));
  }
};

// The call that ran out of memory answers an error and is logged; the call
// beside it runs, and the turn goes on to the model's answer.
TEST(ExecuteSingle, AToolRunningOutOfMemoryFailsOnlyItsCallAndTheTurnGoesOn) {
  auto journal = std::make_shared<Journal>();
  kalvex_tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<HungryTool>());
  registry.register_tool(std::make_shared<FakeTool>("Read", ToolCategory::Info, true, journal));
  Rig rig(test_config(), std::move(registry));
  rig.engine->set_tool_round_executor(std::make_shared<EngineToolRound>(
      nullptr, nullptr, std::make_shared<ScriptedTerminal>(std::vector<std::string>{"y", "y"})));
  rig.provider->push(std::vector<LlmEvent>{ToolCall{"h1", "Hungry", json{{"v", 1}}, std::nullopt},
                                           ToolCall{"r1", "Read", json{{"v", 2}}, std::nullopt},
                                           Done{TokenUsage{10, 5, 0, 0}, kalvex_providers::StopReason::ToolUse}});
  rig.provider->push(text_answer("went on"));
  kalvex::testkit::LogCapture logs;
  auto result = rig.run("go");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "went on");
  const auto requests = rig.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<ToolResultBlock> seen;
  for (const auto& block : requests[1].messages.back().content)
    if (const auto* r = std::get_if<ToolResultBlock>(&block)) seen.push_back(*r);
  const std::vector<ToolResultBlock> want{{"h1", "Tool execution failed: out of memory", true},
                                          {"r1", "ran:Read:2", false}};
  EXPECT_EQ(seen, want);
  const auto logged = logs.find("tool ran out of memory");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->fields.at("tool"), "Hungry");
  EXPECT_EQ(logged->fields.at("call_id"), "h1");
}

}  // namespace tool_round_test
