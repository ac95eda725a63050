// The pieces of an ACP agent build, each through real things where there are
// any: contracts and provider values over a real database, the scratch
// directory on disk, cc-switch files and a database made by the sqlite3 CLI,
// the gemini trusted-folders file, MCP records in a real database, prompt
// dumps and node routing on real directory trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "kalvexcore-ai-agent/cc_switch/cc_switch.hpp"
#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"
#include "kalvexcore-ai-agent/factory/acp_prompt_dump.hpp"
#include "kalvexcore-ai-agent/factory/engine_node_routing.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/factory/launch_policy.hpp"
#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"

namespace agent_test {
namespace {

using namespace kalvexcore_ai_agent;
using factory::AcpSessionParams;
using factory::apply_acp_launch_policy;
using factory::BundledNodeDir;
using factory::EncryptionKey;
using factory::engine_node_routing;
using factory::LaunchPolicyContext;
using factory::load_user_mcp_servers;
using factory::convert_session_mcp_servers;
using factory::McpCapabilities;
using factory::NodeMissing;
using factory::NodeRouting;
using factory::NoNodeRouting;
using factory::parse_acp_mcp_capabilities;
using factory::vantorel_endpoint_marker;
namespace acp_assembler = factory::acp_assembler;
namespace ps = kalvexcore_ai_agent::factory::provider_selection;

class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

EncryptionKey test_key() {
  EncryptionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// ---- contracts

TEST(ProviderContracts, ParseRulesAndTexts) {
  struct Case {
    std::optional<json> contract;
    std::string error;  // empty: parses
  };
  const std::string p = "Bad request: invalid model selection contract: ";
  const std::vector<Case> cases = {
      {std::nullopt, "Bad request: Model selection is not supported for agent backend (no injection contract)"},
      {json::array(), p + "$: expected an object"},
      {json::object(), p + "neither urlStyle nor config injection declared"},
      {json{{"configTemplate", "x"}}, p + "config injection requires configPathEnv or configPathFlag"},
      {json{{"urlStyle", "openai"}, {"configTemplate", "x"}}, p + "urlStyle and config-file injection are mutually exclusive"},
      {json{{"urlStyle", "openai"}, {"configPathFlag", "-f"}, {"configTemplate", "x"}},
       p + "urlStyle and config-file injection are mutually exclusive"},
      {json{{"configFileName", "c.json"}, {"configTemplate", "x"}},
       p + "config injection requires configPathEnv or configPathFlag"},
      {json{{"configPathEnv", "E"}, {"configPathFlag", "-f"}, {"configTemplate", "x"}},
       p + "configPathEnv and configPathFlag are mutually exclusive"},
      {json{{"configPathEnv", "E"}, {"configTemplate", "   "}}, p + "config injection requires a non-empty configTemplate"},
      {json{{"urlStyle", "gemini"}}, p + "$.urlStyle: expected \"anthropic\" or \"openai\""},
      // Names that would leave the private directory are refused.
      {json{{"configPathEnv", "E"}, {"configTemplate", "x"}, {"configFileName", "../escape"}},
       p + "configFileName must be a plain file name"},
      {json{{"configPathEnv", "E"}, {"configTemplate", "x"}, {"configFileName", "/etc/passwd"}},
       p + "configFileName must be a plain file name"},
      {json{{"configPathEnv", "E"}, {"configTemplate", "x"}, {"configFiles", {{{"fileName", ".."}, {"template", "t"}}}}},
       p + "configFiles fileName must be a plain file name"},
      {json{{"configPathEnv", "E"}, {"configTemplate", "x"}, {"configFiles", {{{"fileName", "a\\b"}, {"template", "t"}}}}},
       p + "configFiles fileName must be a plain file name"},
      {json{{"urlStyle", "openai"}, {"env", {{"model", "MY_MODEL"}}}}, ""},
      {json{{"configPathFlag", "--config"}, {"configTemplate", "  t"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = ps::parse_contract(c.contract);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << (c.contract ? c.contract->dump() : "none") << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << (c.contract ? c.contract->dump() : "none");
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto openai = std::get<ps::EnvContractSpec>(*ps::parse_contract(json{{"urlStyle", "openai"}, {"env", {{"model", "M"}}}}));
  EXPECT_EQ(openai.base_url_env, "OPENAI_BASE_URL");
  EXPECT_EQ(openai.api_key_env, "OPENAI_API_KEY");
  EXPECT_EQ(openai.model_env, "M");
  EXPECT_EQ(openai.protocol_families, std::vector<std::string>{"openai"});
  EXPECT_EQ(std::get<ps::ConfigContractSpec>(*ps::parse_contract(json{{"configPathFlag", "-c"}, {"configTemplate", "  t"}})).tmpl,
            "  t");
}

kalvex::db::Provider provider(std::string platform, std::string base_url, std::string models = R"(["m1"])") {
  kalvex::db::Provider p;
  p.id = "p1";
  p.name = "Prov";
  p.platform = std::move(platform);
  p.base_url = std::move(base_url);
  p.models = std::move(models);
  p.api_key_encrypted = kalvex::crypto::encrypt_string("sk-secret", test_key()).value();
  return p;
}

TEST(ProviderContracts, ValuesProtocolsAndEnvironment) {
  auto values = ps::provider_values(provider("anthropic", "https://x.test/v1//"), "__provider__:p1:claude-x", test_key());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (ps::ProviderValues{"https://x.test/v1", "sk-secret", "claude-x"}));
  EXPECT_EQ(ps::provider_values(provider("openai", "u", R"(["", "m2"])"), std::nullopt, test_key())->model, "m2");
  auto empty_key = provider("openai", "u");
  empty_key.api_key_encrypted = kalvex::crypto::encrypt_string("", test_key()).value();
  EXPECT_EQ(ps::provider_values(empty_key, "m", test_key()).error().to_string(),
            "Bad request: Provider 'Prov' has no API key configured");
  EXPECT_EQ(ps::provider_values(provider("openai", "u"), "m", EncryptionKey{}).error().kind(), AgentError::Kind::Internal);

  auto anthropic = std::get<ps::EnvContractSpec>(*ps::parse_contract(json{{"urlStyle", "anthropic"}}));
  auto env = ps::env_for_provider_values(*values, anthropic);
  EXPECT_EQ(env, (std::vector<EnvVar>{{"ANTHROPIC_BASE_URL", "https://x.test"},
                                      {"ANTHROPIC_AUTH_TOKEN", "sk-secret"},
                                      {"ANTHROPIC_MODEL", "claude-x"}}));
  auto openai = std::get<ps::EnvContractSpec>(*ps::parse_contract(json{{"urlStyle", "openai"}}));
  EXPECT_EQ(ps::env_for_provider_values(*values, openai)[0].value, "https://x.test/v1");

  struct Case {
    std::string platform;
    std::optional<std::string> protocols;
    std::string error;
  };
  const std::vector<Case> protocol_cases = {
      {"anthropic", std::nullopt, ""},
      {"gemini-vertex-ai", std::nullopt,
       "Bad request: Provider 'Prov' speaks protocol 'vertex' which agent backend does not accept (expects 'anthropic')"},
      {"custom", std::nullopt,
       "Bad request: Provider 'Prov' speaks protocol 'openai' which agent backend does not accept (expects 'anthropic')"},
      {"custom", R"({"m":"anthropic"})", ""},
      {"custom", R"({"m":"cohere"})", "Bad request: Unsupported model protocol 'cohere' for model 'm'"},
      {"custom", "[1]", "Bad request: Invalid model protocols config for model 'm': $: invalid type: array, expected an object"},
  };
  for (const auto& c : protocol_cases) {
    auto prov = provider(c.platform, "https://x.test");
    prov.model_protocols = c.protocols;
    auto r = ps::check_protocol(prov, anthropic, "m");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.platform;
    } else {
      ASSERT_FALSE(r) << c.platform;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The Vantorel provider passes whatever its platform.
  EXPECT_TRUE(ps::check_protocol(provider("custom", "https://" + vantorel_endpoint_marker() + "/v1"), anthropic, "m"));
}

TEST(ProviderContracts, ConfigFilesArePrivateAndGoWithTheScratch) {
  auto spec = std::get<ps::ConfigContractSpec>(*ps::parse_contract(json{
      {"configPathEnv", "AGENT_CONFIG"},
      {"configFileName", "settings.json"},
      {"configTemplate", R"({"url":"${baseUrl}","key":"${apiKey}","model":"${model}","dir":"${configDir}"})"},
      {"configFiles", {{{"fileName", "extra.txt"}, {"template", "${model}"}}}},
      {"staticEnv", {{"HOME_HINT", "${configDir}/h"}}}}));
  const ps::ProviderValues values{"https://u.test", "sk", "m"};
  fs::path dir;
  {
    auto injection = ps::config_for_provider_values("claude-p1", spec, values);
    ASSERT_TRUE(injection) << injection.error().to_string();
    dir = injection->scratch.path();
    EXPECT_EQ(dir.filename().string().rfind("kalvexcore-acp-config-claude-p1-", 0), 0u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "extra.txt"), 0600u);
    EXPECT_EQ(read_file(dir / "settings.json"),
              R"({"url":"https://u.test","key":"sk","model":"m","dir":")" + dir.string() + R"("})");
    ASSERT_EQ(injection->env.size(), 2u);
    EXPECT_EQ(injection->env[0], (EnvVar{"AGENT_CONFIG", dir.string()}));  // a file name given: the directory
    EXPECT_EQ(injection->env[1], (EnvVar{"HOME_HINT", dir.string() + "/h"}));
    EXPECT_TRUE(injection->args.empty());
  }
  EXPECT_FALSE(fs::exists(dir));

  auto flag = std::get<ps::ConfigContractSpec>(*ps::parse_contract(json{
      {"configPathFlag", "--config"}, {"configTemplate", "t"}, {"configFiles", {{{"fileName", "a"}, {"template", "1"}}, {{"fileName", "a"}, {"template", "2"}}}}}));
  auto dup = ps::config_for_provider_values("x", flag, values);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().to_string().find("create session config file"), std::string::npos);
  const std::string path_text = dup.error().to_string().substr(dup.error().to_string().find('/'));
  EXPECT_FALSE(fs::exists(fs::path(path_text.substr(0, path_text.find(':'))).parent_path()));

  flag.files.clear();
  auto ok = ps::config_for_provider_values("x", flag, values);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args, (std::vector<std::string>{"--config", (ok->scratch.path() / "config").string()}));
}

// ---- provider injection over a real database

struct ProviderDb {
  TempDir dir;
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(dir.path() / "k.db", false).value();
  std::shared_ptr<kalvex::db::IProviderRepository> repo = std::make_shared<kalvex::db::SqliteProviderRepository>(db);

  std::string add(std::string id, std::string platform, std::string base_url, bool enabled = true,
                  std::string models = R"(["m1"])") {
    kalvex::db::CreateProviderParams p;
    p.id = id;
    p.platform = std::move(platform);
    p.name = id + "-name";
    p.base_url = std::move(base_url);
    p.api_key_encrypted = kalvex::crypto::encrypt_string("sk-" + id, test_key()).value();
    p.models = std::move(models);
    p.enabled = enabled;
    p.capabilities = "[]";
    return run(repo->create(std::move(p))).value().id;
  }
};

TEST(ProviderInjection, SelectionRules) {
  ProviderDb pdb;
  pdb.add("anth", "anthropic", "https://a.test/");
  pdb.add("off", "anthropic", "https://a.test", false);
  using kalvex::api::OtherProviderModel;
  struct Case {
    std::string backend;
    kalvex::api::ModelSelection selection;
    std::optional<json> contract;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"claude", OtherProviderModel{"missing", {}}, std::nullopt, "Bad request: Provider 'missing' not found"},
      {"claude", OtherProviderModel{"off", {}}, std::nullopt, "Bad request: Provider 'off' is disabled"},
      {"qwen", OtherProviderModel{"anth", {}}, std::nullopt,
       "Bad request: Model selection is not supported for agent backend 'qwen'"},
      {"qwen", OtherProviderModel{"anth", {}}, json{{"urlStyle", 1}},
       "Bad request: Model selection is not supported for agent backend 'qwen'"},
  };
  for (const auto& c : cases) {
    auto r = run(ps::resolve_model_selection_injection_with(c.backend, c.selection, c.contract, pdb.repo, test_key()));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  auto follow = run(ps::resolve_model_selection_injection_with("claude", kalvex::api::FollowSystemModel{}, std::nullopt,
                                                               pdb.repo, test_key()));
  EXPECT_TRUE(std::holds_alternative<ps::NoInjection>(*follow));
  auto env = run(ps::resolve_model_selection_injection_with("claude", OtherProviderModel{"anth", "opus"}, std::nullopt,
                                                            pdb.repo, test_key()));
  ASSERT_TRUE(env);
  EXPECT_EQ(std::get<ps::EnvInjection>(*env).env[1], (EnvVar{"ANTHROPIC_AUTH_TOKEN", "sk-anth"}));
}

// ---- cc-switch

struct CcSwitchHome {
  TempDir home;
  cc_switch::paths::CcSwitchPaths paths = cc_switch::paths::CcSwitchPaths::from_home(home.path());

  void settings(const std::string& text) { write_file(paths.settings, text); }
  void sql(const std::string& statements) {
    fs::create_directories(paths.db.parent_path());
    const std::string script = (home.path() / "init.sql").string();
    write_file(script, statements);
    const std::string cmd = "sqlite3 '" + paths.db.string() + "' < '" + script + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void provider(const std::string& id, const std::string& app, const std::string& config) {
    std::string quoted;
    for (char c : config) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql("CREATE TABLE IF NOT EXISTS providers (id TEXT, app_type TEXT, settings_config TEXT);\n"
        "INSERT INTO providers VALUES ('" + id + "', '" + app + "', '" + quoted + "');\n");
  }
};

TEST(CcSwitch, ProviderEnvironment) {
  {
    CcSwitchHome h;
    LogCapture logs;
    EXPECT_TRUE(cc_switch::provider_env::read_claude_provider_env_with_paths(h.paths).empty());
    h.settings(R"({"currentProviderClaude": "   "})");
    EXPECT_TRUE(cc_switch::provider_env::read_claude_provider_env_with_paths(h.paths).empty());
    EXPECT_EQ(cc_switch::model_info::read_claude_model_info_with_paths(h.paths), std::nullopt);
    EXPECT_TRUE(logs.events().empty());
  }
  struct Case {
    std::string settings;
    std::optional<std::pair<std::string, std::string>> row;  // app, settings_config
    cc_switch::EnvMap expected;
    std::string log;
  };
  const std::vector<Case> cases = {
      {R"({"currentProviderClaude": 7})", std::nullopt, {}, "cc-switch: failed to parse settings.json"},
      {R"({"currentProviderClaude": "p1"})", std::nullopt, {},
       "cc-switch: settings.json references provider but database file not found"},
      {R"({"currentProviderClaude": "p1"})", std::make_pair("codex", R"({"env":{"A":"1"}})"), {},
       "cc-switch: provider not found in database"},
      {R"({"currentProviderClaude": "p1"})", std::make_pair("claude", R"({"env":[1]})"), {},
       "cc-switch: failed to parse provider settings_config"},
      {R"({"currentProviderClaude": "p1"})", std::make_pair("claude", R"({"model":"x"})"), {},
       "cc-switch: provider has no env vars configured (using native API)"},
      {R"({"currentProviderClaude": "p1"})",
       std::make_pair("claude", R"({"env":{"ANTHROPIC_BASE_URL":" https://cc.test ","BLANK":"  ","N":3,"Z":null}})"),
       {{"ANTHROPIC_BASE_URL", " https://cc.test "}}, "cc-switch: provider env vars loaded"},
  };
  for (const auto& c : cases) {
    CcSwitchHome h;
    h.settings(c.settings);
    if (c.row) h.provider("p1", c.row->first, c.row->second);
    LogCapture logs;
    EXPECT_EQ(cc_switch::provider_env::read_claude_provider_env_with_paths(h.paths), c.expected) << c.log;
    EXPECT_EQ(logs.with_message(c.log).size(), 1u) << c.log;
  }
}

TEST(CcSwitch, ModelSlotsAndLabels) {
  CcSwitchHome h;
  h.settings(R"({"currentProviderClaude": "p1"})");
  h.provider("p1", "claude",
             R"({"env":{"ANTHROPIC_DEFAULT_SONNET_MODEL":" ","ANTHROPIC_MODEL":"m-son","ANTHROPIC_DEFAULT_OPUS_MODEL":"m-opus","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-son"},"model":"opus"})");
  h.sql("CREATE TABLE model_pricing (model_id TEXT, display_name TEXT);\n"
        "INSERT INTO model_pricing VALUES ('m-son', 'Sonnet Nice'), ('m-opus', '  '), ('  ', 'ignored');\n");
  auto info = cc_switch::model_info::read_claude_model_info_with_paths(h.paths);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->available_models,
            (std::vector<kalvex::api::ModelInfoEntry>{{"default", "Sonnet Nice"}, {"opus", "m-opus"}}));
  EXPECT_EQ(info->current_model_id, "opus");  // from settings_config's "model"
  write_file(h.paths.claude_settings, R"({"model": "  SONNET "})");
  EXPECT_EQ(cc_switch::model_info::read_claude_model_info_with_paths(h.paths)->current_model_id, "default");
  write_file(h.paths.claude_settings, R"({"model": "claude-opus-4"})");
  EXPECT_EQ(cc_switch::model_info::read_claude_model_info_with_paths(h.paths)->current_model_id, "opus");

  EXPECT_EQ(cc_switch::model_info::build_model_info_from_env({{"OTHER", "x"}}, {}, std::nullopt), std::nullopt);
  auto haiku_wanted = cc_switch::model_info::build_model_info_from_env({{"ANTHROPIC_MODEL", "a"}}, {}, "haiku");
  EXPECT_EQ(haiku_wanted->current_model_id, "default");
  EXPECT_EQ(haiku_wanted->current_model_label, "a");
}

// ---- launch policy

kalvex::api::AgentMetadata agent_of(std::string backend) {
  kalvex::api::AgentMetadata m;
  m.id = backend + "-id";
  m.name = backend;
  m.backend = std::move(backend);
  return m;
}

TEST(LaunchPolicy, CodexSandboxAndEnvironment) {
  struct Case {
    std::optional<std::string> extra_mode;
    std::optional<std::string> persisted_mode;
    std::vector<std::string> tail;
  };
  const std::vector<std::string> base = {"-c", "shell_environment_policy.inherit=all", "-c",
                                         "shell_environment_policy.include_only=[]", "-c"};
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"sandbox_mode=\"workspace-write\""}},
      {" agent-full-access ", std::nullopt, {"sandbox_mode=\"danger-full-access\"", "-c", "windows.sandbox=\"unelevated\""}},
      {"yolo", std::nullopt, {"sandbox_mode=\"danger-full-access\"", "-c", "windows.sandbox=\"unelevated\""}},
      {"autoEdit", std::nullopt, {"sandbox_mode=\"workspace-write\""}},
      {"yolo", "default", {"sandbox_mode=\"workspace-write\""}},
  };
  const auto codex = agent_of("codex");
  for (const auto& c : cases) {
    CommandSpec cmd{"codex-acp", {"--x"}, {{"A", "1"}}, std::nullopt};
    kalvex::api::AcpBuildExtra extra;
    extra.session_mode = c.extra_mode;
    std::optional<kalvex::db::PersistedSessionState> persisted;
    if (c.persisted_mode) persisted = kalvex::db::PersistedSessionState{c.persisted_mode, {}, {}, {}};
    const std::vector<EnvVar> agent_env = {{"KALVEX_USER_ID", "u"}};
    apply_acp_launch_policy(cmd, LaunchPolicyContext{codex, extra, agent_env, persisted});
    std::vector<std::string> expected = {"--x"};
    expected.insert(expected.end(), base.begin(), base.end());
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cmd.args, expected) << c.extra_mode.value_or("-");
    EXPECT_EQ(cmd.env, (std::vector<EnvVar>{{"A", "1"}, {"KALVEX_USER_ID", "u"}}));
  }
  CommandSpec other{"qwen", {}, {}, "/tmp"};
  const std::vector<EnvVar> agent_env = {{"X", "1"}};
  apply_acp_launch_policy(other, LaunchPolicyContext{agent_of("qwen"), {}, agent_env, std::nullopt});
  EXPECT_TRUE(other.args.empty());
  EXPECT_EQ(other.env, agent_env);
}

TEST(LaunchPolicy, GeminiTrustedFolders) {
  TempDir dir;
  const fs::path file = dir.path() / "gem" / "trusted.json";
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  fs::create_directory_symlink(workspace, dir.path() / "link");
  auto gemini = agent_of("gemini");
  gemini.env.push_back({"GEMINI_CLI_TRUSTED_FOLDERS_PATH", file.string(), std::nullopt});
  ScopedEnvVar server_value("GEMINI_CLI_TRUSTED_FOLDERS_PATH", (dir.path() / "ignored.json").string());
  auto apply = [&](std::optional<std::string> cwd) {
    CommandSpec cmd{"gemini", {}, {}, cwd};
    apply_acp_launch_policy(cmd, LaunchPolicyContext{gemini, {}, {}, std::nullopt});
  };
  apply(std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  write_file(file, R"({"/z": "TRUST_PARENT", "/a": {"kept": true}})");
  apply((dir.path() / "link").string());
  const json written = json::parse(read_file(file));
  EXPECT_EQ(written, (json{{"/a", {{"kept", true}}}, {"/z", "TRUST_PARENT"}, {fs::canonical(workspace).string(), "TRUST_FOLDER"}}));
  EXPECT_EQ(read_file(file), written.dump(2));
  EXPECT_FALSE(fs::exists(dir.path() / "ignored.json"));

  // Already listed under its canonical path: the file is left byte for byte.
  const std::string before = read_file(file);
  apply(workspace.string());
  EXPECT_EQ(read_file(file), before);

  // A file that is not a JSON object is the user's; it is never replaced.
  LogCapture logs;
  write_file(file, "[1, 2");
  apply((dir.path() / "other").string());
  EXPECT_EQ(read_file(file), "[1, 2");
  EXPECT_EQ(logs.with_message("gemini trusted folders file unreadable; skipping trust registration").size(), 1u);
}

TEST(LaunchPolicy, ClaudeTakesTheCcSwitchEnvironment) {
  CcSwitchHome h;
  h.settings(R"({"currentProviderClaude": "p1"})");
  h.provider("p1", "claude", R"({"env":{"ANTHROPIC_BASE_URL":"https://cc.test"}})");
  ScopedEnvVar home("HOME", h.home.path().string());
  CommandSpec cmd{"claude-acp", {}, {{"A", "1"}}, std::nullopt};
  const std::vector<EnvVar> agent_env = {{"B", "2"}};
  LogCapture logs;
  apply_acp_launch_policy(cmd, LaunchPolicyContext{agent_of("claude"), {}, agent_env, std::nullopt});
  EXPECT_EQ(cmd.env, (std::vector<EnvVar>{{"A", "1"}, {"B", "2"}, {"ANTHROPIC_BASE_URL", "https://cc.test"}}));
  EXPECT_EQ(logs.with_message("cc-switch: env vars injected").size(), 1u);
}

// ---- node routing

TEST(NodeRouting, BundledRuntimesScriptsAndLinks) {
  TempDir dir;
  const fs::path pkg = dir.path() / "engine";
  write_file(pkg / "node" / "bin" / "node", "");
  write_file(pkg / "a" / "b" / "c" / "d" / "e" / "launcher", "#!/bin/sh\n");
  write_file(pkg / "a" / "b" / "c" / "d" / "e" / "f" / "too-deep", "#!/bin/sh\n");
  write_file(dir.path() / "elsewhere" / "node-script", "#!/usr/bin/env node\n");
  write_file(dir.path() / "elsewhere" / "binary", std::string("\xff\xfe#!node", 7));
  fs::create_symlink(pkg / "a" / "launcher-real", dir.path() / "elsewhere" / "link");
  write_file(pkg / "a" / "launcher-real", "#!/bin/sh\n");

  const auto bundled = [&](const fs::path& p) { return NodeRouting(BundledNodeDir{p}); };
  struct Case {
    fs::path launcher;
    NodeRouting expected;
  };
  const std::vector<Case> cases = {
      {pkg / "a" / "b" / "c" / "d" / "e" / "launcher", bundled(pkg / "node" / "bin")},
      {pkg / "a" / "b" / "c" / "d" / "e" / "f" / "too-deep", NoNodeRouting{}},
      {dir.path() / "elsewhere" / "link", bundled(pkg / "node" / "bin")},
      {dir.path() / "elsewhere" / "binary", NoNodeRouting{}},
      {dir.path() / "missing", NoNodeRouting{}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_node_routing(c.launcher), c.expected) << c.launcher;

  // A node script: routing depends on whether "node" is on PATH.
  ScopedEnvVar path_with("PATH", "/usr/bin:/bin");
  EXPECT_EQ(engine_node_routing(dir.path() / "elsewhere" / "node-script"), NodeRouting(NoNodeRouting{}));
  ScopedEnvVar path_without("PATH", dir.path().string());
  EXPECT_EQ(engine_node_routing(dir.path() / "elsewhere" / "node-script"), NodeRouting(NodeMissing{}));
}

// ---- MCP assembly over a real database

TEST(McpAssembly, RecordsSessionServersAndTheTeamBridge) {
  TempDir dir;
  auto db = kalvex::db::init_database_staged_with_options_blocking(dir.path() / "k.db", false).value();
  auto repo = std::make_shared<kalvex::db::SqliteMcpServerRepository>(db);
  auto add = [&](std::string name, std::string type, std::string config, bool enabled, bool builtin = false) {
    kalvex::db::NewMcpServer s;
    s.name = std::move(name);
    s.transport_type = std::move(type);
    s.transport_config = std::move(config);
    s.enabled = enabled;
    s.builtin = builtin;
    return run(repo->create(std::move(s))).value().id;
  };
  const auto http = add("web", "streamable_http", R"({"url":"https://m.test","headers":{"B":"2","A":"1","C":3}})", true);
  const auto stdio = add("tool", "stdio", R"({"command":"/bin/echo","args":["a",1,"b"],"env":{"Z":"z","A":"a","N":1}})", true);
  const auto off = add("off", "stdio", R"({"command":"/bin/true"})", false);
  add("builtin", "stdio", R"({"command":"/bin/true"})", true, true);
  add("broken", "sse", R"({"headers":{}})", true);
  add("odd", "websocket", R"({})", true);

  const McpCapabilities all{true, true, true};
  LogCapture logs;
  auto enabled = run(load_user_mcp_servers("c1", repo, std::nullopt, all));
  ASSERT_EQ(enabled.size(), 2u);
  const auto& web = std::get<1>(enabled[0].server);
  EXPECT_EQ(web.url, "https://m.test");
  EXPECT_EQ(web.headers, (std::vector<kalvexcore_ai_agent::acp::HttpHeader>{{"A", "1"}, {"B", "2"}}));
  const auto& tool = std::get<0>(enabled[1].server);
  EXPECT_EQ(tool.command, "/bin/echo");
  EXPECT_EQ(tool.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tool.env, (std::vector<kalvexcore_ai_agent::acp::EnvVariable>{{"A", "a"}, {"Z", "z"}}));
  EXPECT_EQ(logs.with_message("user_mcp: failed to convert row; skipping").size(), 1u);
  EXPECT_EQ(logs.with_message("user_mcp: transport unsupported by ACP agent; skipping").size(), 1u);

  // Listed ids admit a disabled record; an empty list admits nothing; a
  // stdio-only agent refuses the http record.
  auto listed = run(load_user_mcp_servers("c1", repo, std::vector<std::string>{off, http}, McpCapabilities{}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::get<0>(listed[0].server).name, "off");
  EXPECT_TRUE(run(load_user_mcp_servers("c1", repo, std::vector<std::string>{}, all)).empty());
  EXPECT_TRUE(run(load_user_mcp_servers("c1", nullptr, std::nullopt, all)).empty());

  EXPECT_EQ(parse_acp_mcp_capabilities(json{{"mcpCapabilities", {{"http", true}}}}), (McpCapabilities{true, true, false}));
  EXPECT_EQ(parse_acp_mcp_capabilities(json{{"other", 1}}), (McpCapabilities{true, false, false}));
  EXPECT_EQ(parse_acp_mcp_capabilities(json{{"mcp", {{"sse", "yes"}}}}), (McpCapabilities{false, false, false}));

  kalvex::api::AcpBuildExtra extra;
  extra.team_mcp_stdio_config = kalvex::api::TeamMcpStdioConfig{"t1", 4567, "tok", "slot-1", "/bin/kalvexcore"};
  extra.preset_context = " \n ";
  kalvex::api::SessionMcpServer empty_cmd{"s1", "empty", kalvex::api::SessionMcpStdio{}};
  kalvex::api::SessionMcpServer sse{"s2", "events", kalvex::api::SessionMcpSse{{"https://e.test", {{"K", "v"}}}}};
  auto session = run(convert_session_mcp_servers("c1", {empty_cmd, sse}, McpCapabilities{}));
  EXPECT_TRUE(session.empty());
  session = run(convert_session_mcp_servers("c1", {empty_cmd, sse}, all));
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].transport(), kalvexcore_ai_agent::acp::McpServer::Transport::Sse);

  acp_assembler::AssembleInput input;
  input.extra = extra;
  input.cwd = "/w";
  input.mcp_servers = std::move(session);
  const auto params = acp_assembler::assemble_acp_params(std::move(input));
  EXPECT_EQ(params.preset_context, std::nullopt);
  ASSERT_EQ(params.mcp_servers.size(), 2u);
  const auto& bridge = std::get<0>(params.mcp_servers[0].server);
  EXPECT_EQ(bridge.name, "kalvexcore-team");
  EXPECT_EQ(bridge.args, std::vector<std::string>{"mcp-team-stdio"});
  EXPECT_EQ(bridge.env, (std::vector<kalvexcore_ai_agent::acp::EnvVariable>{
                            {"TEAM_MCP_PORT", "4567"}, {"TEAM_MCP_TOKEN", "tok"}, {"TEAM_AGENT_SLOT_ID", "slot-1"}}));
  EXPECT_EQ(params.new_session_request().mcp_servers.size(), 2u);
  EXPECT_EQ(params.new_session_request().cwd, "/w");
}

// ---- prompt dumps

TEST(PromptDumps, NamesContentsAndRedaction) {
  using namespace kalvexcore_ai_agent::dev_prompt_dump;
  EXPECT_EQ(sanitize_segment("a/b c"), "a_b_c");
  EXPECT_EQ(sanitize_segment(""), "none");
  EXPECT_EQ(sanitize_segment("\xc3\xa9x"), "_x");
  EXPECT_EQ(sanitize_segment(std::string(120, 'k')), std::string(96, 'k'));

  TempDir dir;
  auto text = dump_prompt(dir.path(), PromptDump{"kalvexng-system-prompt", "c/1", "hello", {}, {}, {}, {}});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->filename().string().ends_with("-kalvexng-system-prompt-c_1-none.txt"));
  EXPECT_EQ(mode_of(*text), 0600u);
  const std::string body = read_file(*text);
  EXPECT_NE(body.find("backend: none\nconversation_id: c/1\nsession_id: none\nmsg_id: none\nturn_id: none\n"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with("\n---- prompt ----\nhello\n"));

  AcpSessionParams params;
  params.metadata = agent_of("claude");
  params.conversation_id = "conv";
  params.cwd = "/w";
  params.data_dir = dir.path().string();
  params.extra.team_mcp_stdio_config = kalvex::api::TeamMcpStdioConfig{"t", 1, "team-secret", "s", "/b"};
  kalvexcore_ai_agent::acp::McpServer server;
  server.server.emplace<0>(kalvexcore_ai_agent::acp::McpServerStdio{"x", "/bin/x", {}, {{"API_KEY", "mcp-secret"}}});
  params.mcp_servers.push_back(server);
  SendMessageData message{"hi", "msg-1", {}, {}, std::nullopt};

  factory::dump_acp_final_input(params, "sess", message, "final prompt");
  EXPECT_FALSE(fs::exists(dir.path() / "prompt-dumps"));  // dumping is off
  params.dump_prompts = true;
  factory::dump_acp_final_input(params, "sess", message, "final prompt");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "prompt-dumps")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-acp-final-input-conv-msg-1.json"));
  EXPECT_EQ(mode_of(files[0]), 0600u);
  const std::string dumped = read_file(files[0]);
  EXPECT_EQ(dumped.find("team-secret"), std::string::npos);
  EXPECT_EQ(dumped.find("mcp-secret"), std::string::npos);
  const json doc = json::parse(dumped);
  EXPECT_EQ(doc["turn_id"], "none");
  EXPECT_EQ(doc["input"], (json{{"content", "final prompt"}}));
  EXPECT_EQ(doc["resolved_context"]["config"]["team_mcp_stdio_config"]["token"], kRedacted);
  EXPECT_EQ(doc["resolved_context"]["workspace"], (json{{"is_custom", false}, {"path", "/w"}}));
}

}  // namespace
}  // namespace agent_test
