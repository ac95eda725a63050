// Black-box tests of the local commands `doctor` and
// `prepare-managed-resources`, plus the doctor's agent ordering.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore/commands.hpp"
#include "node_roots.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::make_failing_npm_node_root;
using testing::make_offline_npm_node_root;
using testing::node_dir_name;

namespace fs = std::filesystem;

std::string prepare_failure(const std::string& stage) {
  return "CLI_PREPARE_MANAGED_RESOURCES_FAILED subcommand=prepare-managed-resources stage=" + stage +
         ": failed to prepare managed resources\n";
}

TEST(PrepareManagedResources, AnOutputRootThatCannotBeCreatedFailsWithoutDetail) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const auto r = run_program({"--data-dir", dir.path().string(), "prepare-managed-resources", "--bundle-out",
                              (dir.path() / "file" / "bundle").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prepare_failure("output.create"));
}

TEST(PrepareManagedResources, AMissingNodeRuntimeFailsBeforeAnythingIsPrinted) {
  TempDir dir;
  const auto absent = dir.path() / "no-resources";
  const auto r = run_program(
      {"--data-dir", (dir.path() / "data").string(), "--managed-resources-mode", "bundled", "prepare-managed-resources",
       "--bundle-out", (dir.path() / "bundle").string()},
      {{"KALVEX_BUNDLED_MANAGED_RESOURCES", absent.string()}, {"KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "prepare-managed-resources stage=node.prepare detail: bundled Node runtime missing under " +
                       (absent / "node" / node_dir_name()).string() + "\n" + prepare_failure("node.prepare"));
  // The output root was made before the runtime was looked for.
  EXPECT_TRUE(fs::is_directory(dir.path() / "bundle"));
}

TEST(PrepareManagedResources, AToolFailureKeepsWhatWasPrintedAndNamesTheStage) {
  TempDir dir;
  const auto resources = dir.path() / "resources";
  make_failing_npm_node_root(resources / "node" / node_dir_name());
  const auto data = dir.path() / "data";
  const auto bundle = dir.path() / "bundle";
  const auto r = run_program({"--data-dir", data.string(), "--managed-resources-mode", "bundled",
                              "prepare-managed-resources", "--bundle-out", bundle.string()},
                             {{"KALVEX_BUNDLED_MANAGED_RESOURCES", resources.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Prepared managed resources under " + bundle.string() + "\n  node   -> " +
                       (bundle / "node" / node_dir_name()).string() + "\n");
  const auto lines = testing::lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind("prepare-managed-resources stage=acp.prepare detail: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("registry unreachable"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1] + "\n", prepare_failure("acp.prepare"));
  // The runtime came from the bundled copy into the data directory's
  // runtime root, then was exported beside the manifest-to-be.
  EXPECT_TRUE(fs::exists(data / "runtime" / "node" / node_dir_name() / "bin" / "node"));
  EXPECT_TRUE(fs::exists(bundle / "node" / node_dir_name() / "bin" / "node"));
  EXPECT_FALSE(fs::exists(bundle / "manifest.json"));
}

TEST(PrepareManagedResources, ASuccessfulRunWritesAndReportsTheManifest) {
  TempDir dir;
  const auto resources = dir.path() / "resources";
  make_offline_npm_node_root(resources / "node" / node_dir_name());
  const auto bundle = dir.path() / "bundle";
  const auto r = run_program({"--data-dir", (dir.path() / "data").string(), "--managed-resources-mode", "bundled",
                              "prepare-managed-resources", "--bundle-out", bundle.string()},
                             {{"KALVEX_BUNDLED_MANAGED_RESOURCES", resources.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "Prepared managed resources under " + bundle.string());
  EXPECT_EQ(lines[1], "  node   -> " + (bundle / "node" / node_dir_name()).string());
  EXPECT_EQ(lines[2].rfind("  codex-acp -> " + bundle.string(), 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("  claude-agent-acp -> " + bundle.string(), 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "  manifest -> " + (bundle / "manifest.json").string());
  const auto manifest = json::parse(read_file(bundle / "manifest.json"));
  EXPECT_EQ(manifest["schemaVersion"], 1);
  ASSERT_EQ(manifest["acpTools"].size(), 2u);
  EXPECT_EQ(manifest["acpTools"][0]["slug"], "codex-acp");
  EXPECT_EQ(manifest["acpTools"][1]["slug"], "claude-agent-acp");
  EXPECT_EQ(manifest["runtimeKey"], manifest["acpTools"][0]["platformDirectory"]);
  EXPECT_TRUE(manifest["runtimeKey"].get<std::string>().rfind("linux-", 0) == 0 ||
              manifest["runtimeKey"].get<std::string>().rfind("darwin-", 0) == 0);
}

TEST(Doctor, PrintsTheEnvironmentAndOpensTheDatabaseUnderTheDataDirectory) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto r =
      run_program({"--data-dir", data.string(), "doctor"}, {{"KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9"}});
  EXPECT_EQ(
      r.out.rfind(
          "Kalvex backend doctor \u2014 agent CLI detection self-check\n  data-dir       : " + data.string() + "\n", 0),
      0u)
      << r.out;
  // The runtime views look under the data directory's runtime root.
  EXPECT_NE(r.out.find((data / "runtime").string()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(data / "kalvex-backend.db"));
  // The agent table lists the seeded agents, in sort order.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto engine = r.out.find("632f31d2");
  const auto openclaw = r.out.find("f9f61666");
  const auto nanobot = r.out.find("fb1083a5");
  EXPECT_NE(engine, std::string::npos) << r.out;
  EXPECT_LT(engine, openclaw) << r.out;
  EXPECT_LT(openclaw, nanobot) << r.out;
  EXPECT_NE(nanobot, std::string::npos) << r.out;
}

TEST(Doctor, ACorruptedDatabaseIsReportedAndLeftAsItIs) {
  TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  const std::string garbage(8192, 'x');
  std::ofstream(data / "kalvex-backend.db", std::ios::binary) << garbage;
  const auto r = run_program({"--data-dir", data.string(), "doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "CLI_DOCTOR_DATABASE_FAILED subcommand=doctor: doctor failed to open the application database\n");
  EXPECT_NE(r.out.find("data-dir       : " + data.string()), std::string::npos);
  // Neither moved aside nor rebuilt.
  EXPECT_EQ(read_file(data / "kalvex-backend.db"), garbage);
  for (const auto& e : fs::directory_iterator(data)) {
    EXPECT_EQ(e.path().filename().string().find("backup"), std::string::npos) << e.path();
  }
}

TEST(Doctor, AgentsAreListedBySortOrderThenNameBytes) {
  std::vector<DoctorSnapshotEntry> entries;
  for (const auto& [order, name] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, "b"}, {1, "zeta"}, {2, "a"}, {2, "ab"}, {-1, "last?"}, {2, "B"}, {2, "\xc3\xa9"}}) {
    DoctorSnapshotEntry e;
    e.sort_order = order;
    e.name = name;
    e.agent.id = name;
    entries.push_back(e);
  }
  sort_doctor_snapshot(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"last?", "zeta", "B", "a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace kalvex::app
