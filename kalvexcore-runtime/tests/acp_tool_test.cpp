#include <sstream>

#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/doctor.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace acp = kalvexcore_runtime::acp_tool_runtime;
namespace mr = kalvexcore_runtime::managed_resources;
namespace managed = kalvexcore_runtime::node_runtime::managed;
namespace doctor = kalvexcore_runtime::doctor;
using kalvexcore_runtime::DoctorRow;
using kalvexcore_runtime::RuntimeFailureKind;
using kalvexcore_runtime::RuntimeStatusPhase;
using acp::ManagedAcpToolId;
using json = kalvex::json;

const std::string kKey(kalvexcore_runtime::platform::kKey);

TEST(AcpLayout, PlatformExecutablePaths) {
  EXPECT_EQ(*acp::platform_binary_relative_path(ManagedAcpToolId::CodexAcp, "darwin-x64"),
            "node_modules/@openai/codex-darwin-x64/vendor/x86_64-apple-darwin/bin/codex");
  EXPECT_EQ(*acp::platform_binary_relative_path(ManagedAcpToolId::ClaudeAgentAcp, "darwin-x64"),
            "node_modules/@anthropic-ai/claude-agent-sdk-darwin-x64/claude");
  EXPECT_EQ(*acp::platform_binary_relative_path(ManagedAcpToolId::CodexAcp, "win32-x64"),
            "node_modules/@openai/codex-win32-x64/vendor/x86_64-pc-windows-msvc/bin/codex.exe");
  EXPECT_EQ(*acp::platform_binary_relative_path(ManagedAcpToolId::ClaudeAgentAcp, "win32-x64"),
            "node_modules/@anthropic-ai/claude-agent-sdk-win32-x64/claude.exe");
  EXPECT_EQ(acp::platform_binary_relative_path(ManagedAcpToolId::CodexAcp, "aix-ppc").error(),
            "unsupported Codex ACP platform aix-ppc");
  EXPECT_TRUE(acp::platform_binary_relative_path(ManagedAcpToolId::ClaudeAgentAcp, "aix-ppc").has_value());
}

