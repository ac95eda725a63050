#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "support/process_table.hpp"

namespace kalvex_test {

namespace fs = std::filesystem;

using TempDir = kalvex::testkit::TempDir;

using kalvex::testkit::run_coroutine;

void write_file(const fs::path& p, const std::string& text);
std::string read_file(const fs::path& p);
// A shell script with the executable bit.
void write_script(const fs::path& p, const std::string& body);

// A Node root laid out like the distribution, whose node/npm/npx are small
// scripts answering "--version". npm_body runs for every other npm call.
void make_fake_node_root(const fs::path& root, const std::string& node_version = "v24.20.0",
                         const std::string& npm_body = "exit 0");

// The Node.js this machine provides: the first node and npm on PATH, links
// followed, and the version node reports ("20.11.1"). Throws when there is none.
struct MachineNode {
  fs::path node;
  fs::path npm_package;
  std::string version;
};
MachineNode machine_node();

// A Node root made from this machine's Node.js (links to it).
void make_machine_node_root(const fs::path& root);

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  Type type = Type::File;
  std::string name;
  std::string data;      // file content, or link target
  unsigned mode = 0644;
};
void write_tar_gz(const fs::path& out, const std::vector<ArchiveEntry>& entries);
void write_zip(const fs::path& out, const std::vector<ArchiveEntry>& entries);
// Every file of a directory tree as archive entries below prefix.
std::vector<ArchiveEntry> tree_entries(const fs::path& dir, const std::string& prefix);

std::string sha256_file(const fs::path& p);

using ScopedEnv = kalvex::testkit::ScopedEnv;

// Base fixture: the test process adopts orphans, and nothing it started may
// still run when the test ends.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace kalvex_test
