// The agent registry: row decoding, probes, engine homes, management rows,
// and the registry and feedback port over a real SQLite file (read back with
// the sqlite3 CLI).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kalvexcore-ai-agent/registry/cli_probe.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-ai-agent/services/availability.hpp"
#include "kalvexcore-ai-agent/services/custom.hpp"
#include "kalvexcore-ai-agent/services/extension_agents.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"

namespace {

using namespace agent_test;
using namespace kalvexcore_ai_agent;
using registry::UnavailableReason;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentMetadata;
using kalvex::api::AgentSource;
using kalvex::db::AgentMetadataRow;
namespace asio = boost::asio;

AgentMetadataRow row(std::string id, std::string type = "acp", std::string source = "custom") {
  AgentMetadataRow r;
  r.id = id;
  r.name = id + "-name";
  r.agent_type = std::move(type);
  r.agent_source = std::move(source);
  return r;
}

// PATH for one test: a directory of its own with fake programs in it.
class FakePath {
 public:
  FakePath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") { ::setenv("PATH", dir_.path().c_str(), 1); }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }
  fs::path add(const std::string& name, const std::string& body) {
    const auto p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
};

std::size_t count(const LogCapture& log, std::string_view message) { return log.with_message(message).size(); }

// ---- row decoding

TEST(AgentRowDecoding, UnknownTypeOrSourceDropsTheRowSilently) {
  LogCapture log;
  EXPECT_FALSE(registry::decode_row(row("a", "Codex"), false));
  EXPECT_FALSE(registry::decode_row(row("b", "acp", "plugin"), false));
  EXPECT_TRUE(log.messages_of("kalvexcore_ai_agent::registry").empty());
}

TEST(AgentRowDecoding, DamagedColumnsCostOnlyThemselves) {
  LogCapture log;
  auto r = row("a");
  r.args = "";
  r.available_modes = "null";
  r.available_models = "{";
  r.behavior_policy = R"({"supports_team":true,"supports_team":false})";
  auto d = registry::decode_row(r, false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->first.args.empty());
  ASSERT_TRUE(d->first.handshake.available_modes);
  EXPECT_TRUE(d->first.handshake.available_modes->is_null());
  EXPECT_FALSE(d->first.handshake.available_models);
  EXPECT_EQ(d->first.behavior_policy, kalvex::api::BehaviorPolicy{});
  EXPECT_EQ(count(log, "agent_metadata: failed to decode JSON column"), 2u);
  EXPECT_EQ(count(log, "agent_metadata: failed to parse JSON"), 1u);

  LogCapture quiet;
  auto plain = registry::decode_row(row("b"), false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->first.args.empty());
  EXPECT_TRUE(quiet.events().empty());
}

TEST(AgentRowDecoding, TeamOverrideWinsOverSupportsTeam) {
  auto r = row("a");
  r.behavior_policy = R"({"supports_team":true})";
  EXPECT_TRUE(registry::decode_row(r, false)->first.team_capable);
  r.behavior_policy = R"({"supports_team":true,"team_capable_override":false})";
  EXPECT_FALSE(registry::decode_row(r, false)->first.team_capable);
}

TEST(AgentRowDecoding, Overrides) {
  auto custom = row("c");
  custom.command = "claude";
  custom.command_override = "  /opt/bin/claude  ";
  auto d = registry::decode_row(custom, false);
  EXPECT_EQ(d->first.command, "/opt/bin/claude");
  EXPECT_TRUE(d->first.has_command_override);
  custom.command_override = "   ";
  d = registry::decode_row(custom, false);
  EXPECT_EQ(d->first.command, "claude");
  EXPECT_FALSE(d->first.has_command_override);

  // One blocked key: logged, not counted, not appended.
  LogCapture log;
  custom.env = R"([{"name":"OWN","value":"1"}])";
  custom.env_override = R"([{"name":"path","value":"/x"},{"name":"TOKEN","value":"t"}])";
  d = registry::decode_row(custom, false);
  EXPECT_EQ(count(log, "env override: blocked key skipped"), 1u);
  EXPECT_EQ(d->first.env_override_key_count, 1u);
  ASSERT_EQ(d->first.env.size(), 2u);
  EXPECT_EQ(d->first.env.back().name, "TOKEN");

  custom.env_override = "not json";
  d = registry::decode_row(custom, false);
  EXPECT_EQ(d->first.env_override_key_count, 0u);
  EXPECT_EQ(d->first.env.size(), 1u);
}

TEST(AgentRowDecoding, TheInternalEngineRowTakesNoOverrides) {
  LogCapture log;
  auto r = row("k", "kalvexng", "internal");
  r.command = "kalvex";
  r.command_override = "/bin/other";
  r.env_override = R"([{"name":"A","value":"1"}])";
  auto d = registry::decode_row(r, true);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->first.command);
  EXPECT_FALSE(d->first.has_command_override);
  EXPECT_EQ(d->first.env_override_key_count, 0u);
  EXPECT_TRUE(d->first.env.empty());
  EXPECT_EQ(count(log, "Ignoring command override for internal Kalvex CLI agent"), 1u);
  EXPECT_EQ(count(log, "Ignoring environment overrides for internal Kalvex CLI agent"), 1u);
  // Enabled, no command: available although the probe says NoCommand.
  EXPECT_TRUE(d->first.available);
  EXPECT_FALSE(d->second);

