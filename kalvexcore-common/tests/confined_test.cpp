// Opens below a root's descriptor: by the kernel and by the walk that stands
// in for it, the same answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/confined.hpp"

namespace {

namespace fs = std::filesystem;
namespace confined = kalvex::confined;
using kalvex::testkit::TempDir;

// Both resolutions, the walk last (and the kernel's put back after it).
template <class Body>
void with_each_resolution(Body body) {
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "openat2" : "walk");
    confined::use_kernel_resolution(kernel);
    body();
  }
  confined::use_kernel_resolution(true);
}

std::string read_fd(int fd) {
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ConfinedOpen, FollowsWhatStaysBelowAndRefusesWhatLeaves) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  tmp.write("root/a/in.txt", "in");
  tmp.write("outside/secret.txt", "secret");
  fs::create_symlink("a/in.txt", root / "rel-in");
  fs::create_symlink("../a", root / "a/up-and-back");  // leaves a, stays below root
  fs::create_symlink("../outside/secret.txt", root / "rel-out");
  fs::create_symlink(tmp / "outside/secret.txt", root / "abs-out");
  fs::create_symlink(root / "a/in.txt", root / "abs-in");  // absolute: refused even though it lands inside
  fs::create_symlink("../../outside", root / "a/dir-out");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens and reads "in"
  };
  const Case cases[] = {
      {"a/in.txt", O_RDONLY, 0},
      {"rel-in", O_RDONLY, 0},
      {"a/up-and-back/in.txt", O_RDONLY, 0},
      {"a/../a/in.txt", O_RDONLY, 0},
      {"rel-out", O_RDONLY, EXDEV},
      {"abs-out", O_RDONLY, EXDEV},
      {"abs-in", O_RDONLY, EXDEV},
      {"a/dir-out/secret.txt", O_RDONLY, EXDEV},
      {"../outside/secret.txt", O_RDONLY, EXDEV},
      {"a/../../outside/secret.txt", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"rel-in", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"loop1", O_RDONLY, ELOOP},
      {"a/missing.txt", O_RDONLY, ENOENT},
      {"a/in.txt/x", O_RDONLY, ENOTDIR},
      {"a/in.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"rel-in", O_RDONLY | O_DIRECTORY, ENOTDIR},
  };
  auto fd = confined::open_root(root);
  ASSERT_TRUE(fd) << fd.error().message();
  with_each_resolution([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.relative);
      auto opened = confined::open_beneath(fd->get(), c.relative, c.flags);
      if (c.error == 0) {
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(read_fd(opened->get()), "in");
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().value(), c.error) << opened.error().message();
      }
    }
  });
}

TEST(ConfinedOpen, CreatesOnlyBelowAndNeverThroughALink) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", root / "out-dir");
  fs::create_symlink("../outside/new.txt", root / "dangling-out");
  auto fd = confined::open_root(root);
  ASSERT_TRUE(fd);
  with_each_resolution([&] {
    fs::remove(root / "new.txt");
    auto made = confined::open_beneath(fd->get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(fs::is_regular_file(root / "new.txt"));
    EXPECT_EQ(confined::open_beneath(fd->get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600).error().value(), EEXIST);
    EXPECT_EQ(confined::open_beneath(fd->get(), "out-dir/new.txt", O_WRONLY | O_CREAT, 0600).error().value(), EXDEV);
    // O_EXCL takes no link; without it the dangling link would lead out.
    EXPECT_EQ(confined::open_beneath(fd->get(), "dangling-out", O_WRONLY | O_CREAT | O_EXCL, 0600).error().value(),
              EEXIST);
    EXPECT_EQ(confined::open_beneath(fd->get(), "dangling-out", O_WRONLY | O_CREAT, 0600).error().value(), EXDEV);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));

    fs::remove_all(root / "x");
    auto dirs = confined::make_directories_beneath(fd->get(), "x/y/z");
    ASSERT_TRUE(dirs) << dirs.error().message();
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
    EXPECT_EQ(confined::make_directories_beneath(fd->get(), "out-dir/made").error().value(), EXDEV);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  });
}

TEST(ConfinedOpen, ARootWithALinkInItsNameIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  EXPECT_TRUE(confined::open_root(tmp / "real"));
  EXPECT_EQ(confined::open_root(tmp / "link").error().value(), ENOTDIR);
  EXPECT_EQ(confined::open_root("relative/root").error().value(), EINVAL);
}

}  // namespace
