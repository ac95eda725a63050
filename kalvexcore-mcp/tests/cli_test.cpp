// The command-line adapters and their helpers: running a program under a
// limit (outputs, exit texts, the killed group), the text routines of the
// listings, and the arguments each adapter passes, per scope and transport,
// to stand-in programs.
#include <gtest/gtest.h>

#include "agent_programs.hpp"
#include "support/process_table.hpp"

namespace kalvexcore_mcp {
namespace {

namespace api = kalvex::api;
using testing::AgentPrograms;
using testing::Argv;
using Kind = McpError::Kind;
using std::chrono::milliseconds;

TEST(CliText, StripAnsiDropsControlSequencesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[32m\xe2\x9c\x93 ok\x1b[0m", "\xe2\x9c\x93 ok"},
      {"a\x1b[31", "a"},
      {"\x1b(B", "(B"},
      {"x\x1b\x1b[1;2Hy", "xy"},
      {"end\x1b", "end"},
      {"\x1b[2~tilde\x1b[@at", "tildeat"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << in;
}

TEST(CliText, NormalizedStatusLosesLeadingMarksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \u2713 Connected ", "Connected"},
      {"[disabled] x]", "disabled] x]"},
      {"\u2718 - Failed: timeout!", "Failed: timeout!"},
      {"\u2022\u2714*!:-  ", ""},
      {"Needs auth", "Needs auth"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_detection_status(in), want) << in;
}

TEST(CliText, EnvArgumentsAreTwoPerEntryVerbatim) {
  EXPECT_EQ(build_env_args({{"A", "1=2"}, {"B", "x y"}}, "--env"), (Argv{"--env", "A=1=2", "--env", "B=x y"}));
  EXPECT_TRUE(build_env_args({}, "-e").empty());
}

TEST(CliText, StandardListingReadsCheckMarkLines) {
  const std::string out =
      "Configured MCP servers:\r\n"
      "\n"
      "\x1b[32m\xe2\x9c\x93\x1b[0m fs: npx -y @x/fs (stdio) - Connected\r\n"
      "\xe2\x9c\x97 web: https://h/a - b/sse (sse) - \xe2\x9c\x97 Disconnected\n"
      "\xe2\x9c\x93 api: http://h/mcp (streamable_http) - CONNECTED\n"
      "\xe2\x9c\x93 h2: http://h/mcp (http) - Needs auth\n"
      "\xe2\x9c\x93 upper: cmd (STDIO) - Connected\n"
      "\xe2\x9c\x93 a:b: cmd (stdio) - Connected\n"
      "\xe2\x9c\x93 nodash: cmd (stdio)\n"
      "\xe2\x9c\x93 : cmd (stdio) - Connected\n"
      "\xe2\x9c\x93 paren: cmd )x( - Connected\n"
      "- x: cmd (stdio) - Connected\n";
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"npx -y @x/fs", {}, {}}, true},
      {"web", "Disconnected", api::McpSseTransport{"https://h/a - b/sse", {}}, false},
      {"api", std::nullopt, api::McpHttpTransport{"http://h/mcp", {}}, true},
      {"h2", "Needs auth", api::McpHttpTransport{"http://h/mcp", {}}, false},
      {"a", std::nullopt, api::McpStdioTransport{"b: cmd", {}, {}}, true},
  };
  EXPECT_EQ(parse_standard_list_output(out), want);
  EXPECT_TRUE(parse_standard_list_output("").empty());
}

class CliRuns : public AgentPrograms {};

TEST_F(CliRuns, StrictRunsReportTheExitAndTheErrorOutput) {
  program("failing", "echo out; printf 'oops\\n' >&2; exit 2");
  program("quiet", "printf 'only out'; exit 3");
  program("fine", "printf 'colour=%s term=%s secret=%s' \"$NO_COLOR\" \"$TERM\" \"${JWT_SECRET-unset}\"; exit 4");
  env.set("JWT_SECRET", "s3cret").set("NO_COLOR", "0").set("TERM", "xterm");

  auto failed = run(run_cli_strict("failing", {"mcp", "list"}, milliseconds(5000)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), McpError::agent_operation("`failing mcp list` exited with exit status: 2: oops\n"));
  auto quiet = run(run_cli_strict("quiet", {}, milliseconds(5000)));
  EXPECT_EQ(quiet.error().text(), "`quiet` exited with exit status: 3: only out");

  // run_cli keeps both outputs whatever the status; the child sees the
  // non-interactive settings and none of the server's secrets.
  auto both = run(run_cli("failing", {}, milliseconds(5000)));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->stdout_text, "out\n");
  EXPECT_EQ(both->stderr_text, "oops\n");
  EXPECT_EQ(run(run_cli("fine", {}, milliseconds(5000)))->stdout_text, "colour=1 term=dumb secret=unset");

