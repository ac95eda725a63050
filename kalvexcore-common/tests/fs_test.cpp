#include "kalvexcore-common/fs.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

// However long the source, and whether or not it says how long it is, the
// bytes are held in a buffer of their own size: never grown past limit + 1.
TEST(ReadToEnd, HoldsNoMoreThanWhatItRead) {
  TempDir dir;
  constexpr std::size_t kLimit = 100000;
  struct Case {
    const char* what;
    std::size_t size;  // of the source
    bool piped;        // a pipe, whose size is not known
  };
  const Case cases[] = {
      {"a file within the limit", 5000, false},
      {"a file past the limit", 2 * kLimit, false},
      {"a pipe within the limit", 5000, true},
      {"a pipe past the limit", 2 * kLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sent(c.size, 'x');
    kalvex::UniqueFd in;
    kalvex::UniqueFd writer;
    if (c.piped) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      in = kalvex::UniqueFd(fds[0]);
      writer = kalvex::UniqueFd(fds[1]);
      ASSERT_GE(::fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(c.size));
      ASSERT_EQ(::write(writer.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
      writer = kalvex::UniqueFd();
    } else {
      in = kalvex::UniqueFd(::open(dir.write(c.what, sent).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(in);
    }
    auto bytes = kalvex::read_to_end(in.get(), kLimit);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), std::min(c.size, kLimit + 1));
    EXPECT_EQ(bytes->capacity(), bytes->size());
  }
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

// Where replace_file_atomically keeps the new bytes while it writes them.
enum class Aside { Unnamed, Named };

const char* aside_name(Aside a) { return a == Aside::Unnamed ? "unnamed file" : "named sibling"; }

// Makes this process see a file system without unnamed files: every open of
// one fails with EOPNOTSUPP, as it does there. For a child only: a filter
// stays for the life of the process.
bool refuse_unnamed_files() {
  constexpr std::uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      // The low half of the flags argument (little-endian machines).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Exit codes of a child that could not set itself up.
constexpr int kNoFilter = 120;
constexpr int kFilterIneffective = 121;
constexpr int kNoTrace = 122;

// Forks; the child (seeing no unnamed files for Aside::Named, which it checks
// in `dir`) runs `prepare`, then `body`, and exits with what it returns.
pid_t fork_child(Aside aside, const fs::path& dir, const std::function<void()>& prepare,
                 const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (aside == Aside::Named) {
    if (!refuse_unnamed_files()) ::_exit(kNoFilter);
    const int probe = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0 || errno != EOPNOTSUPP) ::_exit(kFilterIneffective);
  }
  prepare();
  ::_exit(body());
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// What a child reports of one call: its error number, plus 128 when only the
// rename was refused.
int outcome(std::error_code ec, bool rename_refused) { return ec.value() + (rename_refused ? 128 : 0); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool unnamed_files_here(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

const std::string kLongName(250, 'n');

struct ReplaceCase {
  const char* what;
  std::function<void(const TempDir&)> setup;
  const char* path;
  kalvex::ReplaceFileOptions options;
  int expected;  // outcome()
  std::function<void(const TempDir&)> check;
};

TEST(ReplaceFileAtomically, ReplacesWholeOrNotAtAllWithOrWithoutUnnamedFiles) {
  const auto old_file = [](const TempDir& d) {
    d.write("f", "old");
    fs::permissions(d / "f", fs::perms(0751));
  };
  const auto linked = [](const TempDir& d) {
    d.write("t", "old");
    fs::permissions(d / "t", fs::perms(0604));
    fs::create_symlink("t", d / "l");
  };
  kalvex::ReplaceFileOptions unfollowed;
  unfollowed.follow_links = false;
  unfollowed.new_file_mode = 0640;
  kalvex::ReplaceFileOptions new_mode;
  new_mode.new_file_mode = 0604;
  const std::vector<ReplaceCase> cases = {
      {"an old file keeps its mode", old_file, "f", {}, 0,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / "f").value_or("?"), "new");
         EXPECT_EQ(mode_of(d / "f"), 0751u);
         EXPECT_EQ(entries(d.path()), std::vector<std::string>{"f"});
       }},
      {"a new file gets 0666 less the umask", [](const TempDir&) {}, "f", {}, 0,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / "f").value_or("?"), "new");
         EXPECT_EQ(mode_of(d / "f"), 0640u);
         EXPECT_EQ(entries(d.path()), std::vector<std::string>{"f"});
       }},
      {"a new file gets the mode asked for", [](const TempDir&) {}, "f", new_mode, 0,
       [](const TempDir& d) { EXPECT_EQ(mode_of(d / "f"), 0604u); }},
      {"an old file's mode wins over the new-file mode", old_file, "f", new_mode, 0,
       [](const TempDir& d) { EXPECT_EQ(mode_of(d / "f"), 0751u); }},
      {"a link is followed to its file", linked, "l", {}, 0,
       [](const TempDir& d) {
         EXPECT_TRUE(fs::is_symlink(d / "l"));
         EXPECT_EQ(kalvex::read_file_bytes(d / "t").value_or("?"), "new");
         EXPECT_EQ(mode_of(d / "t"), 0604u);
         EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"l", "t"}));
       }},
      {"a link not followed gives way to a new file", linked, "l", unfollowed, 0,
       [](const TempDir& d) {
         EXPECT_FALSE(fs::is_symlink(d / "l"));
         EXPECT_EQ(kalvex::read_file_bytes(d / "l").value_or("?"), "new");
         EXPECT_EQ(mode_of(d / "l"), 0640u);
         EXPECT_EQ(kalvex::read_file_bytes(d / "t").value_or("?"), "old");
         EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"l", "t"}));
       }},
      {"a set-user-id file's new contents lose the bit (and set-group-id)",
       [](const TempDir& d) {
         d.write("f", "old");
         ::chmod((d / "f").c_str(), 06755);
       },
       "f", {}, 0,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / "f").value_or("?"), "new");
         EXPECT_EQ(mode_of(d / "f"), 0755u);
       }},
      {"a name of 250 bytes, the longest but five", [](const TempDir& d) { d.write(kLongName, "old"); },
       kLongName.c_str(), {}, 0,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / kLongName).value_or("?"), "new");
         EXPECT_EQ(entries(d.path()), std::vector<std::string>{kLongName});
       }},
      {"a write failing half way keeps the old file", old_file, "f", {}, EFBIG,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / "f").value_or("?"), "old");
         EXPECT_EQ(entries(d.path()), std::vector<std::string>{"f"});
       }},
      {"a rename refused leaves no sibling", [](const TempDir& d) { d.write("d/inner", "x"); }, "d", {},
       EISDIR + 128,
       [](const TempDir& d) {
         EXPECT_EQ(kalvex::read_file_bytes(d / "d/inner").value_or("?"), "x");
         EXPECT_EQ(entries(d.path()), std::vector<std::string>{"d"});
       }},
      {"a missing parent", [](const TempDir&) {}, "none/f", {}, ENOENT,
       [](const TempDir& d) { EXPECT_TRUE(entries(d.path()).empty()); }},
      {"a path without a file name", [](const TempDir&) {}, ".", {}, EINVAL, [](const TempDir&) {}},
  };
  for (const Aside aside : {Aside::Unnamed, Aside::Named}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(aside_name(aside)) + ": " + c.what);
      TempDir dir;
      if (aside == Aside::Unnamed && !unnamed_files_here(dir.path())) {
        ADD_FAILURE() << "no unnamed files in " << dir.path();
        break;
      }
      c.setup(dir);
      const bool too_large = c.expected == EFBIG;
      const auto prepare = [&] {
        ::umask(027);
        if (too_large) {
          // The file-size limit fails the write part way, as a full disk does.
          ::signal(SIGXFSZ, SIG_IGN);
          rlimit small{8, 8};
          ::setrlimit(RLIMIT_FSIZE, &small);
        }
      };
      const std::string bytes = too_large ? std::string(64, 'x') : "new";
      const pid_t pid = fork_child(aside, dir.path(), prepare, [&] {
        bool refused = false;
        auto options = c.options;
        options.rename_refused = &refused;
        const auto ec = kalvex::replace_file_atomically(dir / c.path, bytes, options);
        return outcome(ec, refused);
      });
      ASSERT_GT(pid, 0);
      EXPECT_EQ(exit_status(pid), c.expected);
      c.check(dir);
    }
  }
}

