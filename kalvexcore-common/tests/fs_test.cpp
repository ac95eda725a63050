#include "kalvexcore-common/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/process_umask.hpp"

namespace {

namespace fs = std::filesystem;
using kalvex::FsErrc;
using kalvex::ReadTarget;
using kalvex::testkit::TempDir;

// Runs open_for_reading on a thread of its own, so a call that blocks fails
// the test instead of hanging it: after a minute the pipe's writer side is
// opened, which lets the call return.
std::expected<kalvex::OpenedForReading, std::error_code> open_bounded(const fs::path& path, ReadTarget target) {
  std::packaged_task<std::expected<kalvex::OpenedForReading, std::error_code>()> task(
      [&] { return kalvex::open_for_reading(path, target); });
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "open_for_reading blocked on " << path;
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    runner.join();
    if (w >= 0) ::close(w);
    return result.get();
  }
  runner.join();
  return result.get();
}

struct OpenCase {
  const char* what;
  ReadTarget target;
  // What lies at the path: "file", "dir", "fifo", "socket", "device", "missing", "link".
  const char* kind;
  std::error_code expected;  // none: opened
};

TEST(OpenForReading, TakesOnlyWhatTheReaderAsksFor) {
  TempDir dir;
  const auto file = dir.write("a.txt", "hello");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(file, dir / "link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (dir / "sock").native();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::error_code not_regular = kalvex::make_error_code(FsErrc::not_regular_file);
  const std::error_code is_dir{EISDIR, std::generic_category()};
  const std::error_code not_dir{ENOTDIR, std::generic_category()};
  const std::error_code missing{ENOENT, std::generic_category()};
  const OpenCase cases[] = {
      {"a file as a file", ReadTarget::File, "file", {}},
      {"a link to a file", ReadTarget::File, "link", {}},
      {"a file where either is taken", ReadTarget::FileOrDirectory, "file", {}},
      {"a directory where either is taken", ReadTarget::FileOrDirectory, "dir", {}},
      {"a directory as a directory", ReadTarget::Directory, "dir", {}},
      {"a directory as a file", ReadTarget::File, "dir", is_dir},
      {"a file as a directory", ReadTarget::Directory, "file", not_dir},
      {"a named pipe with no writer", ReadTarget::File, "fifo", not_regular},
      {"a named pipe where a directory is taken", ReadTarget::FileOrDirectory, "fifo", not_regular},
      {"a socket", ReadTarget::File, "socket", not_regular},
      {"a character device", ReadTarget::File, "device", not_regular},
      {"nothing", ReadTarget::File, "missing", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kind = c.kind;
    const fs::path path = kind == "file"     ? file
                          : kind == "link"   ? dir / "link"
                          : kind == "dir"    ? dir / "sub"
                          : kind == "fifo"   ? dir / "pipe"
                          : kind == "socket" ? dir / "sock"
                          : kind == "device" ? fs::path("/dev/zero")
                                             : dir / "none";
    auto opened = open_bounded(path, c.target);
    if (c.expected) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.expected) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->directory, kind == "dir");
    // Reads on what was opened wait as usual: the descriptor is no longer
    // non-blocking.
    const int flags = ::fcntl(opened->fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    if (kind == "file" || kind == "link") {
      EXPECT_EQ(opened->size, 5u);
      auto bytes = kalvex::read_to_end(opened->fd.get());
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, "hello");
    }
  }
  ::close(sock);
  EXPECT_EQ(kalvex::make_error_code(FsErrc::not_regular_file).message(), "not a regular file");
}

TEST(ReadToEnd, StopsOneBytePastTheLimit) {
  // A source that is longer than the limit, and never says how long it is.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string sent(1000, 'x');
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);
  auto bytes = kalvex::read_to_end(fds[0], 10);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 11u);
  // The rest is still in the pipe: nothing past limit + 1 was taken from it.
  auto rest = kalvex::read_to_end(fds[0]);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), sent.size() - 11);
  ::close(fds[0]);
}

TEST(ReadFileBytes, HoldsAFileToTheLimit) {
  TempDir dir;
  const auto file = dir.write("ten", "0123456789");
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (const auto& c : {Case{10, true}, Case{9, false}, Case{kalvex::kNoReadLimit, true}}) {
    SCOPED_TRACE(c.limit);
    auto bytes = kalvex::read_file_bytes(file, c.limit);
    if (c.fits) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(*bytes, "0123456789");
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), kalvex::make_error_code(FsErrc::too_large));
    }
  }
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto piped = kalvex::read_file_bytes(dir / "pipe");
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error(), kalvex::make_error_code(FsErrc::not_regular_file));
}

TEST(ProcessUmask, CurrentReadsTheMaskWithoutChangingIt) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    const mode_t read = kalvex::process_umask::current();
    // Still in force afterwards: the mask given back is the one set.
    const mode_t after = ::umask(before);
    EXPECT_EQ(read, mask);
    EXPECT_EQ(after, mask);
  }
}

}  // namespace