  LogCapture second;
  r.env_override = "[]";
  registry::decode_row(r, false);
  EXPECT_EQ(count(second, "Ignoring environment overrides for internal Kalvex CLI agent"), 0u);
  EXPECT_EQ(count(second, "Ignoring command override for internal Kalvex CLI agent"), 1u);
}

TEST(AgentRowDecoding, WithoutProbingTheStoredSnapshotDecides) {
  struct Case {
    std::string what;
    AgentMetadataRow row;
    bool available;
    std::optional<UnavailableReason> reason;
  };
  auto with = [](AgentMetadataRow r, auto change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"disabled", with(row("a"), [](auto& r) { r.enabled = false; r.last_check_status = "online"; }), false,
       UnavailableReason::disabled()},
      {"primary_missing without binary", with(row("a"), [](auto& r) { r.last_check_error_code = "primary_missing"; }),
       false, std::nullopt},
      {"primary_missing with binary",
       with(row("a"), [](auto& r) { r.last_check_error_code = "primary_missing"; r.agent_source_info = R"({"binary_name":"gem"})"; }),
       false, UnavailableReason::primary_missing("gem")},
      {"command_not_found", with(row("a"), [](auto& r) { r.last_check_error_code = "command_not_found"; }), false,
       UnavailableReason::command_missing("command")},
      {"managed runtime", with(row("a"), [](auto& r) { r.last_check_error_code = "managed_runtime_unavailable"; r.backend = "qwen"; }),
       false, UnavailableReason::managed_runtime_unavailable("qwen", "managed runtime was unavailable during the last health check")},
      {"auth_required", with(row("a"), [](auto& r) { r.last_check_error_code = "auth_required"; }), true, std::nullopt},
      {"checked without code", with(row("a"), [](auto& r) { r.last_failure_at = 5; }), true, std::nullopt},
      {"latency alone", with(row("a"), [](auto& r) { r.last_check_latency_ms = 5; }), false, UnavailableReason::no_command()},
      {"builtin codex never checked", with(row("a", "acp", "builtin"), [](auto& r) { r.backend = "codex"; }), false,
       std::nullopt},
      {"custom command never checked", with(row("a"), [](auto& r) { r.command = "x"; }), false, std::nullopt},
      {"internal without command", row("a", "kalvexng", "internal"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = registry::decode_row(c.row, false);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->first.available, c.available) << c.what;
    EXPECT_EQ(d->second, c.reason) << c.what;
    EXPECT_FALSE(d->first.resolved_command) << c.what;
  }
}

TEST(AgentRowDecoding, InternalRowTestIgnoresCase) {
  EXPECT_TRUE(registry::is_internal_kalvex_cli_row(row("a", "KalvexNG", "INTERNAL")));
  EXPECT_FALSE(registry::is_internal_kalvex_cli_row(row("a", "kalvexng", "builtin")));
}

// ---- probes

TEST(AgentProbe, ReasonsByKindOfAgent) {
  FakePath path;
  const auto tool = path.add("tool", "exit 0");
  path.add("bridge", "exit 0");
  auto entry = [](AgentSource source, std::optional<std::string> backend, std::optional<std::string> command) {
    AgentMetadata e;
    e.id = "x";
    e.enabled = true;
    e.agent_source = source;
    e.backend = std::move(backend);
    e.command = std::move(command);
    return e;
  };
  using Out = std::pair<std::optional<std::string>, std::optional<UnavailableReason>>;
  auto disabled = entry(AgentSource::Custom, std::nullopt, "tool");
  disabled.enabled = false;
  EXPECT_EQ(registry::probe_with_reason(disabled), (Out{std::nullopt, UnavailableReason::disabled()}));
  EXPECT_EQ(registry::probe_with_reason(entry(AgentSource::Builtin, "codex", std::nullopt)),
            (Out{std::nullopt, UnavailableReason::primary_missing("codex")}));
  auto overridden = entry(AgentSource::Builtin, "codex", tool.string());
  overridden.has_command_override = true;
  overridden.agent_source_info.binary_name = "codex";
  EXPECT_EQ(registry::probe_with_reason(overridden), (Out{tool.string(), std::nullopt}));
  EXPECT_EQ(registry::probe_with_reason(entry(AgentSource::Custom, std::nullopt, "")),
            (Out{std::nullopt, UnavailableReason::no_command()}));
  auto same_bridge = entry(AgentSource::Custom, std::nullopt, "missing");
  same_bridge.agent_source_info.bridge_binary = "missing";
  EXPECT_EQ(registry::probe_with_reason(same_bridge), (Out{std::nullopt, UnavailableReason::command_missing("missing")}));
  auto bridge_gone = entry(AgentSource::Custom, std::nullopt, "tool");
  bridge_gone.agent_source_info.bridge_binary = "gone";
  EXPECT_EQ(registry::probe_with_reason(bridge_gone), (Out{std::nullopt, UnavailableReason::bridge_missing("gone")}));
  auto extension = entry(AgentSource::Extension, std::nullopt, "tool");
  extension.agent_source_info.binary_name = "gone";
  EXPECT_EQ(registry::probe_with_reason(extension), (Out{(path.dir() / "tool").string(), std::nullopt}));
  auto custom_primary = entry(AgentSource::Custom, std::nullopt, "tool");
  custom_primary.agent_source_info.binary_name = "gone";
  EXPECT_EQ(registry::probe_with_reason(custom_primary), (Out{std::nullopt, UnavailableReason::primary_missing("gone")}));
  auto claude = entry(AgentSource::Builtin, "claude", std::nullopt);
  EXPECT_EQ(registry::probe_with_reason(claude), (Out{"claude-agent-acp", std::nullopt}));
  claude.agent_source_info.binary_name = "claude";
  EXPECT_EQ(registry::probe_with_reason(claude), (Out{std::nullopt, UnavailableReason::primary_missing("claude")}));
  EXPECT_EQ(registry::probe_command_candidate("./no/such/tool"), std::nullopt);
}

TEST(AgentProbe, SmallHelpers) {
  EXPECT_EQ(cli_probe::first_nonempty_line("\n  \n  1.2.3  \r\nnext"), "1.2.3");
  EXPECT_EQ(cli_probe::first_nonempty_line(" \n\t\n"), std::nullopt);
  EXPECT_EQ(cli_probe::first_nonempty_line(std::string(600, 'x'))->size(), 500u);
  // Characters, not bytes, and bad bytes replaced.
  const auto cut = cli_probe::first_nonempty_line(std::string(600, '\xff'));
  EXPECT_EQ(*cut, kalvex::text::lossy_utf8(std::string(500, '\xff')));

  std::vector<std::string> ids;
  EXPECT_EQ(registry::unavailable_ids_text(ids), "");
  for (int i = 0; i < 12; ++i) ids.push_back("a" + std::to_string(i));
  EXPECT_EQ(registry::unavailable_ids_text(ids).find("more"), std::string::npos);
  ids.push_back("late");
  const auto text = registry::unavailable_ids_text(ids);
  EXPECT_TRUE(text.ends_with("a11, \u2026 (+1 more)")) << text;

  EXPECT_EQ(UnavailableReason::primary_unusable("x", "boom").to_string(), "primary binary `x` is not runnable: boom");
  EXPECT_EQ(UnavailableReason::managed_runtime_unavailable("node", "no").to_string(), "managed `node` unavailable: no");
  EXPECT_EQ(registry::guidance_for_snapshot_error_code("NO_PROVIDER"), "");
  EXPECT_NE(registry::guidance_for_snapshot_error_code("no_provider"), "");
}

TEST(AgentProbe, ExplicitArgumentsPinBuiltinNpxAgents) {
  AgentMetadata e;
  e.agent_source = AgentSource::Builtin;
  e.agent_source_info.bridge_binary = "npx";
  e.args = {"--acp"};
  EXPECT_EQ(services::availability::explicit_probe_args(e),
            std::unexpected(std::string("builtin npx agent has no backend")));
  e.backend = "no-such-backend";
  EXPECT_FALSE(services::availability::explicit_probe_args(e));
  e.agent_source = AgentSource::Custom;
  EXPECT_EQ(services::availability::explicit_probe_args(e), std::vector<std::string>{"--acp"});
}

// ---- engine homes and override keys

TEST(EngineHomes, VariablesByBackend) {
  TempDir root;
  auto names = [](const std::vector<kalvex::api::AgentEnvEntry>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) out.push_back(e.name + "=" + e.value);
    return out;
  };
  const auto home = root.path() / "h";
  std::vector<kalvex::api::AgentEnvEntry> env;
  registry::apply_engine_home_env("gemini", home, env);
  EXPECT_EQ(names(env), (std::vector<std::string>{"GEMINI_CLI_HOME=" + home.string(),
                                                  "GEMINI_CLI_TRUSTED_FOLDERS_PATH=" +
                                                      (home / ".gemini" / "trustedFolders.json").string(),
                                                  "HOME=" + home.string()}));
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(env.front().description, "Kalvex-managed engine home for gemini; isolated from the system CLI");