TEST(AcpFailures, Classification) {
  struct Case {
    std::string text;
    RuntimeFailureKind kind;
    std::optional<std::uint16_t> status;
  };
  for (const auto& c : std::vector<Case>{
           {"fetch returned Http 503 for x", RuntimeFailureKind::HttpStatus, 503},
           {"fetch returned HTTP 70000 for x", RuntimeFailureKind::Unknown, std::nullopt},
           {"download timed out", RuntimeFailureKind::Timeout, std::nullopt},
           {"bundled managed Codex ACP artifact missing under /r", RuntimeFailureKind::BundledResourceMissing, std::nullopt},
           {"bundled managed Claude ACP artifact failed validation under /r: x", RuntimeFailureKind::BundledResourceInvalid, std::nullopt},
           {"could not read /home/u/Downloads/x", RuntimeFailureKind::DownloadFailed, std::nullopt},
           {"validate managed Claude ACP dependency tree failed with exit code 1: x", RuntimeFailureKind::ValidationFailed, std::nullopt},
       }) {
    const auto [kind, status] = acp::classify_failure(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
  std::vector<acp::ManagedAcpToolProgress> events;
  acp::ManagedAcpToolProgressReporter rep = [&](acp::ManagedAcpToolProgress p) { events.push_back(p); };
  EXPECT_EQ(acp::report_failure("Fetch HTTP 404 x", &rep), "Fetch HTTP 404 x");
  EXPECT_EQ(events.at(0).message, "Fetch HTTP 404 x");
  EXPECT_EQ(events.at(0).status_code, 404);
  EXPECT_EQ(acp::report_failure("x", nullptr), "x");
}

TEST(AcpPackages, BinAndSmokeTargets) {
  const std::string pkg = "@agentclientprotocol/codex-acp";
  EXPECT_EQ(*acp::resolve_package_bin_entry(pkg, json("./cli.js")), "./cli.js");
  EXPECT_EQ(*acp::resolve_package_bin_entry(pkg, json{{pkg, ""}, {"codex-acp", "bin/short.js"}, {"aaa", "bin/other.js"}}),
            "bin/short.js");
  EXPECT_EQ(*acp::resolve_package_bin_entry(pkg, json{{"zzz", "z.js"}, {"bbb", "b.js"}, {"aaa", ""}}), "b.js");
  for (const json& bad : {json(), json(""), json{{"a", ""}}, json(3), json::array({"x"})}) {
    EXPECT_EQ(acp::resolve_package_bin_entry(pkg, bad).error(), "package " + pkg + " does not expose a usable bin entry");
  }
  const fs::path root = "/t";
  acp::InstalledPackageJson p{"pkg", json(), json{{".", {{"import", ""}, {"default", "lib/d.js"}}}}, json()};
  auto t = acp::resolve_package_smoke_target(root, p);
  EXPECT_EQ(t->kind, acp::PackageSmokeTarget::Kind::Module);
  EXPECT_EQ(t->file, "/t/node_modules/pkg/lib/d.js");
  p.exports = json{{".", json::array({"x"})}};
  p.bin = "bin/run.js";
  t = acp::resolve_package_smoke_target(root, p);
  EXPECT_EQ(t->kind, acp::PackageSmokeTarget::Kind::Bin);
  EXPECT_EQ(t->file, "/t/node_modules/pkg/bin/run.js");
  p.bin = json();
  p.main = "main.js";
  EXPECT_EQ(acp::resolve_package_smoke_target(root, p)->file, "/t/node_modules/pkg/main.js");
  p.main = json(4);
  EXPECT_EQ(acp::resolve_package_smoke_target(root, p).error(), "package pkg does not expose a usable smoke-test entry");
  EXPECT_EQ(acp::parse_installed_package_json(R"({"bin":"x"})").error(), "missing field `name`");
  EXPECT_EQ(acp::parse_installed_package_json(R"({"name":"n","main":3})")->name, "n");
  EXPECT_EQ(acp::run_failure_detail(" out \n", ""), "out");
  EXPECT_EQ(acp::run_failure_detail("", ""), "");
  EXPECT_EQ(acp::run_failure_detail("o", " e "), "e; stdout: o");
}

TEST(AcpFiles, ExactBytesOfWrittenFiles) {
  EXPECT_EQ(acp::serialize_local_manifest({"node_modules/a/cli.js", {"node_modules/.bin"}}),
            "{\n  \"entrypoint\": \"node_modules/a/cli.js\",\n  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}");
  TempDir dir;
  ASSERT_TRUE(acp::write_dev_package_json(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "package.json"), "{\n  \"name\": \"kalvexcore-managed-acp-dev\",\n  \"private\": true\n}");
  write_file(dir / "node_modules/@agentclientprotocol/codex-acp/package.json", R"({"name":"x","bin":"./cli.js"})");
  auto m = acp::build_local_artifact_manifest(ManagedAcpToolId::CodexAcp, dir.path());
  EXPECT_EQ(m->entrypoint, "node_modules/@agentclientprotocol/codex-acp/./cli.js");
  EXPECT_EQ(m->path_entries, std::vector<std::string>{"node_modules/.bin"});
  const auto a = acp::bundle_prepare_staging_root(ManagedAcpToolId::CodexAcp, {kKey, "", ""}, "/o");
  const auto b = acp::bundle_prepare_staging_root(ManagedAcpToolId::CodexAcp, {kKey, "", ""}, "/o");
  EXPECT_EQ(a.parent_path(), "/o/.staging");
  const auto prefix = "codex-acp-1.1.2-" + kKey + "-";
  EXPECT_EQ(a.filename().string().rfind(prefix, 0), 0u);
  EXPECT_NE(a, b);
}

TEST(AcpCommand, PathEntriesGoFirst) {
  kalvexcore_runtime::node_runtime::ResolvedNodeRuntime rt;
  rt.node = "/n/bin/node";
  rt.env = {{"npm_config_cache", "/c"}, {"PATH", "/n/bin:/usr/bin"}, {"npm_config_prefix", "/p"}};
  acp::ResolvedManagedAcpTool tool;
  tool.entrypoint = "/t/entry.js";
  tool.path_entries = {"/t/a", "/t/b"};
  auto cmd = tool.command(rt);
  EXPECT_EQ(cmd.program, "/n/bin/node");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"/t/entry.js"});
  EXPECT_EQ(cmd.env, (kalvexcore_runtime::EnvList{{"npm_config_cache", "/c"}, {"PATH", "/t/a:/t/b:/n/bin:/usr/bin"}, {"npm_config_prefix", "/p"}}));
  tool.path_entries.clear();
  EXPECT_EQ(tool.command(rt).env, rt.env);
  rt.env.clear();
  tool.path_entries = {"/t/a"};
  ScopedEnv path("PATH", "/usr/bin");
  EXPECT_EQ(tool.command(rt).env, (kalvexcore_runtime::EnvList{{"PATH", "/t/a:/usr/bin"}}));
  acp::ResolvedManagedAcpTool other;
  other.id = ManagedAcpToolId::ClaudeAgentAcp;
  EXPECT_EQ(acp::managed_acp_tool_contract_for_export(ManagedAcpToolId::CodexAcp, "/o", other).error(),
            "resolved managed ACP tool id ClaudeAgentAcp does not match requested CodexAcp");
}