// The target of `fd` in process `pid`.
std::string fd_target(pid_t pid, std::uint64_t fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// A writer killed with SIGKILL just after its first write into the new file
// (the bytes there, the file not yet in place) leaves the old contents; with
// unnamed files it leaves nothing else either. The child is traced, so the
// moment is the same on every run however loaded the machine.
TEST(ReplaceFileAtomically, AWriterKilledMidWriteLeavesTheOldFile) {
  for (const Aside aside : {Aside::Unnamed, Aside::Named}) {
    for (const std::string& name : {std::string("f"), kLongName}) {
      SCOPED_TRACE(std::string(aside_name(aside)) + ", a name of " + std::to_string(name.size()) + " bytes");
      TempDir dir;
      dir.write(name, "old");
      const std::string big(4 << 20, 'n');
      const pid_t pid = fork_child(
          aside, dir.path(),
          [] {
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTrace);
            ::raise(SIGSTOP);
          },
          [&] { return kalvex::replace_file_atomically(dir / name, big).value(); });
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_NE(WEXITSTATUS(status), kNoTrace) << "this system lets no process trace its child";
        FAIL() << "child exited with " << WEXITSTATUS(status);
      }
      ASSERT_TRUE(WIFSTOPPED(status));
      ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
      std::string written;  // what the child's descriptor named at the write
      bool in_write = false;
      int signal = 0;
      for (;;) {
        ASSERT_EQ(::ptrace(PTRACE_SYSCALL, pid, nullptr, signal), 0);
        signal = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFEXITED(status) || WIFSIGNALED(status)) << "the child finished without writing into " << dir.path();
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
          if (WSTOPSIG(status) != SIGSTOP) signal = WSTOPSIG(status);
          continue;
        }
        if (in_write) break;  // the write has returned: kill now
        __ptrace_syscall_info info{};
        ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info), 0);
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || (info.entry.nr != SYS_write && info.entry.nr != SYS_pwrite64))
          continue;
        written = fd_target(pid, info.entry.args[0]);
        in_write = written.starts_with(dir.path().string());
      }
      ::kill(pid, SIGKILL);
      EXPECT_EQ(exit_status(pid), 200 + SIGKILL);

      EXPECT_EQ(kalvex::read_file_bytes(dir / name).value_or("?"), "old");
      const auto left = entries(dir.path());
      if (aside == Aside::Unnamed) {
        EXPECT_TRUE(written.ends_with("(deleted)")) << written;
        EXPECT_EQ(left, std::vector<std::string>{name});
      } else {
        // Without unnamed files the named sibling is what such a kill leaves;
        // seeing it here shows the kill came between its open and the rename.
        // A long name is cut short in it; the start's sweep still knows it.
        ASSERT_EQ(left.size(), 2u);
        const std::string& sibling = left[0] == name ? left[1] : left[0];
        EXPECT_TRUE(sibling.starts_with(name.substr(0, 235) + ".kalvex-") && sibling.ends_with(".tmp")) << sibling;
        EXPECT_TRUE(kalvex::is_replace_leftover(sibling)) << sibling;
        EXPECT_EQ(kalvex::remove_replace_leftovers(dir.path()), 1u);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
      }
    }
  }
}

