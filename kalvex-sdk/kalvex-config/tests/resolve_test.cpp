// Config::resolve against real files in a scratch home: the merge of the
// global and the project file, profiles, provider aliases, the base-URL,
// model and key chains, thinking, and every error text with its order.
#include <gtest/gtest.h>

#include "kalvex-config/config.hpp"
#include "test_support.hpp"

namespace kalvex_config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kNoKey =
    "No API key found. Provide via --api-key, config file, environment variable (API_KEY, ANTHROPIC_API_KEY, or "
    "OPENAI_API_KEY), or run 'kalvex auth login'.";

// A scratch home with no configuration and no key variables.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_.path() / "home").string()).set("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string());
    for (const char* name : {"API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) env_.set(name, std::nullopt);
  }
  void global(const std::string& toml) { tmp_.write("xdg/kalvex/config.toml", toml); }
  void project(const std::string& toml) { tmp_.write("proj/.kalvex.toml", toml); }
  std::expected<Config, std::string> resolve(CliArgs args = {}) {
    args.project_dir = tmp_.path() / "proj";
    return Config::resolve(args);
  }
  static CliArgs with(std::function<void(CliArgs&)> fill) {
    CliArgs a;
    fill(a);
    return a;
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(ResolveTest, NoFilesAndAVendorKeyGiveTheAnthropicDefaults) {
  env_.set("ANTHROPIC_API_KEY", "sk-ant");
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->provider, "anthropic");
  EXPECT_EQ(c->provider_kind, ProviderKind::Anthropic);
  EXPECT_EQ(c->model, "claude-sonnet-4-20250514");
  EXPECT_EQ(c->base_url, "https://api.anthropic.com");
  EXPECT_EQ(c->api_key, "sk-ant");
  EXPECT_TRUE(c->prompt_caching);
  EXPECT_FALSE(c->thinking.is_set());
  EXPECT_EQ(c->tools.allow_list, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_EQ(c->compat, ProviderCompat::anthropic_defaults());
  EXPECT_TRUE(c->mcp_servers.empty());
}

TEST_F(ResolveTest, TheKeyChainAndItsErrorPerKind) {
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "openai"; })).error(), kNoKey);
  EXPECT_EQ(resolve().error(), kNoKey);

  env_.set("API_KEY", "");
  auto empty = resolve(with([](CliArgs& a) { a.provider = "openai"; }));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->api_key, "");
  EXPECT_EQ(empty->base_url, "https://api.openai.com/v1");
  EXPECT_EQ(empty->model, "gpt-4o");
  EXPECT_FALSE(empty->prompt_caching);
  EXPECT_EQ(empty->compat, ProviderCompat::openai_defaults());
  env_.set("API_KEY", std::nullopt);

  // ANTHROPIC_API_KEY does not serve OpenAI, nor OPENAI_API_KEY Anthropic.
  env_.set("ANTHROPIC_API_KEY", "a");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "openai"; })).error(), kNoKey);
  env_.set("OPENAI_API_KEY", "o");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "openai"; }))->api_key, "o");
  env_.set("API_KEY", "generic");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "openai"; }))->api_key, "generic");
  global("[providers.openai]\napi_key = \"from-file\"\n");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "openai"; }))->api_key, "from-file");
  EXPECT_EQ(resolve(with([](CliArgs& a) {
              a.provider = "openai";
              a.api_key = "";
            }))->api_key,
            "");
}

TEST_F(ResolveTest, StoredOAuthCredentialsStandInForAKey) {
  tmp_.write("xdg/kalvex/auth.json", "{}");
  auto c = resolve(with([](CliArgs& a) { a.provider = "openai"; }));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->api_key, "");
}

TEST_F(ResolveTest, BedrockAndVertexNeedNoKey) {
  auto b = resolve(with([](CliArgs& a) { a.provider = "bedrock"; }));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->api_key, "");
  EXPECT_EQ(b->base_url, "");
  EXPECT_EQ(b->model, "anthropic.claude-sonnet-4-20250514-v1:0");
  EXPECT_FALSE(b->prompt_caching);
  EXPECT_EQ(b->compat, ProviderCompat::bedrock_defaults());
  auto v = resolve(with([](CliArgs& a) { a.provider = "vertex"; }));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->model, "claude-sonnet-4@20250514");
  EXPECT_EQ(v->compat, ProviderCompat::anthropic_defaults());
}

