#include <sys/stat.h>

#include "kalvexcore-runtime/archive.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace karchive = kalvexcore_runtime::archive;
using T = ArchiveEntry::Type;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dest");
    fs::create_directories(dir_ / "outside");
  }
  bool outside_empty() const { return fs::is_empty(dir_ / "outside"); }
  TempDir dir_;
};

TEST_F(ArchiveTest, TarKeepsPermissionsAndInTreeLinksAndRefusesEscapes) {
  write_tar_gz(dir_ / "a.tar.gz",
               {{T::Dir, "top", ""},
                {T::File, "top/bin/tool", "#!/bin/sh\n", 06755},
                {T::File, "top/lib/data.txt", "data", 0644},
                {T::Symlink, "top/bin/alias", "../lib/data.txt"},
                {T::Hardlink, "top/lib/same.txt", "top/lib/data.txt"},
                {T::File, "../evil.txt", "x"},
                {T::File, "/abs-evil.txt", "x"},
                {T::File, "top/../../evil2.txt", "x"},
                {T::Symlink, "top/escape", "../../outside"},
                {T::Symlink, "top/absolute", "/etc"},
                {T::File, "./top/dot.txt", "dot"}});
  auto r = karchive::extract(dir_ / "a.tar.gz", dir_ / "dest", karchive::Format::TarGz);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto d = dir_ / "dest/top";
  EXPECT_EQ(mode_of(d / "bin/tool"), 0755u);  // setuid and setgid dropped, exec kept
  EXPECT_EQ(mode_of(d / "lib/data.txt"), 0644u);
  EXPECT_EQ(fs::read_symlink(d / "bin/alias"), "../lib/data.txt");
  EXPECT_EQ(read_file(d / "bin/alias"), "data");
  EXPECT_EQ(read_file(d / "lib/same.txt"), "data");
  EXPECT_EQ(read_file(d / "dot.txt"), "dot");
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists("/abs-evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "absolute")));
  EXPECT_EQ(r->refused.size(), 5u);
}

TEST_F(ArchiveTest, NothingIsWrittenThroughALinkOutOfTheDestination) {
  fs::create_directory_symlink(dir_ / "outside", dir_ / "dest/out");
  fs::create_directories(dir_ / "dest/inner");
  fs::create_directory_symlink("inner", dir_ / "dest/in");
  write_tar_gz(dir_ / "b.tar.gz", {{T::File, "out/pwned", "x"},
                                   {T::File, "in/ok.txt", "fine"},
                                   {T::Symlink, "chain", "in/../out"},
                                   {T::File, "chain/pwned2", "x"}});
  auto r = karchive::extract(dir_ / "b.tar.gz", dir_ / "dest", karchive::Format::TarGz);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(outside_empty());
  EXPECT_EQ(read_file(dir_ / "dest/inner/ok.txt"), "fine");
  // A link whose chain resolves outside is removed at the end.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dest/chain")));
}

TEST_F(ArchiveTest, NoLinkIsLeftPointingOutEvenWhenItsTargetDoesNotExistYet) {
  // "sub/up" leads back to the destination itself, so "sub/up/z" lands in the
  // destination while its target reads as if it sat one level deeper: the
  // name-based check passes, and the target does not exist yet.
  write_tar_gz(dir_ / "d.tar.gz", {{T::Dir, "sub", ""},
                                   {T::Symlink, "sub/up", ".."},
                                   {T::Symlink, "sub/up/z", "../outside/new"}});
  auto r = karchive::extract(dir_ / "d.tar.gz", dir_ / "dest", karchive::Format::TarGz);
  ASSERT_TRUE(r.has_value()) << r.error();
  // dest/z -> ../outside/new: it would reach outside as soon as that exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dest/z")));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dest/sub/up"));  // leads to the destination itself: kept
}

TEST_F(ArchiveTest, ZipSkipsEscapesAndKeepsExecutableBits) {
  write_zip(dir_ / "c.zip", {{T::File, "pkg/run.sh", "#!/bin/sh\n", 04755},
                             {T::File, "pkg/readme", "r", 0644},
                             {T::File, "../z", "x"},
                             {T::File, "/abs-zip", "x"}});
  auto r = karchive::extract(dir_ / "c.zip", dir_ / "dest", karchive::Format::Zip);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(mode_of(dir_ / "dest/pkg/run.sh"), 0755u);
  EXPECT_EQ(read_file(dir_ / "dest/pkg/readme"), "r");
  EXPECT_FALSE(fs::exists(dir_ / "z"));
  EXPECT_FALSE(fs::exists("/abs-zip"));
}

TEST_F(ArchiveTest, ReaderFailuresCarryTheirPrefix) {
  write_file(dir_ / "junk.tar.gz", std::string(100, 'j'));
  auto r = karchive::extract(dir_ / "junk.tar.gz", dir_ / "dest", karchive::Format::TarGz);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("extract tar.gz failed: ", 0), 0u) << r.error();
  write_file(dir_ / "junk.zip", std::string(100, 'j'));
  auto z = karchive::extract(dir_ / "junk.zip", dir_ / "dest", karchive::Format::Zip);
  ASSERT_FALSE(z.has_value());
  EXPECT_TRUE(z.error().rfind("open zip failed: ", 0) == 0 || z.error().rfind("read zip entry failed: ", 0) == 0) << z.error();
  auto missing = karchive::extract(dir_ / "none.tar.gz", dir_ / "dest", karchive::Format::TarGz);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
