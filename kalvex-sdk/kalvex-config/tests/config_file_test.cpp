// Reading one engine configuration file: where it lies, the defaults of
// missing tables and keys, and the rule that any fault leaves the whole file
// at its defaults after exactly one warning. Also the MCP entry's JSON form.
#include <gtest/gtest.h>

#include "kalvex-config/config.hpp"
#include "test_support.hpp"

namespace kalvex_config {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ConfigFileLocation, FollowsTheUserConfigurationDirectory) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", (tmp.path() / "home").string()).set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
  EXPECT_EQ(app_config_dir(), tmp.path() / "xdg" / "kalvex");
  EXPECT_EQ(global_config_path(), tmp.path() / "xdg" / "kalvex" / "config.toml");
  env.set("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(app_config_dir(), tmp.path() / "home" / ".config" / "kalvex");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(global_config_path(), tmp.path() / "home" / ".config" / "kalvex" / "config.toml");
  EXPECT_EQ(project_config_path(tmp.path()), tmp.path() / ".kalvex.toml");
  EXPECT_EQ(project_config_path(std::nullopt), std::filesystem::path(".kalvex.toml"));
}

TEST(ConfigFileRead, MissingOrUnreadableFilesAreSilentDefaults) {
  TempDir tmp;
  LogCapture logs;
  EXPECT_EQ(load_config_file(tmp.path() / "absent.toml"), ConfigFile{});
  EXPECT_EQ(load_config_file(tmp.path()), ConfigFile{});
  EXPECT_EQ(load_config_file(tmp.write("latin1.toml", "[default]\nmodel = \"caf\xE9\"\n")), ConfigFile{});
  EXPECT_TRUE(logs.events().empty());
}

TEST(ConfigFileRead, AnyFaultGivesOneWarningAndEveryTableAtItsDefaults) {
  struct Case {
    const char* name;
    std::string toml;
    std::string fragment;  // in the warning's error field
  };
  // Each file also holds a valid table that must not survive.
  const std::string valid = "[plan]\nenabled = false\n";
  const std::vector<Case> cases = {
      {"text for a number", "[default]\nmax_tokens = \"lots\"\n", "default.max_tokens"},
      {"above 32 bits", "[default]\nmax_tokens = 5000000000\n", "default.max_tokens"},
      {"negative unsigned", "[default]\nmax_turns = -1\n", "default.max_turns"},
      {"hook without command", "[[hooks.pre_tool_use]]\nname = \"guard\"\n", "missing field `command`"},
      {"hook without name", "[[hooks.stop]]\ncommand = \"true\"\n", "missing field `name`"},
      {"unknown transport", "[mcp.servers.files]\ntransport = \"http\"\n",
       "unknown variant `http`, expected one of `stdio`, `sse`, `streamable-http`"},
      {"missing transport", "[mcp.servers.files]\ncommand = \"npx\"\n", "missing field `transport`"},
      {"unknown compaction", "[compact]\ncompaction = \"max\"\n",
       "unknown variant `max`, expected one of `off`, `safe`, `full`"},
      {"threshold above 8 bits", "[compact]\nautocompact_threshold_pct = 256\n", "autocompact_threshold_pct"},
      {"max_failures above 32 bits", "[compact]\nmax_failures = 4294967296\n", "max_failures"},
      {"float for an integer", "[file_cache]\nmax_entries = 1.5\n", "file_cache.max_entries"},
      {"TOML syntax", "[default\nmodel = 1\n", "TOML parse error"},
      {"date for a text", "[default]\nmodel = 1979-05-27\n", "default.model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LogCapture logs;
    const auto path = tmp.write("config.toml", valid + c.toml);
    EXPECT_EQ(load_config_file(path), ConfigFile{});
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, kalvex::log::Level::warn);
    EXPECT_EQ(events[0].target, "kalvex_config::config");
    EXPECT_EQ(events[0].message, "failed to parse config file");
    const std::string error = events[0].fields.value("error", "");
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
  }
}

TEST(ConfigFileRead, TheWarningNeverQuotesASecret) {
  const std::vector<std::string> files = {
      "[providers.openai]\napi_key = 987654321\n",
      "[bedrock]\nsecret_access_key = 987654321\n",
      "[vertex]\nservice_account_json = 987654321\n",
      "[mcp.servers.s]\ntransport = \"stdio\"\nenv = { TOKEN = 987654321 }\n",
      "[mcp.servers.s]\ntransport = \"sse\"\nheaders = { Authorization = 987654321 }\n",
      "[profiles.p]\napi_key = 987654321\n",
  };
  for (const auto& toml : files) {
    SCOPED_TRACE(toml);
    TempDir tmp;
    LogCapture logs;
    load_config_file(tmp.write("c.toml", toml));
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.dump().find("987654321"), std::string::npos) << events[0].fields.dump();
  }
}

