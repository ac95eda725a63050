#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace nr = kalvexcore_runtime::node_runtime;
namespace managed = kalvexcore_runtime::node_runtime::managed;
namespace mr = kalvexcore_runtime::managed_resources;
using kalvexcore_runtime::RuntimeFailureKind;
using kalvexcore_runtime::RuntimeStatusPhase;
using Kind = nr::RuntimeCommandProbe::Kind;

TEST(ProbeRuntimeCommand, Classifies) {
  struct Case {
    std::string text;
    Kind kind;
    std::string value;
  };
  for (const auto& c : std::vector<Case>{{" npm ", Kind::ManagedTool, "npm"},
                                         {"node", Kind::ManagedTool, "node"},
                                         {"NPM", Kind::PathLookup, "NPM"},
                                         {"./node", Kind::ExplicitPath, "./node"},
                                         {"/usr/local/bin/node", Kind::ExplicitPath, "/usr/local/bin/node"},
                                         {"a\\b", Kind::ExplicitPath, "a\\b"},
                                         {"", Kind::PathLookup, ""},
                                         {"claude", Kind::PathLookup, "claude"}}) {
    const auto p = nr::probe_runtime_command(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.text, c.value) << c.text;
  }
}

TEST(ParseVersionOutput, OneVersionOrAClearError) {
  EXPECT_EQ(nr::parse_version_output("v24.20.0\n", "node")->to_string(), "24.20.0");
  EXPECT_EQ(nr::parse_version_output("  24.20.0\r\n", "node")->to_string(), "24.20.0");
  EXPECT_EQ(nr::parse_version_output("npm notice\n10.9.0\n", "npm")->to_string(), "10.9.0");
  EXPECT_EQ(nr::parse_version_output("no version here\n", "npm").error().message,
            "npm returned non-semver version output 'no version here'");
  EXPECT_EQ(nr::parse_version_output("1.0.0\nv2.0.0\n", "npx").error().message,
            "npx returned ambiguous semver version output '1.0.0\nv2.0.0'");
}

TEST(Satisfies, RequirementsAsRanges) {
  nr::ResolvedNodeRuntime r;
  r.version = *kalvexcore_runtime::semver::parse("24.20.0");
  EXPECT_TRUE(*r.satisfies(">=18 <25"));
  EXPECT_FALSE(*r.satisfies("^22"));
  EXPECT_TRUE(*r.satisfies("24"));
  EXPECT_TRUE(*r.satisfies("~24.20"));
  EXPECT_TRUE(*r.satisfies("24.*"));
  EXPECT_FALSE(*r.satisfies("<24.20.0"));
  for (const char* bad : {">= 18", ">=18 || <10", "latest"}) {
    auto e = r.satisfies(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().rfind(std::string("invalid node runtime requirement '") + bad + "': ", 0), 0u) << e.error();
  }
  r.version = *kalvexcore_runtime::semver::parse("24.20.0-rc.1");
  EXPECT_FALSE(*r.satisfies(">=24"));
  EXPECT_TRUE(*r.satisfies(">=24.20.0-rc.0"));
}

