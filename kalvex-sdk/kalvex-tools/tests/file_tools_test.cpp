#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvex-tools/builtin.hpp"
#include "support/engine_process_test.hpp"

namespace {

using namespace kalvex_tools;
using kalvex::testkit::TempDir;

ToolResult call(const Tool& tool, json input) { return kalvex::testkit::run_coroutine(tool.execute(std::move(input))); }

void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Moves a file's modification time so a cache sees an outside change.
void touch_later(const std::filesystem::path& p) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

constexpr const char* kNotice =
    "File unchanged since last read. The content from the earlier Read tool_result in this conversation is still "
    "current \xE2\x80\x94 refer to that instead of re-reading.";

TEST(ReadToolTest, WindowsAndNumbering) {
  TempDir dir;
  put(dir / "three.txt", "a\r\nb\nc");
  put(dir / "empty.txt", "");
  put(dir / "nl.txt", "\n");
  ReadTool read;
  const auto three = (dir / "three.txt").string();
  struct Case {
    json input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"file_path", three}}, "     1\ta\n     2\tb\n     3\tc"},
      {{{"file_path", three}, {"offset", 1}, {"limit", 1}}, "     2\tb"},
      {{{"file_path", three}, {"offset", 10}}, ""},
      {{{"file_path", three}, {"limit", 0}}, ""},
      {{{"file_path", three}, {"offset", -1}}, "     1\ta\n     2\tb\n     3\tc"},
      {{{"file_path", three}, {"offset", 1.5}}, "     1\ta\n     2\tb\n     3\tc"},
      {{{"file_path", three}, {"offset", "1"}}, "     1\ta\n     2\tb\n     3\tc"},
      {{{"file_path", three}, {"offset", 2}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, "     3\tc"},
      {{{"file_path", (dir / "empty.txt").string()}}, ""},
      {{{"file_path", (dir / "nl.txt").string()}}, "     1\t"},
  };
  for (const auto& c : cases) {
    auto r = call(read, c.input);
    EXPECT_FALSE(r.is_error) << c.input.dump();
    EXPECT_EQ(r.content, c.want) << c.input.dump();
  }
  EXPECT_EQ(call(read, json::object()), ToolResult::error("Missing required parameter: file_path"));
  EXPECT_EQ(call(read, json{{"file_path", 3}}), ToolResult::error("Missing required parameter: file_path"));
  EXPECT_EQ(call(read, json{{"file_path", (dir / "none").string()}}),
            ToolResult::error("Failed to read file " + (dir / "none").string() + ": No such file or directory"));
  EXPECT_EQ(call(read, json{{"file_path", dir.path().string()}}),
            ToolResult::error("Failed to read file " + dir.path().string() + ": Is a directory"));
  EXPECT_EQ(read.describe(json{{"file_path", "/x"}}), "Read /x");
  EXPECT_EQ(read.describe(json::object()), "Read unknown");
}

TEST(ReadToolTest, BinaryProbeAndInvalidUtf8) {
  TempDir dir;
  std::string late_zero(9000, 'x');
  late_zero[8999] = '\0';
  put(dir / "late", late_zero);
  put(dir / "bin.png", std::string("\x89PNG\0\0", 6));
  put(dir / "bad", "ok\xFFz");
  ReadTool read;
  EXPECT_EQ(call(read, json{{"file_path", (dir / "bin.png").string()}}).content, "(binary file, 6 bytes)");
  auto late = call(read, json{{"file_path", (dir / "late").string()}});
  EXPECT_EQ(late.content.size(), 7 + 9000u);
  EXPECT_EQ(call(read, json{{"file_path", (dir / "bad").string()}}).content, "     1\tok\xEF\xBF\xBDz");
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "\n";
  put(dir / "many", many);
  auto big = call(read, json{{"file_path", (dir / "many").string()}, {"offset", 999999}});
  EXPECT_EQ(big.content, "1000000\t");
}

