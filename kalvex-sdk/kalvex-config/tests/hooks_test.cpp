#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "kalvex-config/hooks.hpp"
#include "support/engine_process_test.hpp"
#include "test_support.hpp"

namespace {

using namespace kalvex_config;
using kalvex::json;
using kalvex_engine_test::run_mt;

HookDef hook(std::string name, std::string command, std::vector<std::string> tools = {},
             std::vector<std::string> files = {}, std::uint64_t timeout_ms = kDefaultHookTimeoutMs) {
  return HookDef{std::move(name), std::move(tools), std::move(files), std::move(command), timeout_ms};
}

TEST(HookGlobs, MatchTheWholeTextCaseSensitively) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"*", "Edit", true},
      {"Edit", "Edit", true},
      {"Edit", "edit", false},
      {"Edit", "Edits", false},
      {"mcp__*", "mcp__github__create", true},
      {"mcp__*", "Xmcp__a", false},
      {"*.rs", "/src/deep/dir/main.rs", true},  // "*" crosses "/"
      {"*.md", "/home/u/README.md", true},
      {"?dit", "Edit", true},
      {"?dit", "dit", false},
      {"[EW]*", "Write", true},
      {"[!EW]*", "Write", false},
      {"[a-c]x", "bx", true},
      {"[Ed", "[Ed", false},  // an unclosed bracket never compiles
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "a/b/main.rs", true},
      {"src/**/x", "src/x", true},
      {"src/**/x", "src/a/b/x", true},
      {"src/**", "src/a/b", true},
      {"a**b", "ab", false},  // "**" must be a whole component
      {".*", ".hidden", true},
      {"*", ".hidden", true},  // no literal leading dot needed
      {"a.c", "abc", false},   // "." is literal
      {"(x|y)", "(x|y)", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(HookMatching, ToolAndFileConditions) {
  const json read_readme = {{"file_path", "/home/u/docs/README.md"}};
  const json grep = {{"pattern", "x"}};
  EXPECT_TRUE(matches_tool(hook("a", "x"), "Anything", json::object()));
  const auto edit_write = hook("a", "x", {"Edit", "Write"});
  EXPECT_TRUE(matches_tool(edit_write, "Edit", json::object()));
  EXPECT_TRUE(matches_tool(edit_write, "Write", json::object()));
  EXPECT_FALSE(matches_tool(edit_write, "edit", json::object()));
  const auto md = hook("a", "x", {}, {"*.md"});
  EXPECT_TRUE(matches_tool(md, "Read", read_readme));
  EXPECT_FALSE(matches_tool(md, "Grep", grep));
  EXPECT_FALSE(matches_tool(md, "Read", json{{"file_path", 5}}));
  EXPECT_FALSE(matches_tool(hook("a", "x", {"*"}, {"*.md"}), "Grep", grep));  // tool matches, file does not
  EXPECT_FALSE(matches_tool(hook("a", "x", {"[Ed"}), "[Ed", json::object()));
}

TEST(HookEnvironment, ToolVariablesOverTheExtraEnvironment) {
  auto engine = HookEngine::new_with_env({}, "/tmp", {{"TOOL_NAME", "stale"}, {"RUN", "1"}, {"RUN", "2"}});
  const json input = {{"old_string", "a"}, {"file_path", "/my dir/f.txt"}};
  const auto env = engine.build_hook_env("Edit", input);
  EXPECT_EQ(env.at("TOOL_NAME"), "Edit");
  EXPECT_EQ(env.at("TOOL_INPUT"), R"({"file_path":"/my dir/f.txt","old_string":"a"})");
  EXPECT_EQ(env.at("TOOL_INPUT_FILE_PATH"), "/my dir/f.txt");
  EXPECT_EQ(env.at("RUN"), "2");
  EXPECT_FALSE(env.contains("TOOL_INPUT_COMMAND"));
  EXPECT_FALSE(env.contains("TOOL_INPUT_PATTERN"));
  const auto other = engine.build_hook_env("Bash", json{{"command", 7}, {"pattern", "p"}});
  EXPECT_FALSE(other.contains("TOOL_INPUT_COMMAND"));
  EXPECT_EQ(other.at("TOOL_INPUT_PATTERN"), "p");
}

TEST(HookEnvironment, InterpolationQuotesEachValueAsOneWord) {
  const HookEnv env = {{"P", "a b"}, {"N", "${P}"}, {"Q", "it's"}};
  EXPECT_EQ(interpolate_command("ls ${P}", env, ShellKind::Bash), "ls 'a b'");
  EXPECT_EQ(interpolate_command("echo ${N}", env, ShellKind::Sh), "echo '${P}'");  // not scanned again
  EXPECT_EQ(interpolate_command("echo ${Q}", env, ShellKind::Zsh), "echo 'it'\\''s'");
  EXPECT_EQ(interpolate_command("echo ${Q}", env, ShellKind::PowerShell), "echo 'it''s'");
  EXPECT_EQ(interpolate_command("echo ${UNKNOWN} $P ${P", env, ShellKind::Bash), "echo ${UNKNOWN} $P ${P");
}

TEST(HookEnvironment, CombineOutput) {
  EXPECT_EQ(combine_output("", "warn"), "warn");
  EXPECT_EQ(combine_output("ok", "warn"), "ok\nwarn");
  EXPECT_EQ(combine_output("ok", ""), "ok");
  EXPECT_EQ(combine_output("a\xff", ""), "a\xEF\xBF\xBD");
}

TEST(HookEngineMerge, KnownNamesAreSkippedAndTheFirstWins) {
  HooksConfig base;
  base.pre_tool_use = {hook("guard", "one")};
  HookEngine engine(base, "/tmp", {});
  HooksConfig skill;
  skill.pre_tool_use = {hook("guard", "two"), hook("skill:s:pre_tool_use:0", "x"), hook("skill:s:pre_tool_use:0", "y")};
  skill.stop = {hook("end", "z")};
  engine.merge_hooks(skill);
  engine.merge_hooks(skill);
  ASSERT_EQ(engine.hooks().pre_tool_use.size(), 2u);
  EXPECT_EQ(engine.hooks().pre_tool_use[0].command, "one");
  EXPECT_EQ(engine.hooks().pre_tool_use[1].command, "x");
  EXPECT_EQ(engine.hooks().stop.size(), 1u);
}

HookError::Kind must_fail(std::expected<HookOutcome, HookError> r) {
  EXPECT_FALSE(r.has_value());
  if (r) return HookError::ExecutionFailed{"unexpected success"};
  return r.error().kind();
}

class HookRun : public kalvex_engine_test::EngineProcessTest {};

TEST_F(HookRun, SuccessFalseFlagAndPlaceholders) {
  kalvex::testkit::TempDir dir;
  auto ok = run_mt(run_hook_command("echo hi; echo err >&2", dir.path(), 30000, {}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->output, "hi\n\nerr\n");

  auto three = run_mt(run_hook_command("exit 3", dir.path(), 30000, {}));
  ASSERT_TRUE(three.has_value());
  EXPECT_FALSE(three->success);
  EXPECT_EQ(three->output, "");

  auto named = run_mt(run_hook_command("printf %s ${TOOL_NAME}-check:${UNKNOWN}:$TOOL_NAME; pwd >&2", dir.path(), 30000,
                                       {{"TOOL_NAME", "Edit"}}));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->output, "Edit-check::Edit\n" + dir.path().string() + "\n");
}

TEST_F(HookRun, ValuesFromTheModelReachTheShellAsData) {
  // Each value must arrive as one literal argument: nothing of it runs.
  kalvex::testkit::TempDir dir;
  const std::string marker = (dir / "pwned").string();
  const std::string values[] = {
      "it's",
      "a; touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "two  spaces\tand tab",
      "line one\nline two",
      "' ; touch " + marker + " ; echo '",
      "\\'\"",
  };
  for (const auto& v : values) {
    auto r = run_mt(run_hook_command("printf '[%s]' ${TOOL_INPUT_FILE_PATH}", dir.path(), 30000,
                                     {{"TOOL_INPUT_FILE_PATH", v}}));
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->output, "[" + v + "]") << v;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HookRun, TimeoutKillsTheGroupAndKeepsTheOutput) {
  kalvex::testkit::TempDir dir;
  auto r = run_mt(run_hook_command("sleep 30 & echo $! > bg; printf x; sleep 30", dir.path(), 200, {}));
  const auto kind = must_fail(std::move(r));
  ASSERT_TRUE(std::holds_alternative<HookError::Timeout>(kind));
  EXPECT_EQ(HookError(kind).to_string(), "Hook timed out after 200ms\nx");
  std::ifstream f(dir / "bg");
  pid_t bg = 0;
  ASSERT_TRUE(f >> bg);
  for (int i = 0; i < 100 && !kalvex_test::process_gone(bg); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(kalvex_test::process_gone(bg));
}

TEST_F(HookRun, StartFailuresAreExecutionFailed) {
  auto missing_dir = must_fail(run_mt(run_hook_command("true", "/nonexistent/dir", 30000, {})));
  ASSERT_TRUE(std::holds_alternative<HookError::ExecutionFailed>(missing_dir));
  EXPECT_EQ(HookError(missing_dir).to_string(), "Hook execution failed: No such file or directory");

  // One environment string may hold at most 128 KiB on Linux: a larger tool
  // input cannot reach the hook, and the start fails.
  kalvex::testkit::TempDir dir;
  auto huge = must_fail(run_mt(run_hook_command("true", dir.path(), 30000, {{"TOOL_INPUT", std::string(200 * 1024, 'x')}})));
  ASSERT_TRUE(std::holds_alternative<HookError::ExecutionFailed>(huge));
  EXPECT_EQ(HookError(huge).to_string(), "Hook execution failed: Argument list too long");
}

TEST_F(HookRun, SeveralMegabytesOfOutputComeBackWhole) {
  kalvex::testkit::TempDir dir;
  auto r = run_mt(run_hook_command("head -c 5000000 /dev/zero | tr '\\0' a", dir.path(), 30000, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output.size(), 5000000u);
}

TEST_F(HookRun, PreToolUseChainStopsAtTheFirstFailure) {
  kalvex::testkit::TempDir dir;
  HooksConfig cfg;
  cfg.pre_tool_use = {hook("first", "echo one >> log", {"Edit"}), hook("deny", "echo no; exit 2", {"Edit"}),
                      hook("never", "echo three >> log", {"Edit"}), hook("other", "exit 1", {"Read"})};
  cfg.post_tool_use = {hook("note", "printf '%s' \"$TOOL_OUTPUT\"")};
  HookEngine engine(cfg, dir.path(), {});
  auto pre = run_mt(engine.run_pre_tool_use("Edit", json::object()));
  ASSERT_FALSE(pre.has_value());
  EXPECT_EQ(pre.error().to_string(), "Hook 'deny' blocked execution: no\n");
  std::ifstream log(dir / "log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text, "one\n");
  EXPECT_TRUE(run_mt(engine.run_pre_tool_use("Write", json::object())).has_value());

  auto post = run_mt(engine.run_post_tool_use("Write", json::object(), "tool said"));
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].hook_name, "note");
  ASSERT_TRUE(post[0].result.has_value());
  EXPECT_EQ(post[0].result->output, "tool said");
}

}  // namespace