TEST(ClassifyError, FirstMatchingRuleWins) {
  struct Case {
    std::string text;
    RuntimeFailureKind kind;
    std::optional<std::uint16_t> status;
  };
  for (const auto& c : std::vector<Case>{
           {"download archive returned HTTP 404 for http://x/a.tar.gz", RuntimeFailureKind::HttpStatus, 404},
           {"read archive body timed out after 30s for http://x", RuntimeFailureKind::Timeout, std::nullopt},
           {"download archive returned HTTP 99999 for u", RuntimeFailureKind::DownloadFailed, std::nullopt},
           {"managed node archive checksum mismatch for /a: expected x, got y", RuntimeFailureKind::ChecksumMismatch, std::nullopt},
           {"extract tar.gz failed: truncated", RuntimeFailureKind::DownloadFailed, std::nullopt},
           {"managed npm entrypoint missing under /r", RuntimeFailureKind::ValidationFailed, std::nullopt},
           {"bundled Node runtime missing under /r", RuntimeFailureKind::BundledResourceMissing, std::nullopt},
           {"bundled Node runtime failed validation under /r: boom", RuntimeFailureKind::BundledResourceInvalid, std::nullopt},
           {"unsupported platform", RuntimeFailureKind::UnsupportedPlatform, std::nullopt},
           {"https://example/x failed", RuntimeFailureKind::Unknown, std::nullopt},
       }) {
    const auto [kind, status] = managed::classify_error(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
  std::vector<nr::NodeRuntimeProgress> events;
  nr::NodeRuntimeProgressReporter rep = [&](nr::NodeRuntimeProgress p) { events.push_back(p); };
  auto e = managed::combined_retry_error({"checksum mismatch"}, {"read archive body timed out after 30s for u"}, &rep);
  EXPECT_EQ(e.message, "checksum mismatch; retry failed: read archive body timed out after 30s for u");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure_kind, RuntimeFailureKind::Timeout);
}

TEST(RuntimeFromRoot, BuildsTheIsolatedNpmEnvironment) {
  TempDir dir;
  const auto root = dir / "node";
  make_fake_node_root(root);
  fs::remove(root / "bin/npm");
  write_file(root / "lib/node_modules/npm/bin/npm-cli.js", "");
  ScopedEnv path("PATH", std::nullopt);
  auto r = managed::runtime_from_root(root, nr::NodeRuntimeSource::Managed);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->npm_program, root / "bin/node");
  EXPECT_EQ(r->npm_args, std::vector<std::string>{(root / "lib/node_modules/npm/bin/npm-cli.js").string()});
  EXPECT_EQ(r->npx_program, root / "bin/npx");
  const kalvexcore_runtime::EnvList want = {{"PATH", (root / "bin").string() + ":" + (root / "tools/global/bin").string()},
                                            {"npm_config_cache", (root / "cache").string()},
                                            {"npm_config_userconfig", (root / "blank_user_npmrc").string()},
                                            {"npm_config_globalconfig", (root / "blank_global_npmrc").string()},
                                            {"npm_config_prefix", (root / "tools/global").string()}};
  EXPECT_EQ(r->env, want);
  EXPECT_TRUE(fs::is_directory(root / "tools/global/bin"));
  EXPECT_EQ(read_file(root / "blank_user_npmrc"), "");
  EXPECT_EQ(r->version.to_string(), "0.0.0");

  fs::remove(root / "lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(managed::runtime_from_root(root, nr::NodeRuntimeSource::Managed).error().message,
            "managed npm entrypoint missing under " + root.string());
  EXPECT_EQ(managed::runtime_from_root(dir / "none", nr::NodeRuntimeSource::Managed).error().message,
            "managed node runtime directory missing: " + (dir / "none").string());
  EXPECT_EQ(managed::probe_runtime_root(dir.path(), nr::NodeRuntimeSource::Managed).error().message,
            "managed node runtime is incomplete under " + dir.path().string());
}

class NodeRuntimeTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    kalvexcore_runtime::cache::init(dir_ / "data");
  }
  fs::path install_dir() const { return dir_ / ("data/runtime/node/" + managed::platform_spec()->directory_name()); }
  TempDir dir_;
  std::vector<nr::NodeRuntimeProgress> events_;
  nr::NodeRuntimeProgressReporter reporter_ = [this](nr::NodeRuntimeProgress p) { events_.push_back(std::move(p)); };
};

TEST_F(NodeRuntimeTest, CommandVersionReportsStartAndExitFailures) {
  write_script(dir_ / "tool", "echo 24.20.0; exit 1");
  EXPECT_EQ(run_coroutine(nr::command_version({dir_ / "tool", {}, {}}, "node")).error(), "node exited with exit status: 1");
  auto missing = run_coroutine(nr::command_version({dir_ / "absent", {}, {}}, "npm"));
  EXPECT_EQ(missing.error().rfind("npm failed to start: No such file or directory", 0), 0u) << missing.error();
}