  env = {{"CODEX_HOME", "/mine", std::nullopt}};
  registry::apply_engine_home_env("codex", home, env);
  EXPECT_EQ(names(env), std::vector<std::string>{"CODEX_HOME=/mine"});
  EXPECT_TRUE(fs::is_directory(home));

  env.clear();
  registry::apply_engine_home_env("goose", root.path() / "g", env);
  registry::apply_engine_home_env("goose", root.path() / "g", env);
  EXPECT_EQ(names(env), (std::vector<std::string>{"XDG_CONFIG_HOME=" + (root.path() / "g" / "config").string(),
                                                  "XDG_DATA_HOME=" + (root.path() / "g" / "data").string()}));
  env.clear();
  registry::apply_engine_home_env("Claude", root.path() / "c", env);
  EXPECT_TRUE(env.empty());
  EXPECT_FALSE(fs::exists(root.path() / "c"));

  // A home that cannot be made is only logged; the variable still points at it.
  LogCapture log;
  std::ofstream(root.path() / "file") << "x";
  env.clear();
  registry::apply_engine_home_env("claude", root.path() / "file" / "claude", env);
  EXPECT_EQ(count(log, "failed to ensure managed engine home; the CLI may refuse to start"), 1u);
  EXPECT_EQ(env.size(), 1u);
}

TEST(EngineHomes, BlockedOverrideKeys) {
  for (std::string_view k : {"home", "Path", "kalvex_api_base_url", "KALVEX_", "xdg_data_home", "ACP_GLM_SESSION_DIR"})
    EXPECT_TRUE(registry::is_blocked_override_env_key(k)) << k;
  for (std::string_view k : {"KALVEX", "GEMINI_CLI_HOME", " HOME", "", "TOKEN"})
    EXPECT_FALSE(registry::is_blocked_override_env_key(k)) << k;
}

// ---- management rows