// Writes a prepared-looking tool root.
void make_tool_root(const fs::path& root, ManagedAcpToolId id, bool with_binary = true) {
  const std::string entry = "node_modules/" + std::string(acp::package_name(id)) + "/dist/index.js";
  write_file(root / entry, "");
  write_file(root / "package.json", "{}");
  write_file(root / "package-lock.json", "{}");
  if (with_binary) write_file(root / *acp::platform_binary_relative_path(id, kKey), "");
  fs::create_directories(root / "node_modules/.bin");
  write_file(root / "manifest.json", acp::serialize_local_manifest({entry, {"node_modules/.bin", "missing/dir"}}));
}

class AcpToolTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    kalvexcore_runtime::cache::init(dir_ / "data");
  }
  fs::path root(ManagedAcpToolId id) const { return *acp::tool_root(id, *acp::platform_spec()); }
  std::vector<RuntimeStatusPhase> phases() const {
    std::vector<RuntimeStatusPhase> out;
    for (const auto& e : events_) out.push_back(e.phase);
    return out;
  }
  TempDir dir_;
  std::vector<acp::ManagedAcpToolProgress> events_;
  acp::ManagedAcpToolProgressReporter reporter_ = [this](acp::ManagedAcpToolProgress p) { events_.push_back(std::move(p)); };
};

TEST_F(AcpToolTest, ValidationOfToolRoots) {
  const auto r = root(ManagedAcpToolId::ClaudeAgentAcp);
  EXPECT_EQ(r, dir_ / ("data/runtime/managed-tools/acp/claude-agent-acp/0.58.1/" + kKey));
  make_tool_root(r, ManagedAcpToolId::ClaudeAgentAcp);
  auto tool = acp::validate_tool_root(ManagedAcpToolId::ClaudeAgentAcp, r, &reporter_);
  ASSERT_TRUE(tool.has_value()) << tool.error().message;
  EXPECT_EQ(tool->path_entries, std::vector<fs::path>{r / "node_modules/.bin"});
  EXPECT_EQ(events_.back().message, "managed Claude ACP artifact is ready");

  fs::remove(r / *acp::platform_binary_relative_path(ManagedAcpToolId::ClaudeAgentAcp, kKey));
  EXPECT_EQ(acp::validate_tool_root(ManagedAcpToolId::ClaudeAgentAcp, r, nullptr).error().message,
            "expected managed Claude ACP platform binary missing: " +
                (r / *acp::platform_binary_relative_path(ManagedAcpToolId::ClaudeAgentAcp, kKey)).string());
  write_file(r / "manifest.json", R"({"entrypoint":"node_modules"})");
  EXPECT_EQ(acp::validate_tool_root(ManagedAcpToolId::ClaudeAgentAcp, r, nullptr).error().message,
            "managed ACP entrypoint missing: " + (r / "node_modules").string());
  write_file(r / "manifest.json", R"({"path_entries":[]})");
  EXPECT_EQ(acp::validate_tool_root(ManagedAcpToolId::ClaudeAgentAcp, r, nullptr).error().message,
            "parse local ACP manifest failed for " + (r / "manifest.json").string() + ": missing field `entrypoint`");
}