TEST(ReadToolTest, RepeatedUnchangedReadAnswersTheNotice) {
  TempDir dir;
  const auto path = (dir / "f.txt").string();
  put(path, "x\ny\n");
  auto cache = make_shared_file_cache({});
  ReadTool read(cache);
  const json full{{"file_path", path}};
  const json window{{"file_path", path}, {"offset", 1}};
  EXPECT_EQ(call(read, full).content, "     1\tx\n     2\ty");
  EXPECT_EQ(call(read, full).content, kNotice);
  EXPECT_EQ(std::string_view(kNotice).size(), 156u);
  EXPECT_EQ(call(read, window).content, "     2\ty");
  EXPECT_EQ(call(read, window).content, kNotice);
  touch_later(path);
  EXPECT_EQ(call(read, window).content, "     2\ty");
  // Without a cache there is never a notice.
  ReadTool plain;
  EXPECT_EQ(call(plain, full).content, call(plain, full).content);
}

TEST(WriteEditToolTest, WriteCreatesUpdatesAndRecords) {
  TempDir dir;
  auto cache = make_shared_file_cache({});
  WriteTool write(cache);
  ReadTool read(cache);
  const auto path = (dir / "a/b/new.txt").string();
  EXPECT_EQ(call(write, json{{"file_path", path}, {"content", "one\ntwo"}}),
            ToolResult::success("Created " + path + " (2 lines)"));
  EXPECT_EQ(slurp(path), "one\ntwo");
  EXPECT_EQ(call(write, json{{"file_path", path}, {"content", ""}}), ToolResult::success("Updated " + path + " (0 lines)"));
  EXPECT_EQ(call(read, json{{"file_path", path}}).content, kNotice);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "a/b")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"new.txt"});
  // A file rewritten keeps its mode: a script stays executable.
  std::filesystem::permissions(path, std::filesystem::perms(0750));
  EXPECT_FALSE(call(write, json{{"file_path", path}, {"content", "#!/bin/sh\n"}}).is_error);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0750));

  // A link at the path is replaced by a regular file.
  put(dir / "target", "t");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  call(write, json{{"file_path", (dir / "link").string()}, {"content", "new"}});
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "target"), "t");

  EXPECT_EQ(call(write, json{{"content", "x"}}), ToolResult::error("Missing required parameter: file_path"));
  EXPECT_EQ(call(write, json{{"file_path", path}}), ToolResult::error("Missing required parameter: content"));
  put(dir / "file", "f");
  auto blocked = call(write, json{{"file_path", (dir / "file/sub/x").string()}, {"content", "x"}});
  EXPECT_TRUE(blocked.is_error);
  EXPECT_TRUE(blocked.content.starts_with("Failed to create directories: ")) << blocked.content;
}

TEST(WriteEditToolTest, WriteFailures) {
  TempDir dir;
  const auto path = (dir / "f.txt").string();
  put(path, "old");
  // A directory under a name beside the file (as temporaries were once
  // named) stops nothing and is left alone.
  std::filesystem::create_directory(path + ".tmp." + std::to_string(::getpid()));
  WriteTool write;
  EXPECT_FALSE(call(write, json{{"file_path", path}, {"content", "new"}}).is_error);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp." + std::to_string(::getpid())));
  // A directory at the path itself makes the rename fail and the direct write fail too.
  std::filesystem::create_directory(dir / "d");
  auto d = call(write, json{{"file_path", (dir / "d").string()}, {"content", "x"}});
  EXPECT_EQ(d, ToolResult::error("Failed to write file: Is a directory"));
}

// The call with this process's file-size limit at 8 bytes: writes past it
// fail part way (EFBIG, SIGXFSZ ignored), as on a full disk.
ToolResult call_past_file_size_limit(const Tool& tool, json input) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = call(tool, std::move(input));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, handler);
  return r;
}

// A write that fails half way (here at the file-size limit, as on a full disk)
// keeps the old file and leaves nothing beside it; a file beside it that
// looks like a leftover may be the user's and is left alone.
TEST(WriteEditToolTest, AWriteFailingHalfWayLeavesNothingBehind) {
  TempDir dir;
  const auto path = (dir / "f.txt").string();
  put(path, "old");
  WriteTool write;
  EXPECT_EQ(call_past_file_size_limit(write, json{{"file_path", path}, {"content", std::string(64, 'x')}}),
            ToolResult::error("Failed to write file: File too large"));
  EXPECT_EQ(slurp(path), "old");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.txt"});

  put(path + ".tmp." + std::to_string(::getpid()), "stale");
  EXPECT_FALSE(call(write, json{{"file_path", path}, {"content", "new"}}).is_error);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(slurp(path + ".tmp." + std::to_string(::getpid())), "stale");

  // Edit writes in place: the old text stays too.
  EditTool edit;
  EXPECT_EQ(call_past_file_size_limit(
                edit, json{{"file_path", path}, {"old_string", "new"}, {"new_string", std::string(64, 'x')}}),
            ToolResult::error("Failed to write file: File too large"));
  EXPECT_EQ(slurp(path), "new");
}