TEST(ManagementRows, StatusAndDiagnostics) {
  AgentMetadata e;
  e.id = "a";
  e.name = "Agent";
  e.enabled = true;
  e.available = true;
  e.agent_source = AgentSource::Internal;
  e.last_check_status = kalvex::api::AgentSnapshotCheckStatus::Offline;
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Online);
  e.command = "x";
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Offline);
  e.last_check_status.reset();
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Unchecked);
  e.available = false;
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Unchecked);
  e.last_check_latency_ms = 3;
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Unchecked);
  EXPECT_EQ(registry::management_status(e, true), AgentManagementStatus::Missing);
  e.last_check_error_code = "x";
  EXPECT_EQ(registry::management_status(e, false), AgentManagementStatus::Missing);

  using kalvex::json;
  AgentMetadata plain;
  plain.name = "Gem";
  // Missing with a reason and nothing stored: all from the reason.
  auto d = registry::derive_management_diagnostics(plain, AgentManagementStatus::Missing,
                                                   UnavailableReason::command_missing("gemini"));
  EXPECT_EQ(d.error_code, "command_missing");
  EXPECT_EQ(d.error_message, "spawn command `gemini` not on $PATH");
  EXPECT_EQ(d.guidance, "Install `gemini` and make sure it is available on PATH, then run Test Connection again.");
  EXPECT_EQ(d.error_details, (json{{"code", "command_missing"}, {"command", "gemini"}}));
  // Not missing: the reason is not shown.
  d = registry::derive_management_diagnostics(plain, AgentManagementStatus::Online, UnavailableReason::no_command());
  EXPECT_EQ(d, registry::ManagementDiagnostics{});
  // Stored values win, details follow the reason.
  auto stored = plain;
  stored.last_check_error_code = "session_send_failed";
  stored.last_check_error_message = "boom";
  d = registry::derive_management_diagnostics(stored, AgentManagementStatus::Missing, UnavailableReason::no_command());
  EXPECT_EQ(d.error_code, "session_send_failed");
  EXPECT_EQ(d.error_message, "boom");
  EXPECT_EQ(d.error_details, (json{{"code", "no_command"}}));
  EXPECT_EQ(d.guidance, "Configure a spawn command for this agent, then run Test Connection again.");
  // No reason: details by code.
  stored.last_check_error_code = "command_not_found";
  d = registry::derive_management_diagnostics(stored, AgentManagementStatus::Offline, std::nullopt);
  EXPECT_EQ(d.error_details, (json{{"code", "command_not_found"}, {"command", "command"}}));
  stored.last_check_error_code = "acp_init_failed";
  d = registry::derive_management_diagnostics(stored, AgentManagementStatus::Offline, std::nullopt);
  EXPECT_EQ(d.error_details, (json{{"code", "acp_init_failed"}, {"agent_name", "Gem"}, {"backend", nullptr}}));
  stored.last_check_error_code = "auth_required";
  d = registry::derive_management_diagnostics(stored, AgentManagementStatus::Offline, std::nullopt);
  EXPECT_EQ(d.error_details, (json{{"code", "auth_required"}}));
  EXPECT_EQ(d.guidance, std::string(registry::guidance_for_snapshot_error_code("auth_required")));
  stored.last_check_error_code = "other";
  EXPECT_FALSE(registry::derive_management_diagnostics(stored, AgentManagementStatus::Offline, std::nullopt).guidance);

  AgentMetadata claude;
  claude.backend = "claude";
  EXPECT_EQ(registry::resolve_model_selection_dto(claude), (json{{"urlStyle", "anthropic"}}));
  claude.model_selection = json(nullptr);
  EXPECT_EQ(registry::resolve_model_selection_dto(claude), json(nullptr));
  claude.backend = "codex";
  claude.model_selection.reset();
  EXPECT_FALSE(registry::resolve_model_selection_dto(claude));

  // The row never carries env, but counts override keys.
  e.env = {{"A", "1", std::nullopt}};
  e.env_override_key_count = 1;
  const auto text = kalvex::to_json_text(registry::build_management_row(e, std::nullopt));
  EXPECT_EQ(text.find("\"env\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"env_override_key_count\":1"), std::string::npos) << text;
}

// ---- the registry over a real database

std::string sqlite(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 -json '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

json one_row(const fs::path& db, const std::string& sql) {
  auto rows = json::parse(sqlite(db, sql));
  return rows.empty() ? json() : rows[0];
}

struct RegistryDb {
  TempDir dir;
  fs::path path = dir.path() / "kalvex-backend.db";
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(path, false).value();
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo = std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db);

  void exec(const std::string& sql) { sqlite(path, sql); }
  void insert(const std::string& id, const std::string& columns, const std::string& values) {
    exec("INSERT INTO agent_metadata (id, name, agent_type, agent_source" + (columns.empty() ? "" : ", " + columns) +
         ", created_at, updated_at) VALUES ('" + id + "', '" + id + "', " + values + ", 1, 1)");
  }
  services::availability::AgentAvailabilityService service(std::shared_ptr<registry::AgentRegistry> r) {
    services::availability::ProbeContext ctx;
    ctx.registry = std::move(r);
    ctx.providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
    ctx.data_dir = dir.path();
    return services::availability::AgentAvailabilityService(std::move(ctx));
  }
};