TEST_F(ResolveTest, ProviderNamesAndAliases) {
  env_.set("API_KEY", "k");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "OpenAI"; })).error(),
            "Unknown provider: 'OpenAI'. Expected a built-in provider (anthropic, openai, bedrock, vertex) or a "
            "custom alias defined in [providers.OpenAI].");
  global(R"(
[providers.bare]
model = "m"
[providers.azure]
provider = "azure-openai"
)");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "bare"; })).error(),
            "Provider alias 'bare' requires a 'provider' field in [providers.bare] that maps to a built-in type "
            "(anthropic, openai, bedrock, vertex).");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.provider = "azure"; })).error(),
            "Provider alias 'azure' maps to 'azure-openai', which is not a built-in provider. Use one of: "
            "anthropic, openai, bedrock, vertex.");
}

TEST_F(ResolveTest, AnAliasLaysItsFieldsOverItsBuiltInEntry) {
  env_.set("OPENAI_API_KEY", "o-key");
  global(R"(
[providers.openai]
model = "gpt-x"
base_url = "https://ignored.example"
prompt_caching = true
[providers.openai.compat]
emit_tools = false
max_tool_count = 10
[providers.gateway]
provider = "openai"
base_url = "https://gw.example/v1/"
[providers.gateway.compat]
max_tool_count = 20
)");
  auto c = resolve(with([](CliArgs& a) { a.provider = "gateway"; }));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->provider, "gateway");
  EXPECT_EQ(c->provider_kind, ProviderKind::OpenAi);
  EXPECT_EQ(c->model, "gpt-x");
  EXPECT_EQ(c->base_url, "https://gw.example/v1/");
  EXPECT_EQ(c->api_key, "o-key");
  EXPECT_TRUE(c->prompt_caching);
  EXPECT_EQ(c->compat.tool.emit_tools, false);
  EXPECT_EQ(c->compat.tool.max_tool_count, 20u);
  EXPECT_EQ(c->compat.transport.api_path, "/chat/completions");
}

TEST_F(ResolveTest, TheOpenAiOriginGainsV1AndOtherUrlsStayAsWritten) {
  env_.set("API_KEY", "k");
  struct Case {
    const char* provider;
    const char* url;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"openai", "HTTPS://API.OPENAI.COM//", "HTTPS://API.OPENAI.COM/v1"},
      {"openai", "http://api.openai.com", "http://api.openai.com/v1"},
      {"openai", "https://api.openai.com/v1/", "https://api.openai.com/v1/"},
      {"openai", "https://api.openai.com.evil/", "https://api.openai.com.evil/"},
      {"anthropic", "HTTPS://API.OPENAI.COM//", "HTTPS://API.OPENAI.COM//"},
      {"anthropic", "https://proxy.example/", "https://proxy.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = resolve(with([&](CliArgs& a) {
      a.provider = c.provider;
      a.base_url = c.url;
    }));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->base_url, c.expected);
  }
}

TEST_F(ResolveTest, OnlyTheProjectFileInTheGivenDirectoryIsRead) {
  env_.set("API_KEY", "k");
  tmp_.write(".kalvex.toml", "[default]\nmodel = \"parent-model\"\n");
  tmp_.write("proj/sub/.kalvex.toml", "[default]\nmodel = \"child-model\"\n");
  EXPECT_EQ(resolve()->model, "claude-sonnet-4-20250514");
  project("[default]\nmodel = \"project-model\"\n");
  EXPECT_EQ(resolve()->model, "project-model");
}

