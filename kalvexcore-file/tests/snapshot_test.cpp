// Workspace snapshots through the routes, checked with the git command line.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "file_test_support.hpp"

namespace kalvexcore_file {
namespace {

namespace fs = std::filesystem;
using kalvex::json;
using test::FileServer;
using test::quote;
using test::run;

// SipHash-1-3 with zero keys, written from the published algorithm, to check
// the hidden directory's name independently of the code under test.
std::uint64_t reference_siphash13(std::string_view in) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct SnapshotFixture : ::testing::Test {
  FileServer s;
  fs::path ws = s.root / "ws";
  kalvex::testkit::TempDir git_home;

  void SetUp() override {
    fs::create_directories(ws / "src");
    fs::create_directories(ws / "node_modules/pkg");
    std::ofstream(ws / "src/keep.txt") << "baseline\n";
    std::ofstream(ws / "src/gone.txt") << "to be deleted\n";
    std::ofstream(ws / "*") << "literal star\n";
    std::ofstream(ws / "a.txt") << "a baseline\n";
    std::ofstream(ws / ".env") << "SECRET=1\n";
    std::ofstream(ws / "x.pyc") << "bytecode";
    std::ofstream(ws / "node_modules/pkg/index.js") << "dep";
    std::ofstream(ws / ".gitignore") << "ignored.txt\n";
    std::ofstream(ws / "ignored.txt") << "not in the baseline";
  }

  std::string git(const fs::path& git_dir, const std::string& args, int* rc = nullptr) {
    return run("HOME=" + quote(git_home.path()) + " GIT_CONFIG_NOSYSTEM=1 git --git-dir=" + quote(git_dir) +
                   " --work-tree=" + quote(ws) + " " + args + " 2>&1",
               rc);
  }
  json call(const std::string& route, json body) {
    if (!body.contains("workspace")) body["workspace"] = ws.native();
    auto a = s.post("/api/fs/snapshot/" + route, body);
    EXPECT_EQ(a.status, 200) << route << " " << a.text;
    return a.body;
  }
  // "staged:<op> <path>" and "unstaged:<op> <path>" lines, in order.
  std::vector<std::string> changes() {
    auto body = call("compare", json::object());
    std::vector<std::string> out;
    for (const char* side : {"staged", "unstaged"})
      for (const auto& c : body["data"][side]) {
        EXPECT_EQ(c["file_path"], ws.native() + "/" + c["relative_path"].get<std::string>());
        out.push_back(std::string(side) + ":" + c["operation"].get<std::string>() + " " + c["relative_path"].get<std::string>());
      }
    return out;
  }
};

TEST_F(SnapshotFixture, SnapshotModeBaselineInAHiddenRepository) {
  auto info = call("init", json::object());
  EXPECT_EQ(info["data"], json({{"mode", "snapshot"}, {"branch", nullptr}}));

  char hex[17];
  std::string text = ws.native();
  text.push_back('\xFF');
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(reference_siphash13(text)));
  const fs::path hidden = s.temp / ("kalvexcore-snapshot-" + std::string(hex));
  ASSERT_TRUE(fs::is_directory(hidden / ".git")) << hidden;
  EXPECT_EQ(fs::status(hidden).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream ex(hidden / ".git/info/exclude", std::ios::binary);
  const std::string exclude(std::istreambuf_iterator<char>(ex), {});
  EXPECT_EQ(exclude.size(), 120u);
  EXPECT_EQ(exclude, kSnapshotExcludeRules);
  EXPECT_FALSE(fs::exists(ws / ".git"));

  const fs::path git_dir = hidden / ".git";
  EXPECT_EQ(git(git_dir, "log --format=%s%n%an"), "Initial snapshot\nkalvexcore\n");
  EXPECT_EQ(git(git_dir, "config core.worktree"), ws.native() + "\n");
  const std::string tracked = git(git_dir, "ls-files");
  EXPECT_EQ(tracked, "*\n.gitignore\na.txt\nsrc/gone.txt\nsrc/keep.txt\n");
  EXPECT_EQ(git(git_dir, "status --porcelain"), "");
  EXPECT_TRUE(changes().empty());
  auto branches = call("branches", json::object());
  EXPECT_EQ(branches["data"].size(), 1u);

  // A second init keeps the baseline.
  std::ofstream(ws / "a.txt") << "changed\n";
  EXPECT_EQ(call("init", json::object())["data"]["mode"], "snapshot");
  EXPECT_EQ(git(git_dir, "rev-list --count HEAD"), "1\n");
  EXPECT_EQ(changes(), (std::vector<std::string>{"unstaged:modify a.txt"}));

  EXPECT_EQ(call("dispose", json::object()), json({{"success", true}}));
  EXPECT_FALSE(fs::exists(hidden));
  EXPECT_EQ(s.post("/api/fs/snapshot/info", {{"workspace", ws.native()}}).body["error"],
            "Workspace not initialized: " + ws.native());
  EXPECT_EQ(call("dispose", json::object()), json({{"success", true}}));
  EXPECT_EQ(s.post("/api/fs/snapshot/init", {{"workspace", (s.root / "none").native()}}).status, 404);
}

TEST_F(SnapshotFixture, CompareStageUnstageDiscardReset) {
  call("init", json::object());
  std::ofstream(ws / "new.txt") << "new\n";
  std::ofstream(ws / "src/keep.txt") << "edited\n";
  fs::remove(ws / "src/gone.txt");
  std::ofstream(ws / "node_modules/pkg/more.js") << "dep";
  EXPECT_EQ(changes(), (std::vector<std::string>{"unstaged:create new.txt", "unstaged:delete src/gone.txt",
                                                 "unstaged:modify src/keep.txt"}));

  call("stage", {{"file_path", "new.txt"}});
  call("stage", {{"file_path", "src/gone.txt"}});
  EXPECT_EQ(changes(), (std::vector<std::string>{"staged:create new.txt", "staged:delete src/gone.txt",
                                                 "unstaged:modify src/keep.txt"}));
  std::ofstream(ws / "new.txt") << "new, edited again\n";
  EXPECT_EQ(changes(), (std::vector<std::string>{"staged:create new.txt", "staged:delete src/gone.txt",
                                                 "unstaged:modify new.txt", "unstaged:modify src/keep.txt"}));
  call("unstage", {{"file_path", "src/gone.txt"}});
  call("unstage", {{"file_path", "new.txt"}});
  EXPECT_EQ(changes(), (std::vector<std::string>{"unstaged:create new.txt", "unstaged:delete src/gone.txt",
                                                 "unstaged:modify src/keep.txt"}));
  call("stage-all", json::object());
  EXPECT_EQ(changes(), (std::vector<std::string>{"staged:create new.txt", "staged:delete src/gone.txt",
                                                 "staged:modify src/keep.txt"}));
  call("unstage-all", json::object());
  EXPECT_EQ(changes().size(), 3u);

  EXPECT_EQ(call("baseline", {{"file_path", "src/keep.txt"}})["data"], "baseline\n");
  EXPECT_EQ(call("baseline", {{"file_path", "new.txt"}})["data"], nullptr);
  EXPECT_EQ(s.post("/api/fs/snapshot/baseline", {{"workspace", ws.native()}, {"file_path", "src"}}).status, 500);

  call("discard", {{"file_path", "src/keep.txt"}, {"operation", "modify"}});
  call("discard", {{"file_path", "src/gone.txt"}, {"operation", "delete"}});
  EXPECT_EQ(std::ifstream(ws / "src/gone.txt").good(), true);
  call("stage", {{"file_path", "new.txt"}});
  call("reset", {{"file_path", "new.txt"}, {"operation", "create"}});
  EXPECT_FALSE(fs::exists(ws / "new.txt"));
  EXPECT_TRUE(changes().empty());
  call("discard", {{"file_path", "new.txt"}, {"operation", "create"}});  // already gone
  EXPECT_EQ(s.post("/api/fs/snapshot/discard", {{"workspace", ws.native()}, {"file_path", "../outside.txt"}, {"operation", "create"}})
                .status,
            400);
  EXPECT_EQ(s.post("/api/fs/snapshot/discard", {{"workspace", ws.native()}, {"file_path", "a"}, {"operation", "rename"}}).status,
            400);
}

TEST_F(SnapshotFixture, AStarFilePathNamesThatFileOnly) {
  call("init", json::object());
  std::ofstream(ws / "*") << "star edited\n";
  std::ofstream(ws / "a.txt") << "a edited\n";
  call("stage-all", json::object());
  call("unstage", {{"file_path", "*"}});
  EXPECT_EQ(changes(), (std::vector<std::string>{"staged:modify a.txt", "unstaged:modify *"}));
  call("discard", {{"file_path", "*"}, {"operation", "modify"}});
  std::ifstream a(ws / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "a edited\n");
  std::ifstream star(ws / "*");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(star), {}), "literal star\n");
  call("reset", {{"file_path", "*"}, {"operation", "modify"}});
  EXPECT_EQ(changes(), (std::vector<std::string>{"staged:modify a.txt"}));
}