// The real repository, recording the order of catalogue writes.
class RecordingRepo final : public kalvex::db::IAgentMetadataRepository {
 public:
  explicit RecordingRepo(std::shared_ptr<kalvex::db::IAgentMetadataRepository> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> written;
  using Row = kalvex::db::AgentMetadataRow;
  Result<std::vector<Row>> list_all() override { return inner_->list_all(); }
  Result<std::optional<Row>> get(std::string id) override { return inner_->get(std::move(id)); }
  Result<std::optional<Row>> find_by_source_and_name(std::string s, std::string n) override {
    return inner_->find_by_source_and_name(std::move(s), std::move(n));
  }
  Result<std::vector<Row>> find_by_source_and_package(std::string s, std::string p) override {
    return inner_->find_by_source_and_package(std::move(s), std::move(p));
  }
  Result<std::uint64_t> delete_by_source_and_package(std::string s, std::string p) override {
    return inner_->delete_by_source_and_package(std::move(s), std::move(p));
  }
  Result<std::optional<Row>> find_builtin_by_backend(std::string b) override {
    return inner_->find_builtin_by_backend(std::move(b));
  }
  Result<Row> upsert(kalvex::db::UpsertAgentMetadataParams p) override { return inner_->upsert(std::move(p)); }
  Result<std::optional<Row>> apply_handshake(std::string id, kalvex::db::AgentHandshakeParams p) override {
    written.push_back(p.available_commands.is_set() ? p.available_commands.value() : std::string("-"));
    return inner_->apply_handshake(std::move(id), std::move(p));
  }
  Result<std::optional<Row>> update_availability_snapshot(std::string id,
                                                          kalvex::db::AgentAvailabilitySnapshotParams p) override {
    return inner_->update_availability_snapshot(std::move(id), std::move(p));
  }
  Result<void> update_agent_overrides(std::string id, std::optional<std::string> c, std::optional<std::string> e) override {
    return inner_->update_agent_overrides(std::move(id), std::move(c), std::move(e));
  }
  Result<bool> set_enabled(std::string id, bool enabled) override { return inner_->set_enabled(std::move(id), enabled); }
  Result<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }

 private:
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> inner_;
};

asio::awaitable<void> wait_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) co_await sleep_for(std::chrono::milliseconds(20));
}

TEST(AgentRegistryDb, SessionFeedbackStoresSnapshotColumns) {
  RegistryDb d;
  d.exec("DELETE FROM agent_metadata");
  d.insert("a", "last_success_at", "'acp', 'custom', 7");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(d.repo);
    EXPECT_TRUE(co_await reg->hydrate());
    auto port = d.service(reg);
    auto failed = co_await port.record_session_failure("a", "session_send_failed", "bad key \xff");
    EXPECT_TRUE(failed);
    auto r = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='a'");
    EXPECT_EQ(r["last_check_status"], "offline");
    EXPECT_EQ(r["last_check_kind"], "session");
    EXPECT_EQ(r["last_check_latency_ms"], 0);
    EXPECT_EQ(r["last_check_error_code"], "session_send_failed");
    EXPECT_EQ(r["last_check_error_message"], "bad key \xef\xbf\xbd");
    EXPECT_EQ(r["last_check_guidance"],
              "Fix the provider credentials or network issue that caused the last session failure, then start a new "
              "conversation.");
    EXPECT_EQ(r["last_success_at"], 7);
    const auto failure_at = r["last_failure_at"];
    EXPECT_EQ(failure_at, r["last_check_at"]);
    // The registry was reloaded with the stored check.
    EXPECT_EQ(reg->get("a")->last_check_error_code, "session_send_failed");

    EXPECT_TRUE(co_await port.record_session_success("a"));
    r = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='a'");
    EXPECT_EQ(r["last_check_status"], "online");
    EXPECT_TRUE(r["last_check_error_code"].is_null());
    EXPECT_TRUE(r["last_check_guidance"].is_null());
    EXPECT_EQ(r["last_failure_at"], failure_at);
    EXPECT_EQ(r["last_success_at"], r["last_check_at"]);

    EXPECT_TRUE(co_await port.record_session_failure("a", "strange_code", "m"));
    EXPECT_TRUE(one_row(d.path, "SELECT last_check_guidance FROM agent_metadata")["last_check_guidance"].is_null());

    auto missing = co_await port.record_session_success("nope");
    EXPECT_FALSE(missing);
    if (!missing) { EXPECT_EQ(missing.error().to_string(), "Not found: Agent 'nope' not found"); }
  }());
}

TEST(AgentRegistryDb, CatalogueWriteBackDropsTheOverflowAndKeepsOrder) {
  RegistryDb d;
  d.exec("DELETE FROM agent_metadata");
  d.insert("a", "", "'acp', 'custom'");
  LogCapture log;
  auto recording = std::make_shared<RecordingRepo>(d.repo);
  run(
      [&]() -> asio::awaitable<void> {
        auto reg = registry::AgentRegistry::create(recording);
        // Sent before the consumer runs: 256 wait in the queue, the 257th is
        // dropped.
        for (int i = 0; i < 257; ++i) {
          kalvex::api::AgentHandshake h;
          h.available_commands = json::array({i});
          reg->catalog_sender().send_partial("a", std::move(h));
        }
        kalvex::ShutdownSignal shutdown;
        reg->start_catalog_consumer(co_await asio::this_coro::executor, shutdown);
        co_await wait_until([&] {
          auto e = reg->get("a");
          return e && e->handshake.available_commands == json::array({255});
        });
        EXPECT_EQ(reg->get("a")->handshake.available_commands, json::array({255}));
        // The consumer ends with the run's shutdown.
        shutdown.trigger();
      }(),
      std::chrono::seconds(60), 1);
  EXPECT_EQ(count(log, "Catalog sync channel full; dropping handshake update"), 1u);
  std::vector<std::string> in_order;
  for (int i = 0; i < 256; ++i) in_order.push_back("[" + std::to_string(i) + "]");
  EXPECT_EQ(recording->written, in_order);
  EXPECT_EQ(one_row(d.path, "SELECT available_commands FROM agent_metadata")["available_commands"], "[255]");
}

