#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "kalvexcore-runtime/agent_env.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/shell_env.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace agent_env = kalvexcore_runtime::agent_env;
namespace shell_env = kalvexcore_runtime::shell_env;
using kalvexcore_runtime::EnvList;
using std::chrono::milliseconds;

std::optional<std::string> value_of(const EnvList& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(ParseEnvOutput, FollowsTheEnvFormat) {
  struct Case {
    std::string text;
    EnvList want;
  };
  const std::vector<Case> cases = {
      {"A=1\nB=two\nlines\n", {{"A", "1"}, {"B", "two\nlines"}}},
      {"Welcome to the shell\nA=1\n", {{"A", "1"}}},
      {"A=x\n1A=x\n=x\n", {{"A", "x\n1A=x\n=x"}}},
      {"A=\nB=b=c\n", {{"A", ""}, {"B", "b=c"}}},
      {"A=1\r\n", {{"A", "1\r"}}},
      {"A=x\n\n", {{"A", "x\n"}}},
      {"A=x\n\nB=y", {{"A", "x\n"}, {"B", "y"}}},
      {"", {}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_env::parse_env_output(c.text), c.want) << c.text;
}

class AgentEnvTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    kalvexcore_runtime::cache::init(dir_.path() / "data");
  }
  TempDir dir_;
};

TEST_F(AgentEnvTest, MergesPathOverlaysShellAndRemovesNodeAndNpmVariables) {
  EnvList process = {{"PATH", "/usr/bin::/bin"},   {"HOME", "/server"},       {"NODE_OPTIONS", "--x"},
                     {"npm_config_cache", "/c"}, {"NPM_CONFIG_REGISTRY", "r"}, {"ZED", "1"}};
  EnvList shell = {{"PATH", "/opt/homebrew/bin:/usr/bin:/bin"}, {"HOME", "/user"}, {"CLAUDECODE", "1"},
                   {"npm_lifecycle_event", "x"}, {"A", "a"}};
  const auto env = agent_env::build_agent_process_env(process, shell);
  const EnvList want = {{"A", "a"},
                        {"HOME", "/user"},
                        {"NPM_CONFIG_REGISTRY", "r"},
                        {"PATH", "/usr/bin:/bin:/opt/homebrew/bin"},
                        {"ZED", "1"}};
  EXPECT_EQ(env, want);
  EXPECT_EQ(value_of(agent_env::build_agent_process_env({}, {}), "PATH"), std::nullopt);
}

TEST_F(AgentEnvTest, NamesTheLocalNodeWhenOneIsInstalled) {
  EXPECT_EQ(value_of(agent_env::build_agent_process_env({}, {}), "KALVEX_NODE_BIN"), std::nullopt);
  const auto root = dir_.path() / "data/runtime/node/node-v24.20.0-linux-x64";
  make_fake_node_root(root);
  EXPECT_EQ(value_of(agent_env::build_agent_process_env({}, {{"KALVEX_NODE_BIN", "/shell"}}), "KALVEX_NODE_BIN"),
            (root / "bin/node").string());
}

TEST_F(AgentEnvTest, ProbesTheLoginShellAndKeepsMultiLineValues) {
  write_script(dir_ / "shell", "echo 'greeting from rc'\nprintf 'FROM_SHELL=1\\nMULTI=a\\nb\\n'");
  ScopedEnv shell("SHELL", (dir_ / "shell").string());
  const auto env = run_coroutine(agent_env::load_full_shell_env());
  EXPECT_EQ(env, (EnvList{{"FROM_SHELL", "1"}, {"MULTI", "a\nb"}}));
}

// Ill-formed output is decoded with one U+FFFD per maximal subpart, as
// everywhere else: E2 82 before "A" is one, a surrogate ED A0 80 three.
TEST_F(AgentEnvTest, ProbeOutputWithIllFormedBytesIsDecodedLossily) {
  write_script(dir_ / "shell", R"(printf 'CUT=\342\202A\nSURROGATE=\355\240\200\nTAIL=x\360\237\230\n')");
  ScopedEnv shell("SHELL", (dir_ / "shell").string());
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(run_coroutine(agent_env::load_full_shell_env()),
            (EnvList{{"CUT", r + "A"}, {"SURROGATE", r + r + r}, {"TAIL", "x" + r}}));
}

TEST_F(AgentEnvTest, ProbeFailuresGiveAnEmptyShellEnvironment) {
  {
    ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_TRUE(run_coroutine(agent_env::load_full_shell_env()).empty());
  }
  {
    ScopedEnv shell("SHELL", "zsh");
    EXPECT_TRUE(run_coroutine(agent_env::load_full_shell_env()).empty());
  }
  {
    write_script(dir_ / "failing", "echo A=1; exit 4");
    ScopedEnv shell("SHELL", (dir_ / "failing").string());
    EXPECT_TRUE(run_coroutine(agent_env::load_full_shell_env()).empty());
  }
  {
    // Start-up files that never finish: the shell and what it started go.
    write_script(dir_ / "hanging", "sleep 30 & sleep 30");
    ScopedEnv shell("SHELL", (dir_ / "hanging").string());
    EXPECT_TRUE(run_coroutine(agent_env::load_full_shell_env_with(milliseconds(200))).empty());
  }
}