// Run as root, a rewrite of another user's file keeps its owner and group
// and never carries set-user-id or set-group-id over to the model's content.
TEST(WriteEditToolTest, AFileOfAnotherOwnerKeepsItsOwnerAndLosesSetUserId) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    mode_t after;
  };
  const Case cases[] = {{"setuid", 04755, 0755}, {"setgid", 02755, 0755}, {"private", 0600, 0600}};
  WriteTool write;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / c.name).string();
    put(path, "old");
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(call(write, json{{"file_path", path}, {"content", "#!/bin/sh\nid\n"}}),
              ToolResult::success("Updated " + path + " (2 lines)"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(slurp(path), "#!/bin/sh\nid\n");
  }
}

TEST(WriteEditToolTest, EditChecksTheCacheAndCountsOccurrences) {
  TempDir dir;
  auto cache = make_shared_file_cache({});
  EditTool edit(cache);
  ReadTool read(cache);
  const auto path = (dir / "f.txt").string();
  put(path, "aaaa");
  auto edit_of = [&](json extra) {
    json in{{"file_path", path}};
    in.update(extra);
    return call(edit, in);
  };
  EXPECT_EQ(edit_of({{"old_string", "aa"}, {"new_string", "b"}}),
            ToolResult::error("You must Read " + path +
                              " before editing. Use the Read tool first so the file content is loaded into context."));
  EXPECT_EQ(slurp(path), "aaaa");
  call(read, json{{"file_path", path}, {"offset", 0}, {"limit", 1}});  // a windowed read is enough
  EXPECT_EQ(edit_of({{"old_string", "aa"}, {"new_string", "b"}}),
            ToolResult::error("Multiple matches found (2). Use replace_all or provide more context."));
  EXPECT_EQ(edit_of({{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}}),
            ToolResult::success("Edited " + path + ": replaced 2 occurrence(s)"));
  EXPECT_EQ(slurp(path), "bb");
  // The edit recorded the write: a second edit needs no Read.
  EXPECT_EQ(edit_of({{"old_string", "bb"}, {"new_string", "c"}, {"replace_all", "yes"}}),
            ToolResult::success("Edited " + path + ": replaced 1 occurrence(s)"));
  EXPECT_EQ(edit_of({{"old_string", "zz"}, {"new_string", "c"}}), ToolResult::error("old_string not found in file"));
  touch_later(path);
  EXPECT_EQ(edit_of({{"old_string", "c"}, {"new_string", "d"}}),
            ToolResult::error("File " + path +
                              " has been modified externally since last read. Read the file again to see the current "
                              "content before editing."));
  call(read, json{{"file_path", path}});
  EXPECT_FALSE(edit_of({{"old_string", "c"}, {"new_string", "d"}}).is_error);

  EXPECT_EQ(edit_of({{"new_string", "d"}}), ToolResult::error("Missing required parameter: old_string"));
  EXPECT_EQ(edit_of({{"old_string", "d"}}), ToolResult::error("Missing required parameter: new_string"));
  EXPECT_EQ(call(edit, json{{"old_string", "d"}}), ToolResult::error("Missing required parameter: file_path"));
}