std::pair<uid_t, gid_t> owner_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// A file of another user keeps its owner and group: given to the new file
// where this process may (root), else kept by writing the file in place.
// Never a set-user-id file of the writer's with the new contents.
TEST(ReplaceFileAtomically, KeepsTheOwnerOrWritesInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kWriter = 2000;  // an unprivileged writer, for the second half
  struct Case {
    const char* what;
    mode_t mode;
    bool unprivileged;
    int expected;
    mode_t mode_after;
    bool same_inode;
    const char* contents;
  };
  const Case cases[] = {
      {"root, a set-user-id file", 04755, false, 0, 0755, false, "new"},
      {"root, a file only its owner reads", 0600, false, 0, 0600, false, "new"},
      {"another user, a file it may write", 0666, true, 0, 0666, true, "new"},
      {"another user, a file it may not write", 0644, true, EACCES, 0644, true, "old"},
  };
  for (const Aside aside : {Aside::Unnamed, Aside::Named}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(aside_name(aside)) + ": " + c.what);
      TempDir dir;
      ::chmod(dir.path().c_str(), 0777);
      dir.write("f", "old");
      ASSERT_EQ(::chown((dir / "f").c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(::chmod((dir / "f").c_str(), c.mode), 0);
      const ino_t before = inode_of(dir / "f");
      const auto prepare = [&] {
        if (c.unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0))
          ::_exit(kNoFilter);
      };
      const pid_t pid = fork_child(aside, dir.path(), prepare,
                                   [&] { return kalvex::replace_file_atomically(dir / "f", "new").value(); });
      ASSERT_GT(pid, 0);
      EXPECT_EQ(exit_status(pid), c.expected);
      EXPECT_EQ(kalvex::read_file_bytes(dir / "f").value_or("?"), c.contents);
      EXPECT_EQ(owner_of(dir / "f"), std::make_pair(kOwner, gid_t{kOwner}));
      EXPECT_EQ(mode_of(dir / "f"), c.mode_after);
      EXPECT_EQ(inode_of(dir / "f") == before, c.same_inode);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    }
  }
}