TEST_F(AcpToolTest, FastPathTakesAValidRootWithoutPreparing) {
  make_tool_root(root(ManagedAcpToolId::CodexAcp), ManagedAcpToolId::CodexAcp);
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::CodexAcp, &reporter_));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(phases(), (std::vector<RuntimeStatusPhase>{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
}

TEST_F(AcpToolTest, BundledModeActivatesOrFailsWithTheBundledKinds) {
  const auto res = dir_ / "res";
  ScopedEnv env("KALVEX_BUNDLED_MANAGED_RESOURCES", res.string());
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  const auto src = res / ("acp/codex-acp/1.1.2/" + kKey);
  make_tool_root(src, ManagedAcpToolId::CodexAcp);
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::CodexAcp, &reporter_));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(phases(), (std::vector<RuntimeStatusPhase>{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Validating,
                                                        RuntimeStatusPhase::Extracting, RuntimeStatusPhase::Validating,
                                                        RuntimeStatusPhase::Ready}));
  EXPECT_EQ(t->root, root(ManagedAcpToolId::CodexAcp));
  EXPECT_EQ(doctor::row_line(acp::doctor_row(ManagedAcpToolId::CodexAcp)),
            "    codex-acp        managed    " + (root(ManagedAcpToolId::CodexAcp) / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string());
  EXPECT_EQ(acp::doctor_row(ManagedAcpToolId::ClaudeAgentAcp).status, "managed");

  // The claude tool is not in the bundle: missing, reported once, no npm.
  events_.clear();
  auto missing = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::ClaudeAgentAcp, &reporter_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "bundled managed Claude ACP artifact missing under " +
                                         (res / ("acp/claude-agent-acp/0.58.1/" + kKey)).string());
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::BundledResourceMissing);

  // A bundled copy whose entry file is missing is copied, fails and is removed.
  const auto bad = res / ("acp/claude-agent-acp/0.58.1/" + kKey);
  make_tool_root(bad, ManagedAcpToolId::ClaudeAgentAcp, /*with_binary=*/false);
  events_.clear();
  auto invalid = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::ClaudeAgentAcp, &reporter_));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message.rfind("bundled managed Claude ACP artifact failed validation under " + bad.string(), 0), 0u);
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::BundledResourceInvalid);
  EXPECT_FALSE(fs::exists(root(ManagedAcpToolId::ClaudeAgentAcp)));
  EXPECT_EQ(acp::doctor_row(ManagedAcpToolId::ClaudeAgentAcp), (DoctorRow{"claude-agent-acp", "local", bad.string()}));
}

// A managed Node.js whose npm "installs" a claude bridge without a network:
// enough to run the whole preparation, including both rounds of checks.
void make_npm_faking_runtime(const fs::path& install_dir, const std::string& ls_on_target) {
  const std::string pkg = "node_modules/@agentclientprotocol/claude-agent-acp";
  const std::string bin = "node_modules/@anthropic-ai/claude-agent-sdk-" + kKey;
  make_fake_node_root(install_dir, "v24.20.0",
                      "case \"$1\" in\n"
                      "install) echo '{\"lockfileVersion\":3}' > package-lock.json ;;\n"
                      "ci) mkdir -p " + pkg + "/dist " + bin + " node_modules/.bin && "
                      "echo '{\"name\":\"@agentclientprotocol/claude-agent-acp\",\"bin\":{\"claude-agent-acp\":\"dist/index.js\"}}' > " + pkg + "/package.json && "
                      "touch " + pkg + "/dist/index.js " + bin + "/claude ;;\n"
                      "ls) case \"$PWD\" in */.staging/*) exit 0 ;; *) " + ls_on_target + " ;; esac ;;\n"
                      "esac");
}

TEST_F(AcpToolTest, PreparationPlacesTheToolAndRemovesStaging) {
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
  make_npm_faking_runtime(dir_ / ("data/runtime/node/" + managed::platform_spec()->directory_name()), "exit 0");
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::ClaudeAgentAcp, &reporter_));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(phases(), (std::vector<RuntimeStatusPhase>{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Validating,
                                                        RuntimeStatusPhase::Extracting, RuntimeStatusPhase::Validating,
                                                        RuntimeStatusPhase::Ready}));
  const auto r = root(ManagedAcpToolId::ClaudeAgentAcp);
  EXPECT_EQ(read_file(r / "manifest.json"),
            acp::serialize_local_manifest({"node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", {"node_modules/.bin"}}));
  EXPECT_TRUE(fs::exists(r / "package-lock.json"));
  EXPECT_TRUE(fs::is_empty(dir_ / "data/runtime/managed-tools/acp/.staging"));
}

