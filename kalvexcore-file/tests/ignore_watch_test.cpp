// The ignore matcher against git's own answer, and the watches on inotify.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "file_test_support.hpp"
#include "kalvexcore-file/ignore.hpp"

namespace kalvexcore_file {
namespace {

namespace fs = std::filesystem;
using kalvex::json;
using test::quote;
using test::run;

TEST(Ignore, MatchesWhatGitCheckIgnoreSays) {
  kalvex::testkit::TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  int rc = 0;
  const std::string env = "HOME=" + quote(tmp.path()) + " GIT_CONFIG_NOSYSTEM=1 ";
  run(env + "git -C " + quote(repo) + " init -q 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  std::ofstream(repo / ".gitignore") << "# comment\n"
                                        "*.log\n"
                                        "!important.log\n"
                                        "/rooted.txt\n"
                                        "build/\n"
                                        "doc/**/*.pdf\n"
                                        "**/cache\n"
                                        "a?c.txt\n"
                                        "[xy]z.md\n"
                                        "\\#hash\n"
                                        "trailing.txt   \n"
                                        "deep/**\n"
                                        "sub/nested.txt\n";
  fs::create_directories(repo / "sub");
  std::ofstream(repo / "sub/.gitignore") << "local.*\n!keep.local.log\n";
  const std::vector<std::string> paths = {
      "x.log", "important.log", "sub/important.log", "rooted.txt", "sub/rooted.txt", "build/out.o", "sub/build/o",
      "doc/a.pdf", "doc/x/y/a.pdf", "doc/a.txt", "cache/f", "a/b/cache/f", "abc.txt", "abbc.txt", "xz.md", "zz.md",
      "#hash", "trailing.txt", "deep/a/b", "deep", "sub/nested.txt", "nested.txt", "sub/local.c", "local.c",
      "sub/keep.local.log", "plain.txt"};
  std::string args;
  for (const auto& p : paths) {
    fs::path full = repo / p;
    fs::create_directories(full.parent_path());
    if (!fs::exists(full)) std::ofstream(full) << "x";
    args += " " + quote(p);
  }
  const std::string out = run(env + "cd " + quote(repo) + " && git check-ignore --no-index" + args, &rc);
  std::set<std::string> git_says;
  std::size_t i = 0;
  while (i < out.size()) {
    const std::size_t j = out.find('\n', i);
    git_says.insert(out.substr(i, j - i));
    i = j + 1;
  }
  std::set<std::string> walked;
  walk_ignoring(
      repo,
      [&](const fs::path& p, bool) {
        walked.insert(fs::relative(p, repo).native());
        return true;
      },
      [](const std::string&) {});
  for (const auto& p : paths) {
    // A file the walk does not reach lies in an ignored folder, or is ignored.
    const bool ignored_by_us = !walked.count(p);
    EXPECT_EQ(ignored_by_us, git_says.count(p) > 0) << p;
  }
  EXPECT_TRUE(walked.count(".git/HEAD")) << "hidden folders are walked like any other";
}

TEST(Ignore, Globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.txt", "a.txt", true},      {"*.txt", "a/b.txt", false}, {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},   {"**/b", "b", true},         {"a/**", "a/x/y", true},
      {"a/**", "a", false},          {"[!a]b", "cb", true},       {"[!a]b", "ab", false},
      {"[a-c]x", "bx", true},        {"\\*", "*", true},          {"\\*", "a", false},
      {"a**b", "axxb", true},        {"a**b", "a/b", false},      {"?", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore_glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Watch, SuppressesRepeatsWithinTheWindow) {
  LastEmitted last;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  EXPECT_TRUE(should_emit(last, "k", t0));
  EXPECT_FALSE(should_emit(last, "k", t0 + milliseconds(50)));
  EXPECT_FALSE(should_emit(last, "k", t0 + milliseconds(199)));
  EXPECT_TRUE(should_emit(last, "k", t0 + milliseconds(250)));
  EXPECT_FALSE(should_emit(last, "k", t0 + milliseconds(100)));  // earlier than the last: no time passed
  EXPECT_TRUE(should_emit(last, "other", t0 + milliseconds(251)));
}

// Waits until `pred` holds on the messages seen so far (or 5 s pass).
template <class Pred>
std::vector<kalvex::realtime::WebSocketMessage> wait_for(test::RecordingBroadcaster& events,
                                                         std::vector<kalvex::realtime::WebSocketMessage>& seen, Pred pred) {
  for (int i = 0; i < 500 && !pred(seen); ++i) {
    auto more = events.take();
    seen.insert(seen.end(), more.begin(), more.end());
    if (!pred(seen)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen;
}

TEST(Watch, FileWatchesSurviveASaveByRename) {
  kalvex::testkit::TempDir tmp;
  auto events = std::make_shared<test::RecordingBroadcaster>();
  auto service = FileWatchService::create(events->sink).value();
  const fs::path f = tmp / "doc.txt";
  std::ofstream(f) << "v1";
  fs::create_directories(tmp / "dir");
  ASSERT_TRUE(service->start_watch_now(f.native()));
  ASSERT_TRUE(service->start_watch_now((tmp / "." / "doc.txt").native()));  // same key
  ASSERT_TRUE(service->start_watch_now((tmp / "dir").native()));
  auto missing = service->start_watch_now((tmp / "none").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);

  std::vector<kalvex::realtime::WebSocketMessage> seen;
  auto count_for = [&](const std::string& path, const std::string& type) {
    return [path, type](const auto& msgs) {
      return std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) {
        return m.name == "fileWatch.fileChanged" && m.payload()["file_path"] == path && m.payload()["event_type"] == type;
      });
    };
  };
  std::ofstream(f, std::ios::app) << "v2";
  wait_for(*events, seen, [&](const auto& m) { return count_for(f.native(), "change")(m) >= 1; });
  EXPECT_EQ(count_for(f.native(), "change")(seen), 1);

  // Saved by renaming a new file over it: the watch follows the new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::ofstream(tmp / "doc.txt.tmp") << "v3";
  fs::rename(tmp / "doc.txt.tmp", f);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::ofstream(f, std::ios::app) << "v4";
  wait_for(*events, seen, [&](const auto& m) { return count_for(f.native(), "change")(m) >= 2; });
  EXPECT_GE(count_for(f.native(), "change")(seen), 2);

  // A file made inside a watched folder is not itself watched.
  std::ofstream(tmp / "dir/child.txt") << "c";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto more = events->take();
  seen.insert(seen.end(), more.begin(), more.end());
  for (const auto& m : seen) EXPECT_NE(m.payload()["file_path"], (tmp / "dir/child.txt").native());

  ASSERT_TRUE(service->stop_watch_now(f.native()));
  EXPECT_TRUE(service->stop_watch_now((tmp / "never").native()));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  events->take();
  std::ofstream(f, std::ios::app) << "v5";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& m : events->take()) EXPECT_NE(m.payload()["file_path"], f.native());
}

TEST(Watch, OfficeWatchesReportNewOfficeFilesAnywhereBelow) {
  kalvex::testkit::TempDir tmp;
  auto events = std::make_shared<test::RecordingBroadcaster>();
  auto service = FileWatchService::create(events->sink).value();
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws / "existing");
  std::ofstream(ws / "existing/old.xlsx") << "x";
  ASSERT_TRUE(service->start_office_watch_now(ws.native()));
  ASSERT_TRUE(service->start_office_watch_now((tmp / "ws" / ".").native()));
  EXPECT_EQ(service->office_watch_count(), 1u);

  fs::create_directories(ws / "a/b");
  std::ofstream(ws / "a/b/Report.DOCX") << "d";
  for (const char* skipped : {"notes.doc", "macro.docm", ".docx", "noext"}) std::ofstream(ws / "a" / skipped) << "s";
  std::ofstream(ws / "existing/old.xlsx", std::ios::app) << "modified";
  std::ofstream(ws / "slides.pptx") << "p";
  std::vector<kalvex::realtime::WebSocketMessage> seen;
  auto added = [](const auto& msgs) {
    std::set<std::string> out;
    for (const auto& m : msgs)
      if (m.name == "workspaceOfficeWatch.fileAdded") out.insert(m.payload()["file_path"]);
    return out;
  };
  wait_for(*events, seen, [&](const auto& m) { return added(m).size() >= 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto more = events->take();
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(added(seen), (std::set<std::string>{(ws / "a/b/Report.DOCX").native(), (ws / "slides.pptx").native()}));
  for (const auto& m : seen) EXPECT_EQ(m.payload()["workspace"], ws.native());

  service->stop_all_watches_now();  // leaves office watches alone
  EXPECT_EQ(service->office_watch_count(), 1u);
  service->stop_office_watch_now(ws.native());
  service->stop_office_watch_now((tmp / "unknown").native());
  EXPECT_EQ(service->office_watch_count(), 0u);
  EXPECT_FALSE(service->start_office_watch_now((tmp / "none").native()));
}

}  // namespace
}  // namespace kalvexcore_file
