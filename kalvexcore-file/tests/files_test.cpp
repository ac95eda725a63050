// The file routes over a real server: confinement, reading and listing,
// changing files, uploads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "file_test_support.hpp"
#include "kalvexcore-common/fs.hpp"

namespace kalvexcore_file {
namespace {

namespace fs = std::filesystem;
using kalvex::json;
using test::FileServer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PathSafety, ConfinesByComponentsAndFollowsLinks) {
  kalvex::testkit::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  fs::create_directories(tmp / "a/bc");
  tmp.write("a/bc/x", "x");
  tmp.write("a/b/in.txt", "in");
  fs::create_symlink(tmp / "a/bc/x", tmp / "a/b/link-out");
  const Roots roots{tmp / "a/b", tmp / "missing-root"};

  EXPECT_EQ(path_safety::validate_path((tmp / "a/b").native(), roots).value(), tmp / "a/b");
  auto bc = path_safety::validate_path((tmp / "a/bc/x").native(), roots);
  ASSERT_FALSE(bc);
  EXPECT_EQ(bc.error().kind, FileError::Kind::PathOutsideSandbox);
  EXPECT_EQ(bc.error().operation, "access");
  EXPECT_EQ(bc.error().message, "path '" + (tmp / "a/bc/x").native() + "' is outside the allowed sandbox");
  EXPECT_EQ(path_safety::validate_path((tmp / "a/b/link-out").native(), roots).error().kind,
            FileError::Kind::PathOutsideSandbox);
  auto missing = path_safety::validate_path((tmp / "a/b/none").native(), roots);
  EXPECT_EQ(missing.error().message,
            "cannot resolve path '" + (tmp / "a/b/none").native() + "': No such file or directory (os error 2)");
  EXPECT_EQ(path_safety::validate_path_for_write((tmp / "a/b/new.txt").native(), roots).value(), tmp / "a/b/new.txt");
  EXPECT_EQ(path_safety::validate_path_for_write("notes.txt", roots).error().message.rfind("cannot resolve parent of 'notes.txt'", 0), 0u);
  EXPECT_EQ(path_safety::validate_path_for_write((tmp / "a/b/new.txt").native(), roots).value(), tmp / "a/b/new.txt");
  EXPECT_EQ(path_safety::validate_path_with_extra_root((tmp / "a/bc/x").native(), roots, (tmp / "a/bc").native()).value(),
            tmp / "a/bc/x");
  // A NUL byte never resolves (the system would read only the front).
  EXPECT_FALSE(path_safety::validate_path((tmp / "a/b/in.txt").native() + std::string("\0x", 2), roots));

  EXPECT_TRUE(path_safety::has_traversal("a/../b"));
  EXPECT_TRUE(path_safety::has_traversal(".."));
  EXPECT_TRUE(path_safety::has_traversal(std::string("x\0y", 3)));
  for (const char* good : {"./a", "a//b", "a..b", "/abs/.x"}) EXPECT_FALSE(path_safety::has_traversal(good)) << good;
  EXPECT_TRUE(path_safety::path_uses_allowed_root(roots, (tmp / "a/b/not/yet.txt").native(), std::nullopt));
  EXPECT_FALSE(path_safety::path_uses_allowed_root(roots, (tmp / "a/bc/y").native(), std::nullopt));
}

TEST(FileRoutes, ReadsWithinTheRootsAndRefusesTheRest) {
  FileServer s;
  fs::create_directories(s.root / "sub");
  std::ofstream(s.root / "b.txt") << "hello";
  std::ofstream(s.root / "bad.bin") << std::string("\xff\xfe", 2);
  std::ofstream(s.outside / "secret.txt") << "secret";
  fs::create_symlink(s.outside / "secret.txt", s.root / "link-out");
  const std::string r = s.root.native();

  struct Case {
    std::string path;
    long status;
    json data_or_code;
  } cases[] = {
      {r + "/b.txt", 200, "hello"},
      {r + "/./b.txt", 200, "hello"},
      {r + "/sub/../b.txt", 400, "BAD_REQUEST"},
      {r + "/link-out", 403, "PATH_OUTSIDE_SANDBOX"},
      {(s.outside / "secret.txt").native(), 403, "PATH_OUTSIDE_SANDBOX"},
      {r + "/missing.txt", 200, nullptr},          // an absent file in an allowed place
      {r + "/no/such/dir/x.txt", 200, nullptr},    // lexically under a root
      {(s.outside / "none.txt").native(), 400, "BAD_REQUEST"},
      {r + "/sub", 400, "BAD_REQUEST"},
      {r + "/bad.bin", 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    auto a = s.post("/api/fs/read", {{"path", c.path}});
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.text;
    if (c.status == 200) EXPECT_EQ(a.body["data"], c.data_or_code) << c.path;
    else EXPECT_EQ(a.body["code"], c.data_or_code) << c.path;
  }
  auto traversal = s.post("/api/fs/read", {{"path", r + "/sub/../b.txt"}});
  EXPECT_EQ(traversal.body["error"], "path '" + r + "/sub/../b.txt' contains invalid traversal patterns");
  auto nul = s.post("/api/fs/read", {{"path", r + std::string("/b.txt\0x", 8)}});
  EXPECT_EQ(nul.status, 400);
  auto dir = s.post("/api/fs/read", {{"path", r + "/sub"}});
  EXPECT_EQ(dir.body["error"], "path '" + r + "/sub' is a directory; expected a file");
  auto outside = s.post("/api/fs/read", {{"path", (s.outside / "secret.txt").native()}});
  EXPECT_EQ(outside.body["details"], json({{"field", "path"}, {"operation", "access"}}));
  // The workspace is one more root; read-buffer takes any bytes.
  EXPECT_EQ(s.post("/api/fs/read", {{"path", (s.outside / "secret.txt").native()}, {"workspace", s.outside.native()}}).body["data"],
            "secret");
  EXPECT_EQ(s.post("/api/fs/read-buffer", {{"path", r + "/bad.bin"}}).body["data"], "//4=");
  // A JSON body is required.
  auto wrong = kalvex::http::test::http("POST", s.server->url("/api/fs/read"), {"Content-Type: text/plain"}, "{}");
  EXPECT_EQ(wrong.status, 415);
}

TEST(FileRoutes, ReadsUpTo256MiBAndNotOneByteMore) {
  FileServer s;
  const fs::path big = s.root / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 256; ++i) out << block;
  }
  // The answer is looked at as the bytes it is: parsing 256 MiB of JSON
  // would cost the test ten times what the server spends.
  const auto exact = kalvex::http::test::http("POST", s.server->url("/api/fs/read"), {"Content-Type: application/json"},
                                              json{{"path", big.native()}}.dump());
  ASSERT_EQ(exact.status, 200);
  const std::string head = R"({"success":true,"data":")", tail = R"("})";
  ASSERT_TRUE(exact.body.starts_with(head)) << exact.body.substr(0, 200);
  ASSERT_TRUE(exact.body.ends_with(tail)) << exact.body.substr(exact.body.size() - std::min<std::size_t>(200, exact.body.size()));
  EXPECT_EQ(exact.body.size() - head.size() - tail.size(), 268435456u);
  EXPECT_EQ(exact.body.find_first_not_of('a', head.size()), exact.body.size() - tail.size());
  std::ofstream(big, std::ios::app) << "a";
  auto over = s.post("/api/fs/read", {{"path", big.native()}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"], "file '" + big.native() + "' exceeds 256 MB limit (268435457 bytes)");
  fs::remove(big);
}

TEST(FileRoutes, MetadataAndTheTwoLevelTree) {
  FileServer s;
  fs::create_directories(s.root / "Zeta/inner");
  fs::create_directories(s.root / "alpha");
  fs::create_directories(s.root / "B");
  std::ofstream(s.root / "aaa.txt") << "x";
  std::ofstream(s.root / "README") << "x";
  fs::create_symlink(s.root / "alpha", s.root / "link-dir");
  const std::string r = s.root.native();

  auto meta = s.post("/api/fs/metadata", {{"path", r + "/aaa.txt"}});
  EXPECT_EQ(meta.body["data"]["type"], "text/plain");
  EXPECT_FALSE(meta.body["data"].contains("is_directory"));
  EXPECT_EQ(meta.body["data"]["size"], 1);
  EXPECT_EQ(s.post("/api/fs/metadata", {{"path", r + "/README"}}).body["data"]["type"], "application/octet-stream");
  auto dmeta = s.post("/api/fs/metadata", {{"path", r + "/Zeta"}});
  EXPECT_EQ(dmeta.body["data"]["type"], "inode/directory");
  EXPECT_EQ(dmeta.body["data"]["is_directory"], true);
  EXPECT_EQ(s.post("/api/fs/metadata", {{"path", r + "/none"}}).status, 400);

  auto tree = s.post("/api/fs/dir", {{"dir", r}, {"root", r}});
  ASSERT_EQ(tree.status, 200) << tree.text;
  std::vector<std::string> names;
  for (const auto& n : tree.body["data"]) names.push_back(n["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Zeta", "alpha", "README", "aaa.txt", "link-dir"}));
  const json& zeta = tree.body["data"][1];
  EXPECT_EQ(zeta["relative_path"], "Zeta");
  ASSERT_EQ(zeta["children"].size(), 1u);
  EXPECT_EQ(zeta["children"][0]["relative_path"], "Zeta/inner");
  EXPECT_EQ(zeta["children"][0]["children"], json::array());  // a second-level directory
  const json& link = tree.body["data"][5];
  EXPECT_EQ(link["is_file"], true);
  EXPECT_FALSE(link.contains("children"));
}

TEST(FileRoutes, FlatListingHonoursIgnoreFilesOutsideGitAndIsCached) {
  FileServer s;
  fs::create_directories(s.root / "ws/src/deep");
  fs::create_directories(s.root / "ws/logs");
  std::ofstream(s.root / "ws/.gitignore") << "*.log\nlogs/\n!keep.log\n";
  std::ofstream(s.root / "ws/src/.ignore") << "deep/\n";
  std::ofstream(s.root / "ws/src/a.txt") << "a";
  std::ofstream(s.root / "ws/src/b.log") << "b";
  std::ofstream(s.root / "ws/src/keep.log") << "k";
  std::ofstream(s.root / "ws/src/deep/c.txt") << "c";
  std::ofstream(s.root / "ws/logs/d.txt") << "d";
  fs::create_symlink(s.root / "ws/missing", s.root / "ws/dangling");
  fs::create_symlink(s.root / "ws/src", s.root / "ws/dirlink");
  const std::string ws = (s.root / "ws").native();

  auto listed = s.post("/api/fs/list", {{"root", "  " + ws + " "}});
  ASSERT_EQ(listed.status, 200) << listed.text;
  std::set<std::string> rel;
  for (const auto& f : listed.body["data"]) rel.insert(f["relative_path"]);
  EXPECT_EQ(rel, (std::set<std::string>{".gitignore", "src/.ignore", "src/a.txt", "src/keep.log"}));

  // Cached until a write or remove in that workspace.
  std::ofstream(s.root / "ws/src/new.txt") << "n";
  EXPECT_EQ(s.post("/api/fs/list", {{"root", ws}}).body["data"].size(), 4u);
  ASSERT_EQ(s.post("/api/fs/write", {{"path", ws + "/src/other.txt"}, {"data", "o"}, {"workspace", ws}}).status, 200);
  EXPECT_EQ(s.post("/api/fs/list", {{"root", ws}}).body["data"].size(), 6u);

  EXPECT_EQ(s.post("/api/fs/list", {{"root", "   "}}).body["error"], "root is required");
  auto single = s.post("/api/fs/list", {{"root", ws + "/src/a.txt"}});
  ASSERT_EQ(single.body["data"].size(), 1u);
  EXPECT_EQ(single.body["data"][0]["relative_path"], "");
}

TEST(FileRoutes, FlatListingStopsAt20000Files) {
  FileServer s;
  fs::create_directories(s.root / "many");
  for (int i = 0; i < 20005; ++i) std::ofstream(s.root / "many" / ("f" + std::to_string(i)));
  auto listed = s.post("/api/fs/list", {{"root", (s.root / "many").native()}});
  EXPECT_EQ(listed.body["data"].size(), 20000u);
}

TEST(FileRoutes, WriteAndRemovePublishTheirChange) {
  FileServer s;
  fs::create_directories(s.root / "ws/dir/inner");
  std::ofstream(s.root / "ws/dir/inner/f") << "f";
  const std::string ws = (s.root / "ws").native();

  auto w = s.post("/api/fs/write", {{"path", ws + "/notes.txt"}, {"data", "text"}, {"workspace", ws}});
  ASSERT_EQ(w.status, 200) << w.text;
  EXPECT_EQ(w.body, json({{"success", true}, {"data", true}}));
  EXPECT_EQ(slurp(s.root / "ws/notes.txt"), "text");
  auto events = s.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "fileStream.contentUpdate");
  EXPECT_EQ(events[0].payload(), json({{"file_path", ws + "/notes.txt"},
                                       {"content", "text"},
                                       {"workspace", ws},
                                       {"relative_path", "notes.txt"},
                                       {"operation", "write"}}));

  // Without a workspace the file's folder is the workspace.
  ASSERT_EQ(s.post("/api/fs/write", {{"path", ws + "/dir/empty.txt"}, {"data", ""}}).status, 200);
  events = s.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload()["relative_path"], "empty.txt");
  EXPECT_EQ(events[0].payload()["content"], "");

  // Refused writes touch nothing and publish nothing.
  EXPECT_EQ(s.post("/api/fs/write", {{"path", ws + "/x/../y.txt"}, {"data", "n"}, {"workspace", ws}}).status, 400);
  auto no_parent = s.post("/api/fs/write", {{"path", ws + "/nope/y.txt"}, {"data", "n"}, {"workspace", ws}});
  EXPECT_EQ(no_parent.status, 400);
  EXPECT_FALSE(fs::exists(s.root / "ws/nope"));
  EXPECT_EQ(s.post("/api/fs/write", {{"path", ws + "/dir"}, {"data", "n"}, {"workspace", ws}}).status, 500);
  // A link at the target leading out of the roots is not written through.
  fs::create_symlink(s.outside / "victim.txt", s.root / "ws/out-link");
  EXPECT_EQ(s.post("/api/fs/write", {{"path", ws + "/out-link"}, {"data", "n"}, {"workspace", ws}}).status, 403);
  EXPECT_FALSE(fs::exists(s.outside / "victim.txt"));
  EXPECT_TRUE(s.events->take().empty());

  auto rm = s.post("/api/fs/remove", {{"path", ws + "/dir"}, {"workspace", ws}});
  ASSERT_EQ(rm.status, 200) << rm.text;
  EXPECT_EQ(rm.body, json({{"success", true}}));
  EXPECT_FALSE(fs::exists(s.root / "ws/dir"));
  events = s.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload()["operation"], "delete");
  EXPECT_FALSE(events[0].payload().contains("content"));
  EXPECT_EQ(s.post("/api/fs/remove", {{"path", ws + "/dir"}, {"workspace", ws}}).status, 400);
}