TEST(WriteEditToolTest, EmptyOldStringAndNoCache) {
  TempDir dir;
  EditTool edit;  // no cache: no read-before-write check
  const auto empty = (dir / "empty").string();
  const auto word = (dir / "word").string();
  put(empty, "");
  put(word, "h\xC3\xA9");
  EXPECT_EQ(call(edit, json{{"file_path", empty}, {"old_string", ""}, {"new_string", "new"}}),
            ToolResult::success("Edited " + empty + ": replaced 1 occurrence(s)"));
  EXPECT_EQ(slurp(empty), "new");
  EXPECT_EQ(call(edit, json{{"file_path", word}, {"old_string", ""}, {"new_string", "-"}}),
            ToolResult::error("Multiple matches found (3). Use replace_all or provide more context."));
  call(edit, json{{"file_path", word}, {"old_string", ""}, {"new_string", "-"}, {"replace_all", true}});
  EXPECT_EQ(slurp(word), "-h-\xC3\xA9-");
  put(dir / "bin", "\xFF");
  auto bad = call(edit, json{{"file_path", (dir / "bin").string()}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_TRUE(bad.content.starts_with("Failed to read file " + (dir / "bin").string() + ": ")) << bad.content;
  EXPECT_EQ(edit.describe(json{{"file_path", "/p"}}), "Edit /p");
  EXPECT_EQ(WriteTool().describe(json::object()), "Write to unknown");
}

// Edit, and Write where the rename cannot be done (the file is a mount point:
// a bind mount of itself), write in place; as root over another user's
// set-id file they leave no set-id bit, and say the file was written.
TEST(WriteEditToolTest, InPlaceWritesAsRootLeaveNoSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    mode_t after;
  };
  const Case cases[] = {{"setuid", 04755, 0755}, {"setgid", 02755, 0755}, {"both", 06775, 0775}, {"setgid-no-x", 02766, 0766}};
  const auto make = [&](const std::string& path, mode_t mode) {
    put(path, "old text");
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EditTool edit;
  WriteTool write;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = (dir / (std::string("edit-") + c.name)).string();
    make(edited, c.mode);
    EXPECT_EQ(call(edit, json{{"file_path", edited}, {"old_string", "old"}, {"new_string", "new"}}),
              ToolResult::success("Edited " + edited + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(slurp(edited), "new text");
    EXPECT_EQ(mode_of(edited), c.after);

    const auto mounted = (dir / (std::string("mounted-") + c.name)).string();
    make(mounted, c.mode);
    if (::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "no bind mount here: " << std::strerror(errno);
      continue;
    }
    const ToolResult r = call(write, json{{"file_path", mounted}, {"content", "#!/bin/sh\nid\n"}});
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_NE(r.content.find("used direct write"), std::string::npos) << r.content;
    EXPECT_EQ(slurp(mounted), "#!/bin/sh\nid\n");
    EXPECT_EQ(mode_of(mounted), c.after);
    ::umount2(mounted.c_str(), MNT_DETACH);
  }
}

// The half of the next test that runs as another user: only with the folder
// named in KALVEX_SETID_DIR, started by that test.
TEST(WriteEditToolTest, EditsAndWritesInPlaceAsAnotherUser) {
  const char* dir = std::getenv("KALVEX_SETID_DIR");
  if (!dir) GTEST_SKIP() << "run by WriteEditToolTest.InPlaceWritesAsAnotherUserLeaveNoBitThatGrantsRights";
  const std::filesystem::path d(dir);
  EditTool edit;
  for (const char* name : {"e1", "e2", "e3"}) {
    const auto path = (d / name).string();
    EXPECT_EQ(call(edit, json{{"file_path", path}, {"old_string", "old"}, {"new_string", "new"}}),
              ToolResult::success("Edited " + path + ": replaced 1 occurrence(s)"));
  }
}

// Edit as a user that is not root, over set-id files of another owner it
// may write (04777 and 06776 through "other", 02766 through its group): the
// edit succeeds and the file holds it, with no bit left that grants rights
// (set-group-id without group execute grants nothing and stays).
TEST(WriteEditToolTest, InPlaceWritesAsAnotherUserLeaveNoBitThatGrantsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user and to become another";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto d = tmp / "shared";
  std::filesystem::create_directories(d);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  const std::pair<const char*, mode_t> files[] = {{"e1", 04777}, {"e2", 02766}, {"e3", 06776}};
  for (const auto& [name, mode] : files) {
    put(d / name, "old text");
    ASSERT_EQ(::chown((d / name).c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((d / name).c_str(), mode), 0);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "KALVEX_SETID_DIR='" + d.string() +
                              "' setpriv --reuid=2000 --regid=1000 --clear-groups '" + self +
                              "' --gtest_filter=WriteEditToolTest.EditsAndWritesInPlaceAsAnotherUser > '" +
                              (tmp / "child.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << slurp(tmp / "child.log");
  const std::pair<const char*, mode_t> after[] = {{"e1", 0777}, {"e2", 02766}, {"e3", 0776}};
  for (const auto& [name, mode] : after) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((d / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(slurp(d / name), "new text");
  }
}

}  // namespace