TEST_F(AcpToolTest, AToolThatFailedItsChecksIsNeverAccepted) {
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
  make_npm_faking_runtime(dir_ / ("data/runtime/node/" + managed::platform_spec()->directory_name()),
                          "echo 'missing: zod' >&2; echo 'tree' ; exit 1");
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::ClaudeAgentAcp, &reporter_));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message,
            "validate managed Claude ACP dependency tree failed with exit code 1: missing: zod; stdout: tree");
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::ValidationFailed);
  // The copy that failed in place is gone, so the next fast path cannot take it.
  EXPECT_FALSE(fs::exists(root(ManagedAcpToolId::ClaudeAgentAcp)));
  EXPECT_FALSE(acp::validate_tool_root(ManagedAcpToolId::ClaudeAgentAcp, root(ManagedAcpToolId::ClaudeAgentAcp), nullptr));
}

TEST_F(AcpToolTest, NpmOutputWithIllFormedBytesIsDecodedLossily) {
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
  make_fake_node_root(dir_ / ("data/runtime/node/" + managed::platform_spec()->directory_name()), "v24.20.0",
                      R"(printf 'bad \342\202A \355\240\200' >&2; printf 'out \360\237\230'; exit 1)");
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::CodexAcp, &reporter_));
  ASSERT_FALSE(t.has_value());
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(t.error().message, "generate managed ACP local lockfile failed with exit code 1: bad " + r + "A " + r + r +
                                   r + "; stdout: out " + r);
}

TEST_F(AcpToolTest, NpmFailuresCarryTheRunLabelAndDetail) {
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
  make_fake_node_root(dir_ / ("data/runtime/node/" + managed::platform_spec()->directory_name()), "v24.20.0",
                      "echo 'npm error 404 Not Found'; exit 1");
  auto t = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(ManagedAcpToolId::CodexAcp, &reporter_));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "generate managed ACP local lockfile failed with exit code 1: npm error 404 Not Found");
  EXPECT_TRUE(fs::is_empty(dir_ / "data/runtime/managed-tools/acp/.staging"));
  EXPECT_EQ(acp::doctor_row(ManagedAcpToolId::CodexAcp),
            (DoctorRow{"codex-acp", "managed", "not installed (expected under " + root(ManagedAcpToolId::CodexAcp).string() + ")"}));
}

TEST(Doctor, EnvironmentBlockAndAgentTable) {
  std::ostringstream env;
  doctor::print_environment_rows(env, "a:b:c", "data", {{"node", "managed", "m"}}, {{"codex-acp", "managed", "d"}});
  EXPECT_EQ(env.str(),
            "Kalvex backend doctor \u2014 agent CLI detection self-check\n"
            "  data-dir       : data\n"
            "  PATH segments  : 3\n"
            "  PATH length    : 5\n"
            "  node runtime   :\n"
            "    node             managed    m\n"
            "  managed acp    :\n"
            "    codex-acp        managed    d\n"
            "\n");
  std::ostringstream empty;
  doctor::print_environment_rows(empty, "", "d", {}, {});
  EXPECT_NE(empty.str().find("  PATH segments  : 1\n  PATH length    : 0\n\n"), std::string::npos);

  std::ostringstream table;
  const std::string long_id(40, 'x');
  doctor::print_snapshot(table, {{"claude", "claude", "Builtin", true, "/usr/bin/claude", std::nullopt},
                                 {long_id, std::nullopt, "Custom", false, std::nullopt, std::nullopt},
                                 {"gem", "gemini", "Builtin", false, std::nullopt,
                                  doctor::UnavailableReason{doctor::UnavailableReason::Kind::CliNotOnPath, "gemini", ""}}});
  const std::string t = table.str();
  EXPECT_EQ(t.rfind("Agents in catalog: 3  available: 1  unavailable: 2\n\nID", 0), 0u) << t;
  EXPECT_NE(t.find(std::string(110, '-') + "\n"), std::string::npos);
  EXPECT_NE(t.find("claude                           claude     Builtin        available  /usr/bin/claude\n"), std::string::npos) << t;
  EXPECT_NE(t.find(long_id + " -          Custom         missing    unavailable (no reason recorded \u2014 registry bug)\n"), std::string::npos) << t;
  EXPECT_NE(t.find("CLI `gemini` not on $PATH\n\nTip: rows marked `missing`"), std::string::npos) << t;
  std::ostringstream all_ok;
  doctor::print_snapshot(all_ok, {{"a", "b", "Internal", true, std::nullopt, std::nullopt}});
  const std::string ok = all_ok.str();
  EXPECT_EQ(ok.substr(ok.size() - 22), "available  <internal>\n");
  EXPECT_EQ(ok.find("Tip"), std::string::npos);
}

}  // namespace