TEST_F(NodeRuntimeTest, EnsureRuntimeCommandFollowsTheLookupRules) {
  EXPECT_EQ(run_coroutine(nr::ensure_runtime_command((dir_ / "nope").string())).error().message,
            "command '" + (dir_ / "nope").string() + "' not found");
  ScopedEnv path("PATH", (dir_ / "bin").string());
  write_script(dir_ / "bin/sometool", "true");
  EXPECT_EQ(run_coroutine(nr::ensure_runtime_command(" sometool "))->program, dir_ / "bin/sometool");
  EXPECT_EQ(run_coroutine(nr::ensure_runtime_command("othertool")).error().message, "command 'othertool' not found in PATH");
  // A bare node never comes from PATH, even when PATH has one.
  write_script(dir_ / "bin/node", "echo v1.0.0");
  make_fake_node_root(install_dir());
  auto node = run_coroutine(nr::ensure_runtime_command("node"));
  ASSERT_TRUE(node.has_value()) << node.error().message;
  EXPECT_EQ(node->program, install_dir() / "bin/node");
  EXPECT_TRUE(node->env.empty());
  auto npm = run_coroutine(nr::ensure_runtime_command("npm"));
  EXPECT_EQ(npm->program, install_dir() / "bin/npm");
  EXPECT_EQ(npm->env.front().first, "PATH");
}

TEST_F(NodeRuntimeTest, BundledModeActivatesTheMachinesNodeWithoutNetwork) {
  const auto res = dir_ / "resources";
  make_machine_node_root(res / ("node/" + managed::platform_spec()->directory_name()));
  ScopedEnv bundled("KALVEX_BUNDLED_MANAGED_RESOURCES", res.string());
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);

  auto first = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::vector<RuntimeStatusPhase> phases;
  for (const auto& e : events_) phases.push_back(e.phase);
  EXPECT_EQ(phases, (std::vector<RuntimeStatusPhase>{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Extracting,
                                                      RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
  EXPECT_EQ(events_[1].message, "activating bundled Node runtime from " +
                                    (res / ("node/" + managed::platform_spec()->directory_name())).string());
  EXPECT_EQ(events_[3].message, "managed Node runtime " + first->version.to_string() + " is ready");
  EXPECT_EQ(first->root, install_dir());
  EXPECT_EQ(first->version.to_string(), machine_node().version);
  EXPECT_TRUE(fs::is_symlink(install_dir() / "bin/node"));

  // The doctor names the bundled copy first.
  auto rows = nr::doctor_snapshot();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (kalvexcore_runtime::DoctorRow{"node", "bundled", (res / ("node/" + managed::platform_spec()->directory_name()) / "bin/node").string()}));

  // A hit is proven again; a vanished install is noticed and copied anew.
  events_.clear();
  auto second = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(events_.back().message, "managed Node runtime " + second->version.to_string() + " is ready");
  fs::remove_all(install_dir());
  events_.clear();
  auto third = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_TRUE(fs::exists(install_dir() / "bin/node"));
}

TEST_F(NodeRuntimeTest, ConcurrentEnsuresInstallOnce) {
  const auto res = dir_ / "resources";
  make_fake_node_root(res / ("node/" + managed::platform_spec()->directory_name()));
  ScopedEnv bundled("KALVEX_BUNDLED_MANAGED_RESOURCES", res.string());
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_) && nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->root, b->root);
  size_t activations = 0;
  for (const auto& e : events_) activations += e.phase == RuntimeStatusPhase::Extracting;
  EXPECT_EQ(activations, 1u);
}

TEST_F(NodeRuntimeTest, BundledModeNeverDownloads) {
  ScopedEnv bundled("KALVEX_BUNDLED_MANAGED_RESOURCES", (dir_ / "absent").string());
  ScopedEnv mirror("KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9");
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "bundled Node runtime missing under " +
                                   (dir_ / "absent/node" / managed::platform_spec()->directory_name()).string());
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::BundledResourceMissing);
  for (const auto& e : events_) EXPECT_NE(e.phase, RuntimeStatusPhase::Downloading);
}

TEST_F(NodeRuntimeTest, ABrokenBundledCopyIsRemovedAfterFailedValidation) {
  const auto res = dir_ / "resources";
  make_fake_node_root(res / ("node/" + managed::platform_spec()->directory_name()), "v24.20.0", "exit 0");
  write_script(res / ("node/" + managed::platform_spec()->directory_name()) / "bin/npx", "exit 3");
  ScopedEnv bundled("KALVEX_BUNDLED_MANAGED_RESOURCES", res.string());
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("bundled Node runtime failed validation under ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("npx exited with exit status: 3"), std::string::npos);
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::BundledResourceInvalid);
  EXPECT_FALSE(fs::exists(install_dir()));
}

}  // namespace