TEST_F(ResolveTest, MergeRowsWhereAProjectValueEqualToTheDefaultDoesNotCount) {
  env_.set("API_KEY", "k");
  global(R"(
[default]
provider = "openai"
[tools]
allow_list = ["Read"]
[tools.skills]
deny = ["g-deny"]
[session]
max_sessions = 50
enabled = true
[compact]
context_window = 100000
[plan]
plan_directory = "g-plans"
[shell]
default = "bash"
[file_cache]
max_entries = 7
[logging]
level = "debug"
dir = "g-logs"
[[hooks.pre_tool_use]]
name = "g"
command = "true"
[mcp.servers.shared]
transport = "stdio"
command = "global"
[mcp.servers.only-global]
transport = "sse"
)");
  project(R"(
[default]
provider = "anthropic"
[tools]
allow_list = ["Read", "Grep", "Glob"]
[tools.skills]
deny = ["p-deny"]
[session]
max_sessions = 20
directory = ".kalvex/sessions"
[compact]
context_window = 200000
toon = true
[plan]
enabled = true
[shell]
default = "auto"
[file_cache]
enabled = true
[logging]
level = "warn"
[[hooks.pre_tool_use]]
name = "p"
command = "true"
[mcp.servers.shared]
transport = "stdio"
command = "project"
)");
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->provider, "openai");
  EXPECT_EQ(c->tools.allow_list, std::vector<std::string>{"Read"});
  EXPECT_EQ(c->tools.skills.deny, (std::vector<std::string>{"g-deny", "p-deny"}));
  EXPECT_EQ(c->session.max_sessions, 50u);
  EXPECT_EQ(c->compact.context_window, 100000u);
  EXPECT_FALSE(c->compact.toon);  // the global table as a whole
  EXPECT_EQ(c->plan.plan_directory, "g-plans");
  EXPECT_EQ(c->shell.default_shell, "bash");
  EXPECT_EQ(c->file_cache.max_entries, 7u);
  EXPECT_EQ(c->logging.level, "warn");
  EXPECT_EQ(c->logging.dir, "g-logs");
  ASSERT_EQ(c->hooks.pre_tool_use.size(), 2u);
  EXPECT_EQ(c->hooks.pre_tool_use[0].name, "g");
  EXPECT_EQ(c->hooks.pre_tool_use[1].name, "p");
  EXPECT_EQ(c->mcp_servers.at("shared").command, "project");
  EXPECT_TRUE(c->mcp_servers.contains("only-global"));
}

TEST_F(ResolveTest, MergeRowsWhereTheProjectWins) {
  env_.set("API_KEY", "k");
  global("[session]\nmax_sessions = 50\n[tools]\nallow_list = [\"Read\"]\n[bedrock]\nregion = \"g\"\n");
  project(R"(
[session]
directory = "p-sessions"
[tools]
auto_approve = true
[compact]
enabled = false
[plan]
enabled = false
[bedrock]
profile = "p"
)");
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->session.directory, "p-sessions");
  EXPECT_EQ(c->session.max_sessions, 20u);  // the project's table as a whole
  EXPECT_EQ(c->tools.allow_list, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_TRUE(c->tools.auto_approve);
  EXPECT_FALSE(c->compact.enabled);
  EXPECT_FALSE(c->plan.enabled);
  ASSERT_TRUE(c->bedrock);
  EXPECT_FALSE(c->bedrock->region);
  EXPECT_EQ(c->bedrock->profile, "p");

  global("[session]\nenabled = false\n");
  project("");
  EXPECT_FALSE(resolve()->session.enabled);
  EXPECT_TRUE(resolve(with([](CliArgs& a) { a.auto_approve = true; }))->tools.auto_approve);
}

TEST_F(ResolveTest, ProfileCyclesAndMissingProfilesAreNamed) {
  env_.set("API_KEY", "k");
  global(R"(
[profiles.a]
extends = "b"
[profiles.b]
extends = "a"
[profiles.self]
extends = "self"
[profiles.orphan]
extends = "ghost"
[profiles.long]
extends = "a"
)");
  const auto err = [&](const char* p) { return resolve(with([&](CliArgs& a) { a.profile = p; })).error(); };
  EXPECT_EQ(err("a"), "Circular profile inheritance detected: a -> b -> a");
  EXPECT_EQ(err("self"), "Circular profile inheritance detected: self -> self");
  EXPECT_EQ(err("long"), "Circular profile inheritance detected: long -> a -> b -> a");
  EXPECT_EQ(err("x"), "Profile 'x' not found in config");
  EXPECT_EQ(err("orphan"), "Profile 'ghost' not found in config");
}