TEST(FileRoutes, RemovingALinkRemovesTheLinkNotItsTarget) {
  FileServer s;
  fs::create_directories(s.outside / "tree/sub");
  std::ofstream(s.outside / "tree/sub/keep.txt") << "keep";
  fs::create_symlink(s.outside / "tree", s.root / "tree-link");
  auto rm = s.post("/api/fs/remove", {{"path", (s.root / "tree-link").native()}});
  ASSERT_EQ(rm.status, 200) << rm.text;
  EXPECT_FALSE(fs::is_symlink(s.root / "tree-link"));
  EXPECT_EQ(slurp(s.outside / "tree/sub/keep.txt"), "keep");
}

TEST(FileRoutes, RenameCopyAndTemp) {
  FileServer s;
  fs::create_directories(s.root / "a");
  fs::create_directories(s.root / "in/dir");
  fs::create_directories(s.root / "src/p/q");
  fs::create_directories(s.root / "W");
  std::ofstream(s.root / "a/b.txt") << "b";
  std::ofstream(s.root / "a/taken.txt") << "t";
  std::ofstream(s.root / "in/a.txt") << "new a";
  std::ofstream(s.root / "W/a.txt") << "old a";
  std::ofstream(s.root / "src/p/q/r.txt") << "r";
  const std::string r = s.root.native();

  auto ren = s.post("/api/fs/rename", {{"path", r + "/a/b.txt"}, {"new_name", "c.txt"}});
  ASSERT_EQ(ren.status, 200) << ren.text;
  EXPECT_EQ(ren.body["data"]["new_path"], r + "/a/c.txt");
  EXPECT_EQ(s.post("/api/fs/rename", {{"path", r + "/a/c.txt"}, {"new_name", "taken.txt"}}).body["error"],
            "target '" + r + "/a/taken.txt' already exists");
  EXPECT_EQ(s.post("/api/fs/rename", {{"path", r + "/a/c.txt"}, {"new_name", "x/y"}}).body["error"],
            "new name 'x/y' must not contain path separators");
  EXPECT_EQ(slurp(s.root / "a/taken.txt"), "t");

  auto copy = s.post("/api/fs/copy", {{"file_paths", {r + "/in/a.txt", r + "/in/dir", "/missing.txt"}}, {"workspace", r + "/W"}});
  ASSERT_EQ(copy.status, 200) << copy.text;
  EXPECT_EQ(copy.body["data"]["copied_files"], json({r + "/in/a.txt"}));
  EXPECT_EQ(copy.body["data"]["failed_files"], json({r + "/in/dir", "/missing.txt"}));
  EXPECT_EQ(slurp(s.root / "W/a.txt"), "new a");
  auto rooted = s.post("/api/fs/copy", {{"file_paths", {r + "/src/p/q/r.txt"}}, {"workspace", r + "/W"}, {"source_root", r + "/src"}});
  EXPECT_EQ(rooted.body["data"]["copied_files"].size(), 1u);
  EXPECT_EQ(slurp(s.root / "W/p/q/r.txt"), "r");
  // A copy onto the file itself keeps its content.
  auto self = s.post("/api/fs/copy", {{"file_paths", {r + "/W/a.txt"}}, {"workspace", r + "/W"}});
  EXPECT_EQ(self.body["data"]["failed_files"], json({r + "/W/a.txt"}));
  EXPECT_EQ(slurp(s.root / "W/a.txt"), "new a");
  EXPECT_EQ(s.post("/api/fs/copy", {{"file_paths", json::array()}, {"workspace", r + "/none"}}).status, 400);

  auto t1 = s.post("/api/fs/temp", {{"file_name", "clip.png"}});
  ASSERT_EQ(t1.status, 200) << t1.text;
  EXPECT_EQ(t1.body["data"], (s.temp / "kalvexcore/clip.png").native());
  struct stat st {};
  ASSERT_EQ(::stat((s.temp / "kalvexcore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.post("/api/fs/temp", {{"file_name", "../x"}}).status, 400);
  EXPECT_EQ(s.post("/api/fs/temp", {{"file_name", "a/b"}}).status, 400);
  EXPECT_EQ(s.post("/api/fs/temp", {{"file_name", ""}}).status, 500);
}

// A copy writes only where a write may go: a link at the destination, or a
// linked folder on the way to it, is followed only while it stays inside the
// roots; one leading out (or to nothing) fails that entry and touches nothing
// outside. The source root is a place to read from, not to write into.
TEST(FileRoutes, ACopyNeverWritesThroughALinkOutOfTheRoots) {
  FileServer s;
  fs::create_directories(s.root / "src/sub");
  fs::create_directories(s.root / "ws");
  fs::create_directories(s.outside / "dir");
  for (const char* name : {"src/l.txt", "src/d.txt", "src/in.txt", "src/sub/x.txt", "src/v.txt"})
    std::ofstream(s.root / name) << "copied " << name;
  std::ofstream(s.outside / "victim.txt") << "outside";
  std::ofstream(s.root / "ws/real.txt") << "old";
  fs::create_symlink(s.outside / "victim.txt", s.root / "ws/l.txt");
  fs::create_symlink(s.outside / "none.txt", s.root / "ws/d.txt");
  fs::create_symlink(s.root / "ws/real.txt", s.root / "ws/in.txt");
  fs::create_symlink(s.outside / "dir", s.root / "ws/sub");
  const std::string src = (s.root / "src").native(), ws = (s.root / "ws").native();

  struct Case {
    std::string file;
    std::optional<std::string> source_root;
    bool copied;
  } cases[] = {
      {src + "/l.txt", std::nullopt, false},       // a link to an outside file
      {src + "/d.txt", std::nullopt, false},       // a dangling link leading out
      {src + "/in.txt", std::nullopt, true},       // a link inside: followed, as a write follows it
      {src + "/sub/x.txt", src, false},            // a linked folder leading out
  };
  for (const auto& c : cases) {
    json body = {{"file_paths", {c.file}}, {"workspace", ws}};
    if (c.source_root) body["source_root"] = *c.source_root;
    auto a = s.post("/api/fs/copy", body);
    ASSERT_EQ(a.status, 200) << c.file << " " << a.text;
    EXPECT_EQ(a.body["data"][c.copied ? "copied_files" : "failed_files"], json({c.file})) << c.file << " " << a.text;
  }
  EXPECT_EQ(slurp(s.outside / "victim.txt"), "outside");
  EXPECT_FALSE(fs::exists(s.outside / "none.txt"));
  EXPECT_TRUE(fs::is_empty(s.outside / "dir"));
  EXPECT_TRUE(fs::is_symlink(s.root / "ws/in.txt"));
  EXPECT_EQ(slurp(s.root / "ws/real.txt"), "copied src/in.txt");

  // A source root outside the allowed roots lends the destination nothing.
  fs::create_symlink(s.outside / "victim.txt", s.root / "ws/v.txt");
  auto rooted = s.post("/api/fs/copy", {{"file_paths", {src + "/v.txt"}}, {"workspace", ws}, {"source_root", s.outside.native()}});
  ASSERT_EQ(rooted.status, 200) << rooted.text;
  EXPECT_EQ(rooted.body["data"]["failed_files"], json({src + "/v.txt"}));
  EXPECT_EQ(slurp(s.outside / "victim.txt"), "outside");
}

// A copy gives a new file the source's permission bits and leaves an existing
// one its mode, never set-user-id or set-group-id: the copied bytes would run
// with the rights of the file's owner.
TEST(FileRoutes, ACopyCarriesNoSetIdBitsAndKeepsTheModeOfTheFileItReplaces) {
  FileServer s;
  fs::create_directories(s.root / "src");
  fs::create_directories(s.root / "ws");
  struct Case {
    const char* name;
    mode_t source;
    std::optional<mode_t> existing;
    mode_t expected;
  } cases[] = {
      {"suid-new", 04755, std::nullopt, 0755},     {"sgid-new", 02755, std::nullopt, 0755},
      {"plain-new", 0640, std::nullopt, 0640},     {"suid-over", 04755, 0600, 0600},
      {"sgid-over", 02755, 0644, 0644},            {"over-suid", 0700, 04755, 0755},
      {"over-sgid", 0700, 02750, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = s.root / "src" / c.name, to = s.root / "ws" / c.name;
    std::ofstream(from) << "new bytes";
    ASSERT_EQ(::chmod(from.c_str(), c.source), 0);
    if (c.existing) {
      std::ofstream(to) << "old";
      ASSERT_EQ(::chmod(to.c_str(), *c.existing), 0);
    }
    auto a = s.post("/api/fs/copy", {{"file_paths", {from.native()}}, {"workspace", (s.root / "ws").native()}});
    ASSERT_EQ(a.body["data"]["copied_files"].size(), 1u) << a.text;
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(slurp(to), "new bytes");
  }
}

// A write over a set-user-id or set-group-id file keeps its other bits and
// its inode but loses those two, whoever the server runs as.
TEST(FileRoutes, AWriteOverASetIdFileLeavesItWithoutSetIdBits) {
  FileServer s;
  fs::create_directories(s.root / "ws");
  for (const mode_t mode : {mode_t{04755}, mode_t{02750}, mode_t{06700}}) {
    SCOPED_TRACE(std::to_string(mode));
    const fs::path to = s.root / "ws" / ("tool" + std::to_string(mode));
    std::ofstream(to) << "old";
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(to.c_str(), &before), 0);
    auto a = s.post("/api/fs/write", {{"path", to.native()}, {"data", "new bytes"}, {"workspace", (s.root / "ws").native()}});
    ASSERT_EQ(a.status, 200) << a.text;
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(slurp(to), "new bytes");
  }
}

// Over another user's file the copy keeps that file's owner and mode, and a
// set-user-id source of a third user gives nothing of its own (root only:
// only root can make files of other users).
TEST(FileRoutes, ACopyOverAnotherUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  FileServer s;
  fs::create_directories(s.root / "src");
  fs::create_directories(s.root / "ws");
  const fs::path from = s.root / "src/tool", to = s.root / "ws/tool", fresh = s.root / "ws/fresh";
  std::ofstream(from) << "new bytes";
  ASSERT_EQ(::chown(from.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(from.c_str(), 06755), 0);
  std::ofstream(to) << "old";
  ASSERT_EQ(::chown(to.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(to.c_str(), &before), 0);
  auto a = s.post("/api/fs/copy", {{"file_paths", {from.native()}}, {"workspace", (s.root / "ws").native()}});
  ASSERT_EQ(a.body["data"]["copied_files"].size(), 1u) << a.text;
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(slurp(to), "new bytes");

  fs::rename(from, s.root / "src/fresh");
  auto b = s.post("/api/fs/copy", {{"file_paths", {(s.root / "src/fresh").native()}}, {"workspace", (s.root / "ws").native()}});
  ASSERT_EQ(b.body["data"]["copied_files"].size(), 1u) << b.text;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(FileRoutes, TheTemporaryAreaMustBeThisUsersOwnFolder) {
  FileServer s;
  fs::create_directories(s.outside / "elsewhere");
  fs::create_symlink(s.outside / "elsewhere", s.temp / "kalvexcore");
  EXPECT_EQ(s.post("/api/fs/temp", {{"file_name", "clip.png"}}).status, 500);
  EXPECT_TRUE(fs::is_empty(s.outside / "elsewhere"));
}

// A multipart body by hand: parts of (name, file name or none, content).
std::string form(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts) {
  std::string out;
  for (const auto& [name, file, content] : parts) {
    out += "--XB\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (file) out += "; filename=\"" + *file + "\"";
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--XB--\r\n";
}

TEST(FileRoutes, UploadsNumberTheirNamesAndKeepToTheLimit) {
  FileServer s;
  auto upload = [&](const std::string& body) {
    auto r = kalvex::http::test::http("POST", s.server->url("/api/fs/upload"),
                                      {"Content-Type: multipart/form-data; boundary=XB"}, body);
    return std::make_pair(r.status, kalvex::json::parse(r.body, nullptr, false));
  };
  const fs::path conv = s.temp / "kalvexcore/c1";
  for (const char* expected : {"report.pdf", "report(2).pdf", "report(3).pdf"}) {
    auto [status, body] = upload(form({{"file", "report.pdf", "%PDF"}, {"conversation_id", std::nullopt, " c1 "}}));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data"], (conv / expected).native());
  }
  for (const char* expected : {".env", ".env(2)"}) {
    auto [status, body] = upload(form({{"file", ".env", "A=1"}}));
    EXPECT_EQ(body["data"], (s.temp / "kalvexcore/general" / expected).native()) << status;
  }
  // The explicit name wins in either order; a Windows path keeps its last part.
  auto [s1, b1] = upload(form({{"file_name", std::nullopt, "chosen.txt"}, {"file", " C:\\Users\\me\\Desktop\\a.txt ", "x"}}));
  EXPECT_EQ(b1["data"], (s.temp / "kalvexcore/general/chosen.txt").native()) << s1;
  auto [s2, b2] = upload(form({{"file", " C:\\Users\\me\\Desktop\\a.txt ", "x"}}));
  EXPECT_EQ(b2["data"], (s.temp / "kalvexcore/general/a.txt").native()) << s2;
  EXPECT_EQ(slurp(s.temp / "kalvexcore/general/a.txt"), "x");

  struct Refusal {
    std::string body;
    std::string error;
  } refusals[] = {
      {form({{"file_name", std::nullopt, "x.txt"}}), "missing 'file' field"},
      {form({{"file", std::nullopt, "x"}}), "missing file name: provide 'file_name' or a multipart filename"},
      {form({{"file", "a.txt", "x"}, {"conversation_id", std::nullopt, "../x"}}),
       "conversation id '../x' contains invalid characters"},
      {"--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nno end", ""},
  };
  for (const auto& r : refusals) {
    auto [status, body] = upload(r.body);
    EXPECT_EQ(status, 400) << r.error;
    if (!r.error.empty()) EXPECT_EQ(body["error"], r.error);
    else EXPECT_EQ(body["error"].get<std::string>().rfind("failed to read file: ", 0), 0u) << body.dump();
  }
  auto no_boundary = kalvex::http::test::http("POST", s.server->url("/api/fs/upload"), {"Content-Type: text/plain"}, "x");
  EXPECT_EQ(no_boundary.status, 400);
  EXPECT_EQ(no_boundary.body, "Invalid `boundary` for `multipart/form-data` request");

  // 30 MiB is the upload route's own limit.
  std::string big = form({{"file", "big.bin", std::string(kUploadBodyLimit - 200, 'z')}});
  big.resize(kUploadBodyLimit, '\n');
  EXPECT_EQ(upload(big).first, 200);
  big.push_back('\n');
  auto over = kalvex::http::test::http("POST", s.server->url("/api/fs/upload"),
                                       {"Content-Type: multipart/form-data; boundary=XB"}, big);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "length limit exceeded");
}

// A small file system of its own mounted over a folder (root only), filled
// to the last block; unmounted at the end.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& at) : at_(at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      why_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  const std::optional<std::string>& unavailable() const { return why_; }
  // Writes until no block is left.
  void fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::optional<std::string> why_;
};

// Writes the disk has no room for are told as such, with the system's text;
// a write or a copy over a file leaves its old bytes, and an upload that did
// not fit leaves nothing behind.
TEST(FileRoutes, AFullDiskAnswersInsufficientStorage) {
  FileServer s;
  FullDisk disk(s.temp);
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  const fs::path ws = s.temp / "ws";
  const fs::path uploads = s.temp / "kalvexcore/general";
  fs::create_directories(ws);
  fs::create_directories(uploads);
  fs::permissions(s.temp / "kalvexcore", fs::perms::owner_all);
  fs::permissions(uploads, fs::perms::owner_all);
  const std::string old_text(1024, 'o');
  std::ofstream(ws / "a.txt") << old_text;
  fs::create_directories(ws / "src");
  fs::create_directories(ws / "dest");
  std::ofstream(ws / "src/b.txt") << std::string(64 * 1024, 'b');
  std::ofstream(ws / "dest/b.txt") << old_text;
  disk.fill();
  const std::string data(64 * 1024, 'd');

  struct Case {
    const char* what;
    std::function<FileServer::Answer()> call;
  };
  const Case cases[] = {
      {"write", [&] { return s.post("/api/fs/write", {{"path", (ws / "a.txt").native()}, {"data", data}, {"workspace", ws.native()}}); }},
      {"zip", [&] {
         return s.post("/api/fs/zip", {{"path", (ws / "a.zip").native()}, {"workspace", ws.native()},
                                       {"files", {{{"name", "a"}, {"content", data}}}}});
       }},
      {"upload", [&] {
         auto r = kalvex::http::test::http("POST", s.server->url("/api/fs/upload"),
                                           {"Content-Type: multipart/form-data; boundary=XB"},
                                           form({{"file", "big.bin", data}}));
         return FileServer::Answer{r.status, json::parse(r.body, nullptr, false), r.body};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = c.call();
    EXPECT_EQ(a.status, 507) << a.text;
    EXPECT_EQ(a.body["code"], "INSUFFICIENT_STORAGE") << a.text;
    EXPECT_NE(a.body["error"].get<std::string>().find("No space left on device"), std::string::npos) << a.text;
  }
  EXPECT_EQ(kalvex::read_file_bytes(ws / "a.txt").value_or("?"), old_text);
  const auto copied = s.post("/api/fs/copy", {{"file_paths", {(ws / "src/b.txt").native()}},
                                              {"workspace", (ws / "dest").native()}, {"source_root", (ws / "src").native()}});
  EXPECT_EQ(copied.body["data"]["failed_files"], json({(ws / "src/b.txt").native()})) << copied.text;
  EXPECT_EQ(kalvex::read_file_bytes(ws / "dest/b.txt").value_or("?"), old_text);
  EXPECT_FALSE(fs::exists(ws / "a.zip"));
  EXPECT_TRUE(fs::is_empty(uploads));
}

TEST(FileRoutes, UploadNamesGiveUpAfterAThousandCandidates) {
  FileServer s;
  fs::create_directories(s.temp / "kalvexcore/general");
  ::chmod((s.temp / "kalvexcore").c_str(), 0700);
  std::ofstream(s.temp / "kalvexcore/general/name.txt");
  for (int i = 2; i <= 1000; ++i) std::ofstream(s.temp / "kalvexcore/general" / ("name(" + std::to_string(i) + ").txt"));
  auto r = kalvex::http::test::http("POST", s.server->url("/api/fs/upload"), {"Content-Type: multipart/form-data; boundary=XB"},
                                    form({{"file", "name.txt", "x"}}));
  EXPECT_EQ(r.status, 500);
}

TEST(UploadNames, Sanitize) {
  EXPECT_EQ(routes::sanitize_upload_filename("  a.txt "), "a.txt");
  EXPECT_EQ(routes::sanitize_upload_filename("dir/sub\\x.txt"), "x.txt");
  EXPECT_EQ(routes::sanitize_upload_filename("\xE2\x80\x83name\xE2\x80\x83"), "name");  // em spaces
  EXPECT_EQ(routes::sanitize_upload_filename("folder/"), std::nullopt);
  EXPECT_EQ(routes::sanitize_upload_filename("   "), std::nullopt);
  EXPECT_EQ(routes::sanitize_upload_filename(".."), "..");  // refused later by the service
}

// The half of the next test that runs as another user: only with the folder
// named in KALVEX_SETID_DIR, started by that test.
TEST(SetIdFiles, WrittenAndCopiedByTheServerAsAnotherUser) {
  const char* dir = std::getenv("KALVEX_SETID_DIR");
  if (!dir) GTEST_SKIP() << "run by SetIdFiles.AServerThatIsNotRootAnswersWhatTheFileHolds";
  FileServer s;
  const fs::path d(dir);
  auto w = s.post("/api/fs/write", {{"path", (d / "w.txt").native()}, {"data", "written"}, {"workspace", d.native()}});
  EXPECT_EQ(w.status, 200) << w.text;
  EXPECT_EQ(w.body["data"], true) << w.text;
  std::vector<std::string> names;
  for (const char* n : {"c1", "c2", "c3"}) names.push_back((d / "src" / n).native());
  auto c = s.post("/api/fs/copy", {{"file_paths", names}, {"workspace", d.native()}, {"source_root", (d / "src").native()}});
  EXPECT_EQ(c.status, 200) << c.text;
  EXPECT_EQ(c.body["data"]["copied_files"], json(names)) << c.text;
  EXPECT_EQ(c.body["data"]["failed_files"], json::array()) << c.text;
}

// A server that is not root writes and copies over another owner's set-id
// files it may write (04777, 06776 through "other"; 02766 through its group):
// the answer is a success and the file holds the new bytes, without a bit
// that grants rights (the kernel clears those on this writer's first write;
// set-group-id without group execute grants nothing and stays, as this user
// may not change another's mode).
TEST(SetIdFiles, AServerThatIsNotRootAnswersWhatTheFileHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user and to become another";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  kalvex::testkit::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path d = tmp / "shared";
  fs::create_directories(d / "src");
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  constexpr uid_t kOwner = 1000;
  const auto own = [&](const fs::path& p, const char* text, mode_t mode) {
    std::ofstream(p) << text;
    ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  own(d / "w.txt", "old", 02766);
  own(d / "c1", "old", 04777);
  own(d / "c2", "old", 02766);
  own(d / "c3", "old", 06776);
  for (const char* n : {"c1", "c2", "c3"}) std::ofstream(d / "src" / n) << "copied " << n;
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  const std::string command = "KALVEX_SETID_DIR='" + d.native() + "' setpriv --reuid=2000 --regid=" +
                              std::to_string(kOwner) + " --clear-groups '" + self +
                              "' --gtest_filter=SetIdFiles.WrittenAndCopiedByTheServerAsAnotherUser > '" +
                              (tmp / "child.log").native() + "' 2>&1";
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << slurp(tmp / "child.log");
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(slurp(d / "w.txt"), "written");
  EXPECT_EQ(mode_of(d / "w.txt"), 02766u);
  EXPECT_EQ(slurp(d / "c1"), "copied c1");
  EXPECT_EQ(mode_of(d / "c1"), 0777u);
  EXPECT_EQ(slurp(d / "c2"), "copied c2");
  EXPECT_EQ(mode_of(d / "c2"), 02766u);
  EXPECT_EQ(slurp(d / "c3"), "copied c3");
  EXPECT_EQ(mode_of(d / "c3"), 0776u);
}

}  // namespace
}  // namespace kalvexcore_file