TEST(ConfigFileRead, MissingKeysTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  TempDir tmp;
  LogCapture logs;
  const auto file = load_config_file(tmp.write("c.toml", R"(
[default]
model = "m"
surprise = true
[tools]
auto_approve = true
[file_cache]
enabled = false
[compact]
foo = 1
compactable_tools = []
autocompact_threshold_pct = 255
[auth]
[bedrock]
[mcp.servers.remote]
transport = "sse"
timeout = 5
[unknown_table]
x = 1
)"));
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(file.default_config.provider, "anthropic");
  EXPECT_EQ(file.default_config.model, "m");
  EXPECT_FALSE(file.default_config.max_tokens);
  EXPECT_TRUE(file.tools.auto_approve);
  EXPECT_EQ(file.tools.allow_list, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_EQ(file.file_cache.max_entries, 100u);
  EXPECT_EQ(file.file_cache.max_size_bytes, 26214400u);
  EXPECT_FALSE(file.file_cache.enabled);
  EXPECT_TRUE(file.compact.compactable_tools.empty());
  EXPECT_EQ(file.compact.autocompact_threshold_pct, 255);
  EXPECT_EQ(file.compact.compaction, CompactLevel::Safe);
  EXPECT_EQ(file.compact.context_window, 200000u);
  ASSERT_TRUE(file.auth);
  EXPECT_EQ(*file.auth, AuthConfig{});
  EXPECT_EQ(file.auth->client_id, "kalvex");
  ASSERT_TRUE(file.bedrock);
  EXPECT_EQ(*file.bedrock, BedrockConfig{});
  EXPECT_FALSE(file.vertex);
  const auto& remote = file.mcp.servers.at("remote");
  EXPECT_EQ(remote.transport, TransportType::Sse);
  EXPECT_FALSE(remote.url);
  EXPECT_FALSE(remote.deferred);
  EXPECT_TRUE(remote.is_deferred());
  EXPECT_EQ(remote.startup_timeout(), 30000u);
}

TEST(ConfigFileRead, AFileWithoutTablesHasEveryDefault) {
  auto file = parse_config_text("");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->session.enabled);
  EXPECT_EQ(file->session.directory, ".kalvex/sessions");
  EXPECT_EQ(file->session.max_sessions, 20u);
  EXPECT_TRUE(file->plan.enabled);
  EXPECT_EQ(file->plan.plan_directory, ".kalvex/plans");
  EXPECT_EQ(file->compact.compactable_tools,
            (std::vector<std::string>{"Read", "ExecCommand", "Grep", "Glob", "Write", "Edit"}));
  EXPECT_EQ(file->compact.output_reserve, 20000u);
  EXPECT_EQ(file->compact.autocompact_buffer, 13000u);
  EXPECT_EQ(file->compact.emergency_buffer, 3000u);
  EXPECT_EQ(file->compact.max_failures, 3u);
  EXPECT_EQ(file->compact.micro_keep_recent, 5u);
  EXPECT_EQ(file->compact.micro_gap_seconds, 3600u);
  EXPECT_FALSE(file->compact.autocompact_threshold_pct);
  EXPECT_FALSE(file->compact.toon);
  EXPECT_FALSE(file->compact.cache_diagnostics);
  EXPECT_TRUE(file->mcp.servers.empty());
  EXPECT_FALSE(file->auth || file->bedrock || file->vertex);
  EXPECT_EQ(file->shell.default_shell, "auto");
  EXPECT_EQ(*file, ConfigFile{});
}

TEST(ConfigFileRead, HooksKeepTheirOrderAndDefaults) {
  auto file = parse_config_text(R"(
[[hooks.pre_tool_use]]
name = "a"
command = "echo ${TOOL_NAME}"
tool_match = ["Write*"]
[[hooks.pre_tool_use]]
name = "b"
command = "true"
timeout_ms = 5
)");
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->hooks.pre_tool_use.size(), 2u);
  EXPECT_EQ(file->hooks.pre_tool_use[0].timeout_ms, 30000u);
  EXPECT_EQ(file->hooks.pre_tool_use[0].tool_match, std::vector<std::string>{"Write*"});
  EXPECT_EQ(file->hooks.pre_tool_use[1].timeout_ms, 5u);
  EXPECT_TRUE(file->hooks.post_tool_use.empty());
}