TEST(AgentRegistryDb, CatalogueWriteBackKeepsProbeAndGatewayModes) {
  RegistryDb d;
  d.exec("DELETE FROM agent_metadata");
  // Unavailable with a cached reason, though its stored code alone would be
  // read as available.
  d.insert("gone", "command, last_check_error_code", "'acp', 'custom', 'no-such-cmd-xyz', 'auth_required'");
  d.insert("claw", "backend, command", "'acp', 'custom', 'openclaw', 'sh'");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(d.repo);
    EXPECT_TRUE(co_await reg->hydrate());
    // Added after hydrate: its availability comes from the stored snapshot.
    d.insert("late", "backend, command", "'acp', 'custom', 'openclaw', 'sh'");
    kalvex::api::AgentHandshake modes;
    modes.available_modes = json{{"current_mode_id", "a"}, {"available_modes", json::array({"a"})}};
    EXPECT_TRUE(co_await reg->apply_handshake_inner("gone", modes));
    EXPECT_TRUE(co_await reg->apply_handshake_inner("claw", modes));
    EXPECT_TRUE(co_await reg->apply_handshake_inner("late", modes));
    EXPECT_TRUE(co_await reg->apply_handshake_inner("no-row", modes));

    auto gone = reg->get("gone");
    EXPECT_FALSE(gone->available);
    EXPECT_EQ(reg->unavailable_reason("gone"), UnavailableReason::command_missing("no-such-cmd-xyz"));
    EXPECT_EQ(reg->get("claw")->handshake.available_modes,
              (json{{"available_modes", json::array()}, {"current_mode_id", ""}}));
    EXPECT_TRUE(reg->get("claw")->available);
    EXPECT_EQ(reg->get("late")->handshake.available_modes, modes.available_modes);
    EXPECT_FALSE(reg->get("no-row"));
  }());
  EXPECT_EQ(one_row(d.path, "SELECT available_modes FROM agent_metadata WHERE id='claw'")["available_modes"],
            R"({"available_modes":[],"current_mode_id":""})");
}

TEST(AgentRegistryDb, ReloadRemovesGoneAndUndecodableRows) {
  RegistryDb d;
  d.exec("DELETE FROM agent_metadata");
  d.insert("a", "command", "'acp', 'custom', 'no-such-cmd-xyz'");
  d.insert("b", "command", "'acp', 'custom', 'no-such-cmd-xyz'");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(d.repo);
    EXPECT_TRUE(co_await reg->hydrate());
    EXPECT_TRUE(reg->unavailable_reason("a"));
    d.exec("DELETE FROM agent_metadata WHERE id='a'");
    d.exec("UPDATE agent_metadata SET agent_type='Codex' WHERE id='b'");
    auto a = co_await reg->reload_one("a");
    auto b = co_await reg->reload_one("b");
    EXPECT_TRUE(a && !*a);
    EXPECT_TRUE(b && !*b);
    EXPECT_FALSE(reg->get("a"));
    EXPECT_FALSE(reg->unavailable_reason("a"));
    EXPECT_FALSE(reg->get("b"));
    // Turning available drops the cached reason.
    d.insert("c", "command", "'acp', 'custom', 'no-such-cmd-xyz'");
    co_await reg->reload_one("c");
    EXPECT_TRUE(reg->unavailable_reason("c"));
    d.exec("UPDATE agent_metadata SET command='sh' WHERE id='c'");
    auto c = co_await reg->reload_one("c");
    EXPECT_TRUE(c && *c && (*c)->available);
    EXPECT_FALSE(reg->unavailable_reason("c"));
  }());
}

TEST(AgentRegistryDb, ADatabaseFailureLeavesTheRegistryAsItWas) {
  RegistryDb d;
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(d.repo);
    EXPECT_TRUE(co_await reg->hydrate());
    const auto before = reg->list_all_including_hidden().size();
    EXPECT_EQ(before, 3u);
    d.exec("ALTER TABLE agent_metadata RENAME TO moved");
    auto again = co_await reg->hydrate();
    EXPECT_FALSE(again);
    if (!again) { EXPECT_TRUE(again.error().to_string().starts_with("Internal error: load agent_metadata: ")); }
    EXPECT_EQ(reg->list_all_including_hidden().size(), before);
  }());
}

// ---- custom agents

TEST(CustomAgentRow, ValidationAndTheStoredRow) {
  using kalvex::api::CustomAgentUpsertRequest;
  struct Case {
    std::string name, command, error;
  };
  for (const auto& c : std::vector<Case>{{"   ", "x", "name must not be empty"},
                                         {"", "", "name must not be empty"},
                                         {"a", " \t", "command must not be empty"},
                                         {" a ", " x ", ""}}) {
    auto r = services::custom::validate_upsert(CustomAgentUpsertRequest{c.name, c.command, {}, {}, {}, {}});
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.name << "|" << c.command;
  }
  for (const auto& [command, binary] : std::vector<std::pair<std::string, std::string>>{
           {"  /opt/bin/agent --acp", "/opt/bin/agent"}, {"agent", "agent"}, {"a\tb", "a"}, {"   ", "   "}})
    EXPECT_EQ(services::custom::binary_name_of(command), binary) << command;

  CustomAgentUpsertRequest req{" n ", " cmd  -x ", std::nullopt, {}, {{"A", "1", std::nullopt}, {"A", "2", "d"}}, {}};
  auto row = services::custom::custom_row_params("abcd1234", req, false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "n");
  EXPECT_EQ(row->command, "cmd  -x");
  EXPECT_EQ(row->agent_source_info, R"({"binary_name":"cmd"})");
  EXPECT_EQ(row->args, "[]");
  EXPECT_EQ(row->env, R"([{"name":"A","value":"1"},{"name":"A","value":"2","description":"d"}])");
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->sort_order, 1500);
  EXPECT_FALSE(row->behavior_policy || row->native_skills_dirs || row->yolo_id || row->description);
}