  const auto not_executable = dir.write("plain.txt", "text");
  auto start = run(run_cli(not_executable.string(), {"x"}, milliseconds(5000)));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), Kind::AgentOperation);
  EXPECT_TRUE(start.error().text().starts_with("`" + not_executable.string() + "` failed to start: ")) << start.error().text();
}

TEST_F(CliRuns, ARunPastItsLimitLeavesNoProcess) {
  kalvex_test::become_subreaper();
  program("slow", "sleep 30 & sleep 30");
  auto timed = run(run_cli("slow", {"mcp", "add", "x"}, milliseconds(1000)));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), McpError::agent_operation("`slow mcp add x` timed out after 1s"));
  const auto left = kalvex_test::settle_descendants();
  EXPECT_TRUE(left.empty()) << kalvex_test::describe(left);
}

TEST_F(CliRuns, AdaptersNeedTheirProgramOnThePath) {
  std::vector<std::shared_ptr<McpAgentAdapter>> adapters = {
      std::make_shared<ClaudeAdapter>(limits), std::make_shared<GeminiAdapter>(limits),
      std::make_shared<QwenAdapter>(limits),   std::make_shared<CodexAdapter>(limits),
      std::make_shared<CodeBuddyAdapter>(limits), std::make_shared<KalvexngAdapter>(limits)};
  for (const auto& a : adapters) {
    const std::string name(kalvex::enum_text(a->source()));
    SCOPED_TRACE(name);
    EXPECT_FALSE(*run(a->is_installed()));
    EXPECT_EQ(run(a->detect_existing()).error(), McpError::agent_not_installed(name));
    EXPECT_EQ(run(a->install_server("x", api::McpStdioTransport{"c", {}, {}})).error(),
              McpError::agent_not_installed(name));
    EXPECT_EQ(run(a->remove_server("x")).error(), McpError::agent_not_installed(name));
    program(name == "codebuddy" ? "codebuddy" : name);
    EXPECT_TRUE(*run(a->is_installed()));
  }
}

// What one operation passes, and what each run of the stand-in printed.
struct ArgvCase {
  std::string label;
  std::function<std::shared_ptr<McpAgentAdapter>(CliLimits)> make;
  std::string program;
  std::string body;  // the stand-in's answer
  std::function<McpAgentAdapter::Result<void>(McpAgentAdapter&)> op;
  std::vector<Argv> want;
};

template <class A>
std::function<std::shared_ptr<McpAgentAdapter>(CliLimits)> make() {
  return [](CliLimits l) { return std::make_shared<A>(l); };
}

auto install(std::string name, McpServerTransport t) {
  return [name, t](McpAgentAdapter& a) { return a.install_server(name, t); };
}
auto remove(std::string name) {
  return [name](McpAgentAdapter& a) { return a.remove_server(name); };
}

