#include <sys/stat.h>

#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/managed_resources_contract.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace cache = kalvexcore_runtime::cache;
namespace mr = kalvexcore_runtime::managed_resources;
namespace mrc = kalvexcore_runtime::managed_resources_contract;
namespace acp = kalvexcore_runtime::acp_tool_runtime;
namespace managed = kalvexcore_runtime::node_runtime::managed;

TEST(RuntimeRoot, FallsBackToTheUserCacheDirectory) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  {
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(cache::runtime_root(), dir / ".cache/kalvexcore/runtime");
  }
  ScopedEnv xdg("XDG_CACHE_HOME", (dir / "xdg").string());
  EXPECT_EQ(cache::runtime_root(), dir / "xdg/kalvexcore/runtime");
  EXPECT_EQ(cache::managed_acp_tool_root(), dir / "xdg/kalvexcore/runtime/managed-tools/acp");
  EXPECT_FALSE(fs::exists(dir / "xdg"));
}

TEST(RuntimeRoot, InitIsSetOnce) {
  cache::init("data");
  EXPECT_EQ(cache::runtime_root(), fs::path("data/runtime"));
  EXPECT_EQ(cache::node_runtime_root(), fs::path("data/runtime/node"));
  cache::init("data/");
  cache::init("other");
  EXPECT_EQ(cache::runtime_root(), fs::path("data/runtime"));
}

TEST(ResourceRoots, FollowTheMode) {
  TempDir dir;
  fs::create_directories(dir / "res/node/x");
  write_file(dir / "file", "");
  ScopedEnv env("KALVEX_BUNDLED_MANAGED_RESOURCES", (dir / "res").string());
  EXPECT_TRUE(mr::resource_roots().empty());  // download mode ignores the folder
  mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  EXPECT_EQ(mr::resource_roots(), std::vector<fs::path>{dir / "res"});
  EXPECT_EQ(mr::node_sources("x"), std::vector<fs::path>{dir / "res/node/x"});
  EXPECT_TRUE(mr::node_sources("y").empty());
  ScopedEnv file("KALVEX_BUNDLED_MANAGED_RESOURCES", (dir / "file").string());
  EXPECT_TRUE(mr::resource_roots().empty());
  ScopedEnv unset("KALVEX_BUNDLED_MANAGED_RESOURCES", std::nullopt);
  EXPECT_EQ(mr::bundled_root()->filename(), "managed-resources");
  EXPECT_EQ(mr::parse_mode("bundled"), mr::ManagedResourcesMode::Bundled);
  EXPECT_EQ(mr::parse_mode("other"), std::nullopt);
}