TEST_F(AgentEnvTest, ConcurrentFirstCallsShareOneProbe) {
  const auto counter = dir_ / "count";
  write_script(dir_ / "shell", "echo x >> '" + counter.string() + "'; sleep 0.2; echo FROM_SHELL=1");
  ScopedEnv shell("SHELL", (dir_ / "shell").string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = run_coroutine(agent_env::agent_process_env() && agent_env::agent_process_env());
  EXPECT_EQ(read_file(counter), "x\n");
  EXPECT_EQ(value_of(a, "FROM_SHELL"), "1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(value_of(a, "PATH"), "/usr/bin:/bin");
  // Later calls read the kept answer.
  run_coroutine(agent_env::agent_process_env());
  EXPECT_EQ(read_file(counter), "x\n");
}

class ShellPathTest : public ProcessTest {
 protected:
  TempDir dir_;
};

TEST_F(ShellPathTest, WidensPathWithTheLoginShellAndToolDirectories) {
  const auto home = dir_ / "home";
  for (const char* d : {".cargo/bin", ".local/bin", ".nvm/versions/node/20.11.1/bin", ".nvm/versions/node/22.1.0/bin",
                        ".nvm/versions/node/9.0.0/bin"}) {
    fs::create_directories(home / d);
  }
  write_file(home / ".nvm/versions/node/plainfile", "x");
  write_script(dir_ / "login", "printf %s '/opt/homebrew/bin:/usr/bin:/bin'");
  ScopedEnv h("HOME", home.string()), s("SHELL", (dir_ / "login").string());
  ScopedEnv p("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  const std::string got = shell_env::enhance_process_path();
  const std::string want = "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + (home / ".cargo/bin").string() + ":" +
                           (home / ".local/bin").string() + ":" + (home / ".nvm/versions/node/9.0.0/bin").string() + ":" +
                           (home / ".nvm/versions/node/22.1.0/bin").string() + ":" +
                           (home / ".nvm/versions/node/20.11.1/bin").string();
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::string(std::getenv("PATH")), want);
}

TEST_F(ShellPathTest, ProbeFailuresKeepTheInheritedEntries) {
  ScopedEnv h("HOME", (dir_ / "nohome").string());
  ScopedEnv p("PATH", "/usr/bin:/usr/bin");
  {
    ScopedEnv s("SHELL", std::nullopt);
    EXPECT_EQ(shell_env::enhance_process_path(), "/usr/bin");
  }
  {
    ScopedEnv s("SHELL", "zsh");
    EXPECT_EQ(shell_env::enhance_process_path(), "/usr/bin");
  }
  {
    write_script(dir_ / "slow", "sleep 30 & sleep 30");
    ScopedEnv s("SHELL", (dir_ / "slow").string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shell_env::enhance_process_path_with(milliseconds(200)), "/usr/bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  {
    write_script(dir_ / "bad", "exit 1");
    ScopedEnv s("SHELL", (dir_ / "bad").string());
    EXPECT_EQ(shell_env::enhance_process_path(), "/usr/bin");
  }
}

TEST(MergePath, OrderAndDuplicates) {
  EXPECT_EQ(shell_env::merge_path(std::nullopt, "/usr/bin:/usr/bin", {}), "/usr/bin");
  EXPECT_EQ(shell_env::merge_path("/a::/b", "/b:/c", {"/d", "/a", "/x:y"}), "/a:/b:/c:/d");
  // Text printed by start-up files becomes part of the first entry.
  EXPECT_EQ(shell_env::merge_path("hello\n/opt/bin:/usr/bin", "/usr/bin", {}), "hello\n/opt/bin:/usr/bin");
}

TEST(CommandLookup, FirstExecutableInPathOrder) {
  TempDir dir;
  write_script(dir / "a/tool", "true");
  write_script(dir / "b/tool", "true");
  write_file(dir / "a/plain", "not executable");
  write_script(dir / "b/plain", "true");
  fs::create_directories(dir / "a/dironly");
  write_script(dir / "b/dironly", "true");
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string();
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_in("tool", path), dir / "a/tool");
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_in("plain", path), dir / "b/plain");
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_in("dironly", path), dir / "b/dironly");
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_in("missing", path), std::nullopt);
  ScopedEnv p("PATH", path);
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_command_path("tool"), dir / "a/tool");
  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_EQ(kalvexcore_runtime::resolver::resolve_command_path("tool"), std::nullopt);
}

}  // namespace