TEST_F(ResolveTest, AProfileChainIsLaidOverTheConfiguration) {
  env_.set("API_KEY", "k");
  global(R"(
[default]
max_turns = 5
[providers.anthropic]
model = "entry-model"
[profiles.base]
provider = "anthropic"
model = "profile-model"
max_turns = 9
shell = "sh"
api_key = "base-key"
mcp_servers = ["a", "b"]
[profiles.base.compat]
max_tool_count = 1
[profiles.child]
extends = "base"
max_tokens = 100
mcp_servers = ["b", "missing"]
[profiles.child.compat]
emit_tools = true
[profiles.none]
mcp_servers = []
[mcp.servers.a]
transport = "stdio"
[mcp.servers.b]
transport = "stdio"
)");
  auto c = resolve(with([](CliArgs& a) { a.profile = "child"; }));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->model, "entry-model");  // argument, entry, default, family
  EXPECT_EQ(c->max_turns, 9u);
  EXPECT_EQ(c->max_tokens, 100u);
  EXPECT_EQ(c->shell.default_shell, "sh");
  EXPECT_EQ(c->api_key, "base-key");
  EXPECT_EQ(c->compat.tool.emit_tools, true);
  EXPECT_FALSE(c->compat.tool.max_tool_count);  // compat taken whole from the child
  ASSERT_EQ(c->mcp_servers.size(), 1u);
  EXPECT_TRUE(c->mcp_servers.contains("b"));
  EXPECT_TRUE(resolve(with([](CliArgs& a) { a.profile = "none"; }))->mcp_servers.empty());

  // The profile writes into the entry of the configured provider, even when
  // the argument then picks another one.
  auto other = resolve(with([](CliArgs& a) {
    a.profile = "base";
    a.provider = "openai";
  }));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->api_key, "k");
  EXPECT_EQ(other->model, "profile-model");
}

TEST_F(ResolveTest, AProfileCreatesTheEntryOfAnUndefinedAlias) {
  env_.set("API_KEY", "k");
  global("[default]\nprovider = \"mystery\"\n[profiles.p]\nmodel = \"m\"\n");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.profile = "p"; })).error(),
            "Provider alias 'mystery' requires a 'provider' field in [providers.mystery] that maps to a built-in "
            "type (anthropic, openai, bedrock, vertex).");
  EXPECT_EQ(resolve().error(),
            "Unknown provider: 'mystery'. Expected a built-in provider (anthropic, openai, bedrock, vertex) or a "
            "custom alias defined in [providers.mystery].");
}

TEST_F(ResolveTest, TurnLimitsThinkingAndTheOrderOfErrors) {
  global("[default]\nmax_turns = 0\nmax_tool_call_failure_turns = 4\nsystem_prompt = \"file\"\n");
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.thinking = "bogus"; })).error(), kNoKey);
  env_.set("API_KEY", "k");
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->max_turns);
  EXPECT_EQ(c->max_tool_call_failure_turns, 4u);
  EXPECT_EQ(c->system_prompt, "file");

  auto args = with([](CliArgs& a) {
    a.thinking = "enabled";
    a.max_turns = 3;
    a.max_tool_call_failure_turns = 1;
    a.system_prompt = "arg";
  });
  auto e = resolve(args);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->thinking, ThinkingMode::enabled(10000));
  EXPECT_EQ(e->max_turns, 3u);
  EXPECT_EQ(e->max_tool_call_failure_turns, 1u);
  EXPECT_EQ(e->system_prompt, "arg");
  args.thinking_budget = 2048;
  EXPECT_EQ(resolve(args)->thinking, ThinkingMode::enabled(2048));
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.thinking = "disabled"; }))->thinking, ThinkingMode::disabled());
  EXPECT_EQ(resolve(with([](CliArgs& a) { a.thinking = "Enabled"; })).error(),
            "Invalid --thinking value: Enabled. Expected 'enabled' or 'disabled'.");
}

TEST_F(ResolveTest, AnUnparsableProjectFileCountsAsEmpty) {
  env_.set("API_KEY", "k");
  global("[default]\nmodel = \"global-model\"\n");
  project("[default]\nmodel = 12\n");
  testing::LogCapture logs;
  auto c = resolve();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->model, "global-model");
  EXPECT_EQ(logs.at_least(kalvex::log::Level::warn).size(), 1u);
}

}  // namespace
}  // namespace kalvex_config