TEST(Materialize, MakesAnExactCopy) {
  TempDir dir;
  const auto src = dir / "src";
  write_script(src / "bin/tool", "true");
  write_file(src / "lib/npm-cli.js", "x");
  fs::create_symlink("../lib/npm-cli.js", src / "bin/npm");
  write_file(dir / "dst/stale", "old");
  ASSERT_TRUE(mr::materialize_directory(src, dir / "dst").has_value());
  EXPECT_FALSE(fs::exists(dir / "dst/stale"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/bin/npm"), "../lib/npm-cli.js");
  struct stat st {};
  ::stat((dir / "dst/bin/tool").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Onto itself, or onto a link to itself: nothing happens.
  fs::create_directory_symlink(src, dir / "alias");
  ASSERT_TRUE(mr::materialize_directory(src, dir / "alias").has_value());
  ASSERT_TRUE(mr::materialize_directory(src, src).has_value());
  EXPECT_TRUE(fs::exists(src / "bin/tool"));
  auto missing = mr::materialize_directory(dir / "none", dir / "dst");
  EXPECT_EQ(missing.error().message, "managed resource source missing: " + (dir / "none").string());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  auto exported = mr::export_node_runtime_to_root(dir / "out", src, "node-vX");
  EXPECT_EQ(*exported, dir / "out/node/node-vX");
}

// A complete exported resources folder and the contract that describes it.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key(kalvexcore_runtime::platform::kKey);
    const auto node = root() / ("node/" + managed::platform_spec()->directory_name());
    write_file(node / "bin/node", "");
    contract_.runtime_key = key;
    contract_.node = {"24.20.0", "node/" + managed::platform_spec()->directory_name(), "bin/node"};
    for (auto id : acp::kAllTools) {
      const std::string rel = "acp/" + std::string(acp::slug(id)) + "/" + std::string(acp::pinned_version(id)) + "/" + key;
      const auto t = root() / rel;
      const std::string entry = "node_modules/" + std::string(acp::package_name(id)) + "/dist/index.js";
      write_file(t / entry, "");
      write_file(t / "package.json", "{}");
      write_file(t / "package-lock.json", "{}");
      const auto exe = acp::platform_binary_relative_path(id, key)->string();
      write_file(t / exe, "");
      write_file(t / "manifest.json", acp::serialize_local_manifest({entry, {"node_modules/.bin"}}));
      contract_.acp_tools.push_back({std::string(acp::slug(id)), std::string(acp::pinned_version(id)),
                                     std::string(acp::package_name(id)), rel, key, "manifest.json", entry,
                                     {"node_modules/.bin"}, {"package.json", "package-lock.json"}, {"node_modules"}, exe});
    }
  }
  fs::path root() const { return dir_.path(); }
  TempDir dir_;
  mrc::ManagedResourcesContract contract_;
};

TEST_F(ContractTest, ValidatorMessagesInRuleOrder) {
  ASSERT_TRUE(mrc::validate_contract(root(), contract_).has_value());
  struct Case {
    std::string name;
    std::function<void(mrc::ManagedResourcesContract&, const fs::path&)> change;
    std::string want;
  };
  const std::string key = contract_.runtime_key;
  const std::string codex_root = contract_.acp_tools[0].root;
  const std::vector<Case> cases = {
      {"schema", [](auto& c, auto&) { c.schema_version = 2; }, "unsupported schemaVersion 2"},
      {"no key", [](auto& c, auto&) { c.runtime_key = ""; }, "runtimeKey is required"},
      {"odd key", [](auto& c, auto&) { c.runtime_key = "beos-x64"; }, "unsupported runtimeKey beos-x64"},
      {"key mismatch", [](auto& c, auto&) { c.runtime_key = c.runtime_key == "darwin-arm64" ? "linux-x64" : "darwin-arm64"; },
       "acpTools[codex-acp].platformDirectory " + key + " does not match runtimeKey " +
           (key == "darwin-arm64" ? "linux-x64" : "darwin-arm64")},
      {"node version", [](auto& c, auto&) { c.node.version = ""; }, "node.version is required"},
      {"dot root", [](auto& c, auto&) { c.node.root = "./node"; }, "node.root: invalid relative contract path \"./node\""},
      {"backslash", [](auto& c, auto&) { c.node.executable = "bin\\node"; },
       "node.executable: invalid relative contract path \"bin\\\\node\""},
      {"dup slug",
       [](auto& c, auto&) {
         c.acp_tools[1] = c.acp_tools[0];
         c.acp_tools[1].version = "";
       },
       "duplicate acpTools slug codex-acp"},
      {"no tools", [](auto& c, auto&) { c.acp_tools.clear(); }, "missing required acpTools slug codex-acp"},
      {"missing claude", [](auto& c, auto&) { c.acp_tools.pop_back(); }, "missing required acpTools slug claude-agent-acp"},
      {"empty slug", [](auto& c, auto&) { c.acp_tools[0].slug = ""; }, "acpTools[].slug is required"},
      {"package", [](auto& c, auto&) { c.acp_tools[0].package_name = ""; }, "acpTools[codex-acp].packageName is required"},
      {"path entry", [](auto& c, auto&) { c.acp_tools[0].path_entries.push_back("../x"); },
       "acpTools[codex-acp].pathEntries[1]: invalid relative contract path \"../x\""},
      {"files", [](auto& c, auto&) { c.acp_tools[0].required_files.clear(); },
       "acpTools[codex-acp].requiredFiles must not be empty"},
      {"dirs", [](auto& c, auto&) { c.acp_tools[1].required_directories.clear(); },
       "acpTools[claude-agent-acp].requiredDirectories must not be empty"},
      {"node exe", [](auto&, const fs::path& r) { fs::remove(r / "node" / managed::platform_spec()->directory_name() / "bin/node"); },
       "required file missing: " + (root() / "node" / managed::platform_spec()->directory_name() / "bin/node").string()},
      {"entry mismatch", [](auto& c, auto&) { c.acp_tools[0].entrypoint = "node_modules/x.js"; },
       "local manifest entrypoint mismatch for codex-acp: expected node_modules/x.js, got " +
           contract_.acp_tools[0].entrypoint},
      {"path order",
       [](auto& c, auto&) { c.acp_tools[0].path_entries = {"a", "node_modules/.bin"}; },
       "local manifest path_entries mismatch for codex-acp"},
      {"lockfile", [codex_root](auto&, const fs::path& r) { fs::remove(r / codex_root / "package-lock.json"); },
       "required file missing: " + (root() / codex_root / "package-lock.json").string()},
      {"dup key in manifest",
       [codex_root](auto&, const fs::path& r) {
         write_file(r / codex_root / "manifest.json", R"({"entrypoint":"a","entrypoint":"b","path_entries":[]})");
       },
       "parse local managed ACP manifest failed for " + (root() / codex_root / "manifest.json").string() +
           ": duplicate field `entrypoint`"},
  };
  for (const auto& c : cases) {
    SetUp();  // fresh files
    auto changed = contract_;
    c.change(changed, root());
    auto r = mrc::validate_contract(root(), changed);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    contract_.acp_tools.clear();
    contract_.acp_tools.shrink_to_fit();
  }
}

TEST_F(ContractTest, WriterValidatesFirstAndWritesTheFixedLayout) {
  const auto path = mrc::write_contract(root(), contract_);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const std::string text = read_file(*path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"runtimeKey\": \"" + contract_.runtime_key + "\",\n  \"node\": {\n    \"version\"", 0), 0u) << text;
  EXPECT_LT(text.find("\"slug\""), text.find("\"platformExecutable\""));
  auto bad = contract_;
  bad.schema_version = 3;
  EXPECT_FALSE(mrc::write_contract(root(), bad).has_value());
  EXPECT_EQ(read_file(*path), text);
}