TEST_F(SnapshotFixture, ConcurrentInitsOfTwoPathFormsShareOneHiddenRepository) {
  fs::create_symlink(ws, s.root / "ws-link");
  std::vector<std::thread> threads;
  std::vector<long> statuses(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string form = i % 2 ? (s.root / "ws-link").native() : ws.native() + "/";
      statuses[i] = s.post("/api/fs/snapshot/init", {{"workspace", form}}).status;
    });
  for (auto& t : threads) t.join();
  for (long st : statuses) EXPECT_EQ(st, 200);
  for (const std::string& form : std::vector<std::string>{(s.root / "ws-link").native(), ws.native() + "/"}) {
    auto cmp = s.post("/api/fs/snapshot/compare", {{"workspace", form}});
    ASSERT_EQ(cmp.status, 200) << cmp.text;
    EXPECT_EQ(cmp.body["data"]["unstaged"], json::array());
    EXPECT_EQ(cmp.body["data"]["staged"], json::array());
  }
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(s.temp)) hidden += e.path().filename().native().starts_with("kalvexcore-snapshot-");
  EXPECT_EQ(hidden, 1u);
}

TEST_F(SnapshotFixture, GitRepoModeWorksOnTheWorkspacesOwnRepository) {
  const std::string env = "HOME=" + quote(git_home.path()) + " GIT_CONFIG_NOSYSTEM=1 ";
  int rc = 0;
  run(env + "git -C " + quote(ws) + " init -q -b trunk 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(call("init", json::object())["data"], json({{"mode", "git-repo"}, {"branch", nullptr}}));  // no commit yet
  call("dispose", json::object());
  run(env + "git -C " + quote(ws) + " add -A && " + env + "git -C " + quote(ws) +
          " -c user.name=t -c user.email=t@t commit -qm base 2>&1",
      &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(call("init", json::object())["data"], json({{"mode", "git-repo"}, {"branch", "trunk"}}));
  EXPECT_EQ(call("branches", json::object())["data"], json({"trunk"}));
  std::ofstream(ws / "a.txt") << "edited\n";
  EXPECT_EQ(changes(), (std::vector<std::string>{"unstaged:modify a.txt"}));
  call("stage", {{"file_path", "a.txt"}});
  EXPECT_EQ(run(env + "git -C " + quote(ws) + " status --porcelain 2>&1"), "M  a.txt\n");
  call("dispose", json::object());
  EXPECT_TRUE(fs::is_directory(ws / ".git"));
  run(env + "git -C " + quote(ws) + " checkout -q --detach 2>&1", &rc);
  EXPECT_EQ(call("init", json::object())["data"]["branch"], "HEAD");
}

}  // namespace
}  // namespace kalvexcore_file