// Rewritten in place, from bytes or from another file: the same inode (a
// hard link shows the new bytes), and new bytes that do not fit (here past
// the file-size limit, as on a full disk) leave the old ones as they were.
TEST(RewriteInPlace, KeepsTheFileAndItsOldBytesWhenTheNewDoNotFit) {
  struct Case {
    const char* what;
    std::string old_bytes;
    std::string new_bytes;
    int expected;
    std::string after;
  };
  const std::string big(64, 'x');
  const Case cases[] = {
      {"longer", "0123456789", "abcdefghijklm", 0, "abcdefghijklm"},
      {"shorter", "0123456789", "ab", 0, "ab"},
      {"as long", "0123456789", "abcdefghij", 0, "abcdefghij"},
      {"emptied", "0123456789", "", 0, ""},
      {"into an empty file", "", "abc", 0, "abc"},
      {"past the limit", "0123456789", big, EFBIG, "0123456789"},
      {"an empty file past the limit", "", big, EFBIG, ""},
  };
  for (const bool from_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(from_file ? "from a file, " : "") + c.what);
      TempDir dir;
      dir.write("f", c.old_bytes);
      dir.write("source", c.new_bytes);
      fs::create_hard_link(dir / "f", dir / "link");
      const ino_t before = inode_of(dir / "f");
      const auto prepare = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
      };
      const pid_t pid = fork_child(Aside::Unnamed, dir.path(), prepare, [&] {
        kalvex::UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
        if (!from_file) return kalvex::rewrite_in_place(fd.get(), c.new_bytes).value();
        kalvex::UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
        return kalvex::rewrite_in_place_from(fd.get(), source.get(), c.new_bytes.size()).value();
      });
      ASSERT_GT(pid, 0);
      EXPECT_EQ(exit_status(pid), c.expected);
      EXPECT_EQ(kalvex::read_file_bytes(dir / "f").value_or("?"), c.after);
      EXPECT_EQ(kalvex::read_file_bytes(dir / "link").value_or("?"), c.after);
      EXPECT_EQ(inode_of(dir / "f"), before);
    }
  }
}

}  // namespace

namespace {

// Set-user-id and set-group-id are gone once new bytes are in, whoever
// writes: root (who clears them itself before the first byte) or another
// user, whom the kernel clears them for on the first write; and the write
// never fails for them. Set-group-id without group execute grants nothing
// and stays for a writer of the file's group who may not change its mode.
TEST(RewriteInPlace, LeavesNoSetIdBitThatGrantsRightsAsRootOrAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kWriter = 2000;
  struct Case {
    const char* what;
    mode_t mode;
    bool unprivileged;
    mode_t mode_after;
  };
  const Case cases[] = {
      {"root, set-user-id", 04755, false, 0755},          {"root, set-group-id", 02755, false, 0755},
      {"root, both", 06776, false, 0776},                 {"root, set-group-id without execute", 02766, false, 0766},
      {"another user, set-user-id", 04777, true, 0777},   {"another user, both", 06776, true, 0776},
      {"another user, set-group-id", 02776, true, 0776},  {"another user of its group, set-group-id without execute", 02766, true, 02766},
  };
  for (const bool from_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(from_file ? "from a file, " : "") + c.what);
      TempDir dir;
      ::chmod(dir.path().c_str(), 0777);
      dir.write("f", "old bytes");
      dir.write("source", "#!/bin/sh\nid\n");
      ASSERT_EQ(::chown((dir / "f").c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(::chmod((dir / "f").c_str(), c.mode), 0);
      const auto prepare = [&] {
        // The writer is of the file's group, so a group-writable file is its to write.
        if (c.unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kWriter) != 0))
          ::_exit(kNoFilter);
      };
      const pid_t pid = fork_child(Aside::Unnamed, dir.path(), prepare, [&] {
        kalvex::UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd) return errno;
        if (!from_file) return kalvex::rewrite_in_place(fd.get(), "#!/bin/sh\nid\n").value();
        kalvex::UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
        return kalvex::rewrite_in_place_from(fd.get(), source.get(), 13).value();
      });
      ASSERT_GT(pid, 0);
      EXPECT_EQ(exit_status(pid), 0);
      EXPECT_EQ(kalvex::read_file_bytes(dir / "f").value_or("?"), "#!/bin/sh\nid\n");
      EXPECT_EQ(mode_of(dir / "f"), c.mode_after);
      EXPECT_EQ(owner_of(dir / "f"), std::make_pair(kOwner, gid_t{kOwner}));
    }
  }
}

}  // namespace