TEST(ContractPaths, RelativePathRules) {
  for (const char* ok : {"a", "a//b/", "a/./b", "node//x/"}) EXPECT_TRUE(mrc::validate_contract_relative_path(ok).has_value()) << ok;
  for (const char* bad : {"", "./a", "a/../b", "/a", "a\\b", ".", ".."}) {
    EXPECT_FALSE(mrc::validate_contract_relative_path(bad).has_value()) << bad;
  }
  EXPECT_EQ(*mrc::relative_contract_path("/r", "/r/acp/x"), "acp/x");
  EXPECT_EQ(mrc::relative_contract_path("/r", "/other/x").error().message, "path /other/x is not under managed resources root /r");
  EXPECT_EQ(managed::managed_node_contract_for_export("/r", "/r/node/wrong").error().message,
            "exported managed Node root /r/node/wrong does not match expected " + managed::platform_spec()->directory_name() +
                " for " + managed::platform_spec()->platform_key);
  auto good = managed::managed_node_contract_for_export("/r", "/r/node/" + managed::platform_spec()->directory_name());
  EXPECT_EQ(good->root, "node/" + managed::platform_spec()->directory_name());
  EXPECT_EQ(good->executable, "bin/node");
  EXPECT_EQ(managed::managed_node_contract_for_export("/r", "/x").error().message,
            "managed Node contract path: path /x is not under managed resources root /r");
}

}  // namespace