TEST(McpServerJson, AllEightKeysSortedWithNullForUnset) {
  McpServerConfig stdio;
  stdio.transport = TransportType::Stdio;
  stdio.command = "npx";
  stdio.args = std::vector<std::string>{"-y", "server"};
  stdio.deferred = false;
  EXPECT_EQ(kalvex::to_json_value(stdio).dump(),
            R"({"args":["-y","server"],"command":"npx","deferred":false,"env":null,"headers":null,)"
            R"("startup_timeout_ms":null,"transport":"stdio","url":null})");

  McpServerConfig http;
  http.transport = TransportType::StreamableHttp;
  http.url = "http://127.0.0.1:9/mcp";
  http.headers = std::map<std::string, std::string>{{"b", "2"}, {"A", "1"}};
  http.startup_timeout_ms = 500;
  std::map<std::string, McpServerConfig> servers{{"web", http}, {"files", stdio}};
  const json all = kalvex::to_json_value(servers);
  EXPECT_EQ(all.begin().key(), "files");
  EXPECT_EQ(all["web"].dump(),
            R"({"args":null,"command":null,"deferred":null,"env":null,"headers":{"A":"1","b":"2"},)"
            R"("startup_timeout_ms":500,"transport":"streamable-http","url":"http://127.0.0.1:9/mcp"})");

  auto back = kalvex::from_json<McpServerConfig>(all["web"]);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, http);
}

TEST(McpServerJson, TheDumpFormHidesEnvAndHeaderValuesOnly) {
  McpServerConfig stdio;
  stdio.command = "npx";
  stdio.env = std::map<std::string, std::string>{{"TOKEN", "secret-1"}};
  McpServerConfig sse;
  sse.transport = TransportType::Sse;
  sse.url = "https://mcp.example";
  sse.headers = std::map<std::string, std::string>{{"Authorization", "Bearer secret-2"}};
  const std::map<std::string, McpServerConfig> servers{{"a", stdio}, {"b", sse}};
  const json dump = redacted_mcp_servers_json(servers);
  EXPECT_EQ(dump["a"]["env"].dump(), R"({"TOKEN":"[redacted]"})");
  EXPECT_EQ(dump["b"]["headers"].dump(), R"({"Authorization":"[redacted]"})");
  EXPECT_EQ(dump["a"]["headers"], nullptr);
  EXPECT_EQ(dump["b"]["url"], "https://mcp.example");
  EXPECT_EQ(dump.dump().find("secret"), std::string::npos);
  // The exact form still carries the values.
  EXPECT_EQ(kalvex::to_json_value(servers)["a"]["env"]["TOKEN"], "secret-1");
}

TEST(McpServerJson, CopiesAreDeep) {
  McpServerConfig a;
  a.env = std::map<std::string, std::string>{{"K", "v"}};
  a.args = std::vector<std::string>{"x"};
  McpServerConfig b = a;
  (*b.env)["K"] = "changed";
  b.args->push_back("y");
  EXPECT_EQ(a.env->at("K"), "v");
  EXPECT_EQ(a.args->size(), 1u);

  Config c;
  c.mcp_servers["s"] = a;
  c.compat.message.strip_patterns = std::vector<std::string>{"p"};
  Config d = c;
  d.mcp_servers["s"].env->clear();
  d.compat.message.strip_patterns->clear();
  d.tools.allow_list.clear();
  EXPECT_EQ(c.mcp_servers["s"].env->size(), 1u);
  EXPECT_EQ(c.compat.message.strip_patterns->size(), 1u);
  EXPECT_EQ(c.tools.allow_list.size(), 3u);
}

TEST(OAuthCredentials, ExistenceOfAuthJsonInThePerUserDirectoryIsEnough) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", tmp.path().string()).set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
  const OAuthManager manager(AuthConfig{});
  EXPECT_EQ(manager.credentials_path(), tmp.path() / "xdg" / "kalvex" / "auth.json");
  EXPECT_FALSE(manager.has_credentials());
  tmp.write("xdg/kalvex/auth.json", "not json at all");
  EXPECT_TRUE(manager.has_credentials());
  EXPECT_EQ(manager.config().token_url, default_token_url());
}

}  // namespace
}  // namespace kalvex_config