TEST_F(CliRuns, EachAdapterPassesItsArgumentsPerScopeAndTransport) {
  const api::McpStdioTransport npx{"npx", {"-y", "pkg"}, {{"B", "2"}, {"A", "1"}}};
  const api::McpStdioTransport bare{"srv", {}, {}};
  const api::McpSseTransport sse{"http://h/sse", {{"X-A", "1"}, {"X-B", "2"}}};
  const api::McpHttpTransport http{"http://h/mcp", {}};
  const std::string answer_removed = "case \"$*\" in *user*) echo 'Removed server';; esac";
  const std::vector<ArgvCase> cases = {
      {"claude stdio", make<ClaudeAdapter>(), "claude", "exit 1", install("fs", npx),
       {{"mcp", "add-json", "-s", "user", "fs", R"({"args":["-y","pkg"],"command":"npx","env":{"A":"1","B":"2"}})"}}},
      {"claude bare stdio", make<ClaudeAdapter>(), "claude", "", install("fs", bare),
       {{"mcp", "add-json", "-s", "user", "fs", R"({"args":[],"command":"srv"})"}}},
      {"claude sse", make<ClaudeAdapter>(), "claude", "", install("web", sse),
       {{"mcp", "add", "-s", "user", "--transport", "sse", "web", "http://h/sse", "--header", "X-A: 1", "--header",
         "X-B: 2"}}},
      {"claude remove everywhere", make<ClaudeAdapter>(), "claude", "echo nothing", remove("fs"),
       {{"mcp", "remove", "-s", "user", "fs"}, {"mcp", "remove", "-s", "local", "fs"}, {"mcp", "remove", "-s", "project", "fs"}}},
      {"claude remove stops", make<ClaudeAdapter>(), "claude", "case \"$*\" in *local*) echo 'Server Not Found';; esac",
       remove("fs"), {{"mcp", "remove", "-s", "user", "fs"}, {"mcp", "remove", "-s", "local", "fs"}}},
      {"gemini http", make<GeminiAdapter>(), "gemini", "", install("h", http),
       {{"mcp", "add", "h", "http://h/mcp", "--transport", "http", "-s", "user"}}},
      {"gemini stdio", make<GeminiAdapter>(), "gemini", "", install("fs", npx),
       {{"mcp", "add", "fs", "npx", "-y", "pkg", "-s", "user"}}},
      {"gemini remove project", make<GeminiAdapter>(), "gemini", "case \"$*\" in *project*) echo removed;; esac",
       remove("fs"), {{"mcp", "remove", "fs", "-s", "user"}, {"mcp", "remove", "fs", "-s", "project"}}},
      {"qwen stdio", make<QwenAdapter>(), "qwen", "", install("fs", npx),
       {{"mcp", "add", "fs", "npx", "-y", "pkg", "--env", "A=1", "--env", "B=2", "-s", "user"}}},
      {"qwen sse", make<QwenAdapter>(), "qwen", "", install("web", api::McpSseTransport{"u", {{"K", "v"}}}),
       {{"mcp", "add", "web", "u", "--transport", "sse", "--header", "K: v", "-s", "user"}}},
      {"qwen remove", make<QwenAdapter>(), "qwen", answer_removed, remove("fs"), {{"mcp", "remove", "fs", "-s", "user"}}},
      {"codex stdio", make<CodexAdapter>(), "codex", "", install("fs", npx),
       {{"mcp", "add", "fs", "--env", "A=1", "--env", "B=2", "--", "npx", "-y", "pkg"}}},
      {"codex bare", make<CodexAdapter>(), "codex", "", install("fs", bare), {{"mcp", "add", "fs", "--", "srv"}}},
      {"codex sse", make<CodexAdapter>(), "codex", "", install("web", sse), {{"mcp", "add", "web", "--url", "http://h/sse"}}},
      {"codex remove", make<CodexAdapter>(), "codex", "echo 'no such server'; exit 1", remove("fs"),
       {{"mcp", "remove", "fs"}}},
      {"codebuddy stdio", make<CodeBuddyAdapter>(), "codebuddy", "", install("fs", api::McpStdioTransport{"npx", {"-y", "pkg"}, {{"A", "1"}}}),
       {{"mcp", "add", "-s", "user", "fs", "npx", "--", "-y", "pkg", "-e", "A=1"}}},
      {"codebuddy bare", make<CodeBuddyAdapter>(), "codebuddy", "", install("fs", bare),
       {{"mcp", "add", "-s", "user", "fs", "srv"}}},
      {"codebuddy sse", make<CodeBuddyAdapter>(), "codebuddy", "", install("web", api::McpSseTransport{"u", {}}),
       {{"mcp", "add-json", "-s", "user", "web", R"({"transportType":"sse","url":"u"})"}}},
      {"codebuddy http", make<CodeBuddyAdapter>(), "codebuddy", "", install("h", api::McpHttpTransport{"u", {{"K", "v"}}}),
       {{"mcp", "add-json", "-s", "user", "h", R"({"headers":{"K":"v"},"transportType":"streamable-http","url":"u"})"}}},
      {"codebuddy remove", make<CodeBuddyAdapter>(), "codebuddy", "echo REMOVED", remove("fs"),
       {{"mcp", "remove", "-s", "user", "fs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir / (c.program + ".argv"));
    program(c.program, c.body);
    auto adapter = c.make(limits);
    auto done = run(c.op(*adapter));
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(calls(c.program), c.want);
  }
}

TEST_F(CliRuns, AFailedScopeEndsTheRemoval) {
  program("claude", "sleep 30");
  auto removed = run(ClaudeAdapter(CliLimits{milliseconds(500), milliseconds(500)}).remove_server("fs"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().ends_with("timed out after 0s")) << removed.error().text();
  EXPECT_EQ(calls("claude").size(), 1u);

  program("codex", "echo 'bad flag' >&2; exit 2");
  auto added = run(CodexAdapter(limits).install_server("fs", api::McpSseTransport{"u", {}}));
  EXPECT_EQ(added.error(), McpError::agent_operation("`codex mcp add fs --url u` exited with exit status: 2: bad flag\n"));
}

TEST_F(CliRuns, ClaudeListingDecidesTransportsByTheTarget) {
  program("claude",
          "cat <<'EOF'\n"
          "Checking MCP server health...\n"
          "\n"
          "fs: npx -y @x/fs - \xe2\x9c\x93 Connected\n"
          "web: https://h/mcp/sse (HTTP) - \xe2\x9c\x93 Connected\n"
          "api: http://h/mcp (HTTP) - \xe2\x9c\x97 Failed to connect\n"
          "old: https://h/sse (SSE) - connected\n"
          "plugin:github: https://gh/mcp - \xe2\x9c\x93 Connected\n"
          "short: http:/ - Connected\n"
          ": x - Connected\n"
          "nocolon - Connected\n"
          "EOF");
  auto found = run(ClaudeAdapter(limits).detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"npx -y @x/fs", {}, {}}, true},
      {"web", std::nullopt, api::McpSseTransport{"https://h/mcp/sse", {}}, true},
      {"api", "Failed to connect", api::McpHttpTransport{"http://h/mcp", {}}, false},
      {"old", std::nullopt, api::McpSseTransport{"https://h/sse", {}}, true},
      {"plugin:github", "Plugin-managed MCP", api::McpHttpTransport{"https://gh/mcp", {}}, false},
      {"short", std::nullopt, api::McpStdioTransport{"http:/", {}, {}}, true},
  };
  EXPECT_EQ(*found, want);
  EXPECT_EQ(calls("claude"), (std::vector<Argv>{{"mcp", "list"}}));
}

TEST_F(CliRuns, CodexListingIsReadAsJson) {
  program("codex",
          "cat <<'EOF'\n"
          R"([{"name":"fs","transport":{"type":"stdio","command":"npx","args":["-y",1,"pkg"],"env":{"A":"1","N":2},)"
          R"("env_vars":[{"name":"X","value":"y"}]}},)"
          R"({"name":"vars","enabled":false,"transport":{"command":"c","env_vars":[{"name":"X","value":"y"},{"name":"Z","value":3}]}},)"
          R"({"name":"h","enabled":"no","transport":{"type":"streamable_http","url":"http://h"}},)"
          R"({"name":"s","transport":{"type":"sse"}},)"
          R"({"name":"null","transport":null},)"
          R"({"name":"odd","transport":{"type":"ws","url":"u"}},)"
          R"({"name":"none"},{"transport":{}},7])"
          "\nEOF");
  auto found = run(CodexAdapter(limits).detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"npx", {"-y", "pkg"}, {{"A", "1"}}}, true},
      {"vars", "Disabled", api::McpStdioTransport{"c", {}, {{"X", "y"}}}, false},
      {"h", std::nullopt, api::McpHttpTransport{"http://h", {}}, true},
      {"s", std::nullopt, api::McpSseTransport{"", {}}, true},
      {"null", std::nullopt, api::McpStdioTransport{"", {}, {}}, true},
  };
  EXPECT_EQ(*found, want);
  EXPECT_EQ(calls("codex"), (std::vector<Argv>{{"mcp", "list", "--json"}}));

  for (const char* empty : {"printf '  \\n'", "printf ' [] '"}) {
    program("codex", empty);
    EXPECT_TRUE(run(CodexAdapter(limits).detect_existing())->empty()) << empty;
  }
  for (const char* bad : {"echo '{\"name\":1}'", "echo 'not json'"}) {
    program("codex", bad);
    EXPECT_EQ(run(CodexAdapter(limits).detect_existing()).error().kind(), Kind::Json) << bad;
  }
  program("codex", "echo 'not logged in' >&2; exit 1");
  EXPECT_EQ(run(CodexAdapter(limits).detect_existing()).error().kind(), Kind::AgentOperation);
}

}  // namespace
}  // namespace kalvexcore_mcp