// ---- extension agents

class ExtensionFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "node_modules" / ".bin");
    fs::create_directories(root / "a-dir");
    fs::create_directories(outside_dir);
    file(root / "bin" / "agent.js");
    file(root / "node_modules" / ".bin" / "tool");
    file(outside_dir / "evil");
    fs::create_symlink(outside_dir / "evil", root / "node_modules" / ".bin" / "linked");
    fs::create_symlink(outside_dir, root / "escape");
  }
  static void file(const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  static kalvex::api::ExtAcpAdapter adapter(std::optional<std::string> cli, std::optional<std::string> fallback = {},
                                            bool host = false) {
    kalvex::api::ExtAcpAdapter a;
    a.id = "coder";
    a.name = "Coder";
    a.cli_command = std::move(cli);
    a.default_cli_path = std::move(fallback);
    if (host) a.cli_host_path = true;
    return a;
  }
  TempDir dir;
  fs::path root = dir.path() / "ext";
  fs::path outside_dir = dir.path() / "outside";
};

TEST_F(ExtensionFolder, ResolveCliPath) {
  FakePath path;
  const auto host_tool = path.add("hosttool", "exit 0");
  path.add("tool", "exit 0");
  struct Case {
    std::optional<std::string> cli, fallback;
    bool host;
    std::optional<fs::path> expected;
    bool escapes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bin/agent.js", false, root / "bin/agent.js", false},
      {"tool", std::nullopt, false, root / "node_modules/.bin/tool", false},  // never PATH without the flag
      {"hosttool", std::nullopt, false, std::nullopt, false},
      {"hosttool", std::nullopt, true, host_tool, false},
      {"tool2", "bin/agent.js", true, root / "bin/agent.js", false},
      {"   ", "bin/agent.js", false, root / "bin/agent.js", false},
      {"a-dir", "a-dir/", false, std::nullopt, false},
      {(outside_dir / "evil").string(), "bin/agent.js", false, root / "bin/agent.js", true},
      {(outside_dir / "evil").string(), std::nullopt, true, outside_dir / "evil", false},
      {"../outside/evil", std::nullopt, false, std::nullopt, true},
      {"bin/../../outside/evil", std::nullopt, false, std::nullopt, true},
      {"linked", std::nullopt, false, std::nullopt, true},
      {"escape/evil", std::nullopt, false, std::nullopt, true},
      {"bin/./agent.js", std::nullopt, false, root / "bin/./agent.js", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto got = services::extension_agents::resolve_cli_path(root, adapter(c.cli, c.fallback, c.host));
    EXPECT_EQ(got, c.expected) << c.cli.value_or("-") << " / " << c.fallback.value_or("-");
    EXPECT_EQ(count(log, "extension_agents: CLI path escapes extension root; rejecting"), c.escapes ? 1u : 0u)
        << c.cli.value_or("-");
  }
  // A root given with "..", or with a trailing separator, confines the same.
  EXPECT_EQ(services::extension_agents::resolve_cli_path(root / "bin" / "..", adapter("tool")),
            root / "bin" / ".." / "node_modules/.bin/tool");
  EXPECT_EQ(services::extension_agents::resolve_cli_path(fs::path(root.string() + "/"), adapter("../outside/evil")),
            std::nullopt);

  EXPECT_EQ(services::extension_agents::extension_agent_id("acme:x", "a b/c"), "ext:acme:x:a b/c");
  EXPECT_EQ(services::extension_agents::first_token("/x/y/agent.js"), "agent.js");
  EXPECT_EQ(services::extension_agents::first_token(""), "");
  EXPECT_EQ(services::extension_agents::first_token("/x/.."), "");
  EXPECT_EQ(services::extension_agents::first_token("/x/\xff" "a"), "\xef\xbf\xbd" "a");
}

TEST_F(ExtensionFolder, SyncAndRemoveOnARealDatabase) {
  RegistryDb d;
  auto full = adapter("tool");
  full.name = "  Coder  ";
  full.description = "writes code";
  full.avatar = "https://x/icon.svg";
  full.env = {{"B", "2"}, {"A", "1"}};
  full.acp_args = {"--acp"};
  full.skills_dirs = std::vector<std::string>{"skills"};
  full.models = {"m1", "m2"};
  full.modes = {{"ask", "Ask", std::nullopt}, {"yolo", "Yolo", "no questions"}};
  full.yolo_mode = kalvex::json("yolo");
  full.node_runtime = "22";
  auto missing = adapter("nothing-here");
  missing.id = "gone";
  auto plain = adapter(std::nullopt, "bin/agent.js");
  plain.id = "plain";
  plain.yolo_mode = kalvex::json::object({{"id", "x"}});
  auto resolved = [](std::vector<kalvex::api::ExtAcpAdapter> list) {
    std::vector<kalvex::api::ResolvedAcpAdapter> out;
    for (auto& a : list) {
      kalvex::api::ResolvedAcpAdapter r;
      static_cast<kalvex::api::ExtAcpAdapter&>(r) = std::move(a);
      r.extension_name = "acme";
      out.push_back(std::move(r));
    }
    return out;
  };
  LogCapture log;
  // Made outside the coroutine: g++ 12 cannot copy the key array into a frame.
  auto reg = registry::AgentRegistry::create(d.repo);
  auto service = services::agent::AgentService::create(
      reg, nullptr, std::make_shared<kalvex::db::SqliteProviderRepository>(d.db), {}, d.dir.path());
  const std::string acme = "acme";
  // Awaits only in the coroutines: g++ 12 trips over JSON lookups in a frame.
  auto sync = [&](std::vector<kalvex::api::ResolvedAcpAdapter> list) {
    return run([&]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return co_await service->sync_extension_agents(acme, root, std::move(list));
    }());
  };
  auto remove = [&] {
    return run([&]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return co_await service->remove_extension_agents(acme);
    }());
  };
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await reg->hydrate()); }());
  auto synced = sync(resolved({full, missing, plain}));
  EXPECT_TRUE(synced) << (synced ? "" : synced.error());
  EXPECT_TRUE(reg->get("ext:acme:coder"));
  EXPECT_TRUE(reg->get("ext:acme:plain"));
  EXPECT_FALSE(reg->get("ext:acme:gone"));
  EXPECT_EQ(count(log, "extension_agents: no packaged CLI resolved; skipping adapter"), 1u);
  EXPECT_EQ(count(log, "extension_agents: agent registered"), 2u);

  auto row = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='ext:acme:coder'");
  EXPECT_EQ(row["name"], "Coder");
  EXPECT_EQ(row["backend"], "coder");
  EXPECT_EQ(row["agent_source"], "extension");
  EXPECT_EQ(row["icon"], "https://x/icon.svg");
  EXPECT_EQ(row["command"], (root / "node_modules/.bin/tool").string());
  EXPECT_EQ(row["args"], R"(["--acp"])");
  EXPECT_EQ(row["env"], R"([{"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"KALVEX_AGENT_INSTALL_DIR","value":")" +
                            root.string() + R"("}])");
  EXPECT_EQ(row["agent_source_info"], R"({"binary_name":"tool","hub_package_id":"acme","node_runtime":"22"})");
  EXPECT_EQ(row["available_modes"],
            R"({"available_modes":[{"description":null,"id":"ask","name":"Ask"},)"
            R"({"description":"no questions","id":"yolo","name":"Yolo"}],"current_mode_id":"ask"})");
  EXPECT_EQ(row["available_models"], R"(["m1","m2"])");
  EXPECT_EQ(row["native_skills_dirs"], R"(["skills"])");
  EXPECT_EQ(row["yolo_id"], "yolo");
  EXPECT_EQ(row["sort_order"], 2000);
  auto plain_row = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='ext:acme:plain'");
  EXPECT_EQ(plain_row["env"], R"([{"name":"KALVEX_AGENT_INSTALL_DIR","value":")" + root.string() + R"("}])");
  EXPECT_TRUE(plain_row["yolo_id"].is_null());
  EXPECT_TRUE(plain_row["available_modes"].is_null());

  // The user switched it off and a handshake stored catalogues: the next
  // sync re-enables it and keeps what the adapter does not declare.
  d.exec("UPDATE agent_metadata SET enabled=0, config_options='[1]', available_commands='[2]', "
         "available_modes='[4]', available_models='[3]' WHERE id LIKE 'ext:acme:%'");
  const std::string coder_id = "ext:acme:coder";
  run([&]() -> asio::awaitable<void> { co_await reg->reload_one(coder_id); }());
  EXPECT_FALSE(reg->get(coder_id)->enabled);
  synced = sync(resolved({full, plain}));
  EXPECT_TRUE(synced);
  EXPECT_TRUE(reg->get(coder_id)->enabled);
  row = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='ext:acme:coder'");
  EXPECT_EQ(row["enabled"], 1);
  EXPECT_EQ(row["config_options"], "[1]");
  EXPECT_EQ(row["available_commands"], "[2]");
  EXPECT_EQ(row["available_models"], R"(["m1","m2"])");
  plain_row = one_row(d.path, "SELECT * FROM agent_metadata WHERE id='ext:acme:plain'");
  EXPECT_EQ(plain_row["available_modes"], "[4]");
  EXPECT_EQ(plain_row["available_models"], "[3]");
  EXPECT_EQ(one_row(d.path, "SELECT count(*) AS n FROM agent_metadata WHERE id LIKE 'ext:%'")["n"], 2);

  log.clear();
  EXPECT_TRUE(remove());
  EXPECT_FALSE(reg->get("ext:acme:coder"));
  EXPECT_FALSE(reg->get("ext:acme:plain"));
  EXPECT_EQ(one_row(d.path, "SELECT count(*) AS n FROM agent_metadata WHERE id LIKE 'ext:%'")["n"], 0);
  auto removed = log.find("extension_agents: agent rows removed");
  EXPECT_TRUE(removed && removed->fields["removed"] == 2);
  log.clear();
  EXPECT_TRUE(remove());
  EXPECT_EQ(count(log, "extension_agents: agent rows removed"), 0u);
}

}  // namespace
